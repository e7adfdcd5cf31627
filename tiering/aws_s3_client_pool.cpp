#include "tiering/aws_s3_client_pool.h"

#include "foundation/logger.h"

AwsS3ClientPoolSettings AwsS3ClientPoolSettings::FromConfig(const ICommonConfig& config,
                                                            bool use_bucket_cfg) {
  AwsS3ClientPoolSettings s;
  s.use_bucket_cfg = use_bucket_cfg;
  s.file_executor_nr = config.s3_aws_file_executor_nr.Val();
  s.buffer_size = config.s3_aws_buffer_size.Val();
  s.part_put_executor_nr = config.s3_aws_part_put_executor_nr.Val();
  s.part_get_executor_nr = config.s3_aws_part_get_executor_nr.Val();
  s.sfile_size = config.s3_aws_sfile_size.Val();
  s.sfile_buffer_size = config.s3_aws_sfile_buffer_size.Val();
  s.sfile_put_executor_nr = config.s3_aws_sfile_put_executor_nr.Val();
  s.sfile_get_executor_nr = config.s3_aws_sfile_get_executor_nr.Val();
  s.client_max_connections = config.s3_aws_client_max_connections.Val();
  s.client_request_timeout_ms = config.s3_aws_client_request_timeout_ms.Val();
  return s;
}

AwsS3ClientPool::AwsS3ClientPool(const Settings& s, s3::ClientConfiguration client_base)
    : use_bucket_cfg(s.use_bucket_cfg),
      file_executor_nr(s.file_executor_nr),
      buffer_size(s.buffer_size),
      part_put_executor_nr(s.part_put_executor_nr),
      part_get_executor_nr(s.part_get_executor_nr),
      sfile_size(s.sfile_size),
      sfile_buffer_size(s.sfile_buffer_size),
      sfile_put_executor_nr(s.sfile_put_executor_nr),
      sfile_get_executor_nr(s.sfile_get_executor_nr),
      client_max_connections(s.client_max_connections),
      client_request_timeout_ms(s.client_request_timeout_ms),
      superseded_idle_ms(s.superseded_idle_ms),
      client_base_(std::move(client_base)) {}

std::shared_ptr<AwsS3Client> AwsS3ClientPool::Reference(const S3BucketCfg& cfg, bool create) {
  // Declared before the lock: the clients this call frees end after the
  // mutex is released.
  std::vector<std::shared_ptr<AwsS3Client>> retired;
  std::lock_guard<std::mutex> lock(mutex);
  if (clients.size() > kReportedSize) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Pool size reach max size. size={}", clients.size());
  }
  std::shared_ptr<AwsS3Client> client;
  auto it = clients.find(cfg);
  if (it != clients.end()) {
    ++it->second.refs;
    if (create) it->second.client->last_use.SetToNow();
    client = it->second.client;
  } else if (create) {
    std::shared_ptr<ActiveMap>& map = active_maps[cfg.id];
    if (!map) map = std::make_shared<ActiveMap>();
    client = std::make_shared<AwsS3Client>(
        cfg, file_executor_nr, buffer_size, part_put_executor_nr, part_get_executor_nr,
        sfile_buffer_size, sfile_put_executor_nr, sfile_get_executor_nr, client_max_connections,
        client_request_timeout_ms, use_bucket_cfg, map, client_base_);
    const bool superseded = SupersedeOlderLocked(cfg);
    clients.emplace(cfg, Pooled{1, client, superseded});
    if (superseded) superseded_cfgs.push_back(cfg);
  }
  RetireIdleLocked(retired);
  return client;
}

bool AwsS3ClientPool::SupersedeOlderLocked(const S3BucketCfg& cfg) {
  bool newer_pooled = false;
  for (auto& [pooled_cfg, pooled] : clients) {
    if (pooled_cfg.id != cfg.id) continue;
    if (pooled_cfg.ver < cfg.ver && !pooled.superseded) {
      pooled.superseded = true;
      superseded_cfgs.push_back(pooled_cfg);
    } else if (pooled_cfg.ver > cfg.ver) {
      newer_pooled = true;
    }
  }
  return newer_pooled;
}

void AwsS3ClientPool::RetireIdleLocked(std::vector<std::shared_ptr<AwsS3Client>>& retired) {
  for (size_t i = 0; i < superseded_cfgs.size();) {
    // Superseded entries leave `clients` only here.
    auto it = clients.find(superseded_cfgs[i]);
    if (it->second.refs != 0 || it->second.client->last_use.ElapsedMS() < superseded_idle_ms) {
      ++i;
      continue;
    }
    retired.push_back(std::move(it->second.client));
    clients.erase(it);
    std::swap(superseded_cfgs[i], superseded_cfgs.back());
    superseded_cfgs.pop_back();
  }
}

void AwsS3ClientPool::Release(const S3BucketCfg& cfg, bool stamp) {
  // Declared before the lock, as in Reference.
  std::vector<std::shared_ptr<AwsS3Client>> retired;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = clients.find(cfg);
  if (it == clients.end()) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to find aws s3 client. bucket_cfg={}", cfg.ToStr());
    return;
  }
  --it->second.refs;
  if (stamp) it->second.client->last_use.SetToNow();
  RetireIdleLocked(retired);
}

uint64_t AwsS3ClientPool::RefCount(const S3BucketCfg& cfg) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = clients.find(cfg);
  return it == clients.end() ? 0 : it->second.refs;
}

size_t AwsS3ClientPool::size() const {
  std::lock_guard<std::mutex> lock(mutex);
  return clients.size();
}

std::shared_ptr<ActiveMap> AwsS3ClientPool::active_map(uint32_t bucket_id) const {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = active_maps.find(bucket_id);
  return it == active_maps.end() ? nullptr : it->second;
}
