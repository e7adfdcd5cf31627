#include "tiering/aws_s3_client_pool.h"

#include <vector>

#include "foundation/logger.h"
#include "foundation/time.h"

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

namespace {

bool Earlier(const Time& a, const Time& b) {
  const timespec x = a.stamp();
  const timespec y = b.stamp();
  return x.tv_sec != y.tv_sec ? x.tv_sec < y.tv_sec : x.tv_nsec < y.tv_nsec;
}

}  // namespace

std::shared_ptr<AwsS3Client> AwsS3ClientPool::Reference(const S3BucketCfg& cfg, bool create) {
  // Declared before the lock: the clients this call frees end after the
  // mutex is released.
  Retired retired;
  std::lock_guard<std::mutex> lock(mutex);
  if (clients.size() > kReportedSize) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Pool size reach max size. size={}", clients.size());
  }
  std::shared_ptr<AwsS3Client> client;
  auto it = clients.find(cfg);
  if (it != clients.end()) {
    Pooled& pooled = it->second;
    if (pooled.refs++ == 0 && next_due == &*it) FindNextDueLocked();
    if (create) {
      pooled.client->last_use.SetToNow();
      pooled.used = ++uses;
      if (pooled.superseded) KeepLocked(*it, retired);
    }
    client = pooled.client;
  } else if (create) {
    std::shared_ptr<ActiveMap>& map = active_maps[cfg.id];
    if (!map) map = std::make_shared<ActiveMap>();
    client = std::make_shared<AwsS3Client>(
        cfg, file_executor_nr, buffer_size, part_put_executor_nr, part_get_executor_nr,
        sfile_buffer_size, sfile_put_executor_nr, sfile_get_executor_nr, client_max_connections,
        client_request_timeout_ms, use_bucket_cfg, map, client_base_);
    SupersedeLocked(*clients.emplace(cfg, Pooled{1, client, false, ++uses}).first, retired);
  }
  RetireDueLocked(retired);
  return client;
}

void AwsS3ClientPool::SupersedeLocked(Entry& built, Retired& retired) {
  std::vector<Entry*> older;
  for (Entry& entry : clients) {
    if (entry.first.id != built.first.id) continue;
    if (entry.first.ver > built.first.ver) {
      // Every entry of a lower `ver` than this one is superseded already.
      built.second.superseded = true;
      KeepLocked(built, retired);
      return;
    }
    if (entry.first.ver < built.first.ver && !entry.second.superseded) older.push_back(&entry);
  }
  for (Entry* entry : older) {
    entry->second.superseded = true;
    auto k = kept.find(built.first.id);
    if (k == kept.end() || k->second->second.used < entry->second.used) {
      KeepLocked(*entry, retired);
    } else if (entry->second.refs == 0) {
      DropLocked(*entry, retired);
    }
  }
}

void AwsS3ClientPool::KeepLocked(Entry& entry, Retired& retired) {
  Entry*& slot = kept[entry.first.id];
  Entry* const before = slot;
  if (before == &entry) return;
  slot = &entry;
  if (before != nullptr && before->second.refs == 0) DropLocked(*before, retired);
  if (entry.second.refs == 0) NoteIdleLocked(entry);
}

void AwsS3ClientPool::NoteIdleLocked(Entry& entry) {
  if (next_due == nullptr ||
      Earlier(entry.second.client->last_use, next_due->second.client->last_use)) {
    next_due = &entry;
  }
}

void AwsS3ClientPool::DropLocked(Entry& entry, Retired& retired) {
  auto k = kept.find(entry.first.id);
  if (k != kept.end() && k->second == &entry) kept.erase(k);
  retired.push_back(std::move(entry.second.client));
  const bool was_next = next_due == &entry;
  clients.erase(clients.find(entry.first));
  if (was_next) FindNextDueLocked();
}

void AwsS3ClientPool::FindNextDueLocked() {
  next_due = nullptr;
  for (auto& [id, entry] : kept) {
    if (entry->second.refs == 0) NoteIdleLocked(*entry);
  }
}

void AwsS3ClientPool::RetireDueLocked(Retired& retired) {
  while (next_due != nullptr &&
         next_due->second.client->last_use.ElapsedMS() >= superseded_idle_ms) {
    DropLocked(*next_due, retired);
  }
}

void AwsS3ClientPool::Release(const S3BucketCfg& cfg, bool stamp) {
  // Declared before the lock, as in Reference.
  Retired retired;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = clients.find(cfg);
  if (it == clients.end()) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to find aws s3 client. bucket_cfg={}", cfg.ToStr());
    return;
  }
  Pooled& pooled = it->second;
  --pooled.refs;
  if (stamp) pooled.client->last_use.SetToNow();
  if (pooled.superseded && pooled.refs == 0) {
    auto k = kept.find(cfg.id);
    if (k != kept.end() && k->second == &*it) {
      NoteIdleLocked(*it);
    } else {
      DropLocked(*it, retired);
    }
  }
  RetireDueLocked(retired);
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
