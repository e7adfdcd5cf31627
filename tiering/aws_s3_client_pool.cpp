#include "tiering/aws_s3_client_pool.h"

#include <algorithm>
#include <exception>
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

AwsS3ClientPool::AwsS3ClientPool(const Settings& s, s3::ClientConfiguration client_base,
                                 s3::PooledThreadExecutor::ThreadStart thread_start)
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
      client_base_(std::move(client_base)),
      thread_start_(std::move(thread_start)) {}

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
    if (pooled.idle) UnidleLocked(*it);
    ++pooled.refs;
    if (create) UseLocked(pooled);
    client = pooled.client;
  } else if (create) {
    Bucket& bucket = buckets[cfg.id];
    client = BuildLocked(cfg, bucket);
    if (client) {
      Pooled pooled;
      pooled.refs = 1;
      pooled.client = client;
      pooled.bucket = &bucket;
      pooled.used = ++uses;
      SupersedeLocked(*clients.emplace(cfg, std::move(pooled)).first, retired);
    }
  }
  RetireDueLocked(retired);
  return client;
}

std::shared_ptr<AwsS3Client> AwsS3ClientPool::BuildLocked(const S3BucketCfg& cfg, Bucket& bucket) {
  if (!bucket.active_map) bucket.active_map = std::make_shared<ActiveMap>();
  try {
    return std::make_shared<AwsS3Client>(
        cfg, file_executor_nr, buffer_size, part_put_executor_nr, part_get_executor_nr,
        sfile_buffer_size, sfile_put_executor_nr, sfile_get_executor_nr, client_max_connections,
        client_request_timeout_ms, use_bucket_cfg, bucket.active_map, client_base_, thread_start_);
  } catch (const std::exception& e) {
    // What was built of it has ended already (its executors' threads were
    // joined): no task of it was ever queued, so none calls the pool.
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to build aws s3 client. bucket_id={} ver={} err={}",
             cfg.id, cfg.ver, e.what());
    return nullptr;
  }
}

void AwsS3ClientPool::UseLocked(Pooled& pooled) {
  pooled.client->last_use.SetToNow();
  pooled.used = ++uses;
}

void AwsS3ClientPool::SupersedeLocked(Entry& built, Retired& retired) {
  std::vector<Entry*> older;
  for (Entry& entry : clients) {
    if (entry.first.id != built.first.id) continue;
    if (entry.first.ver > built.first.ver) {
      // Every entry of a lower `ver` than this one is superseded already;
      // this one is referenced.
      built.second.superseded = true;
      return;
    }
    if (entry.first.ver < built.first.ver && !entry.second.superseded) older.push_back(&entry);
  }
  for (Entry* entry : older) {
    entry->second.superseded = true;
    if (entry->second.refs == 0) IdleLocked(*entry, retired);
  }
}

void AwsS3ClientPool::IdleLocked(Entry& entry, Retired& retired) {
  Pooled& pooled = entry.second;
  std::array<Entry*, kKeptIdle>& idle = pooled.bucket->idle;
  Entry** slot = std::find(idle.begin(), idle.end(), nullptr);
  if (slot == idle.end()) {
    slot = std::min_element(idle.begin(), idle.end(), [](const Entry* a, const Entry* b) {
      return a->second.used < b->second.used;
    });
    if ((*slot)->second.used > pooled.used) {
      DropLocked(entry, retired);
      return;
    }
    DropLocked(**slot, retired);  // frees the slot
  }
  *slot = &entry;
  pooled.idle = true;
  // A use makes the entry the one used last; only an entry released
  // without a stamp, or superseded later, goes further in.
  Entry* before = idle_last;
  while (before != nullptr && before->second.used > pooled.used) before = before->second.older;
  pooled.older = before;
  pooled.newer = before != nullptr ? before->second.newer : idle_first;
  (pooled.newer != nullptr ? pooled.newer->second.older : idle_last) = &entry;
  (before != nullptr ? before->second.newer : idle_first) = &entry;
}

void AwsS3ClientPool::UnidleLocked(Entry& entry) {
  Pooled& pooled = entry.second;
  *std::find(pooled.bucket->idle.begin(), pooled.bucket->idle.end(), &entry) = nullptr;
  (pooled.older != nullptr ? pooled.older->second.newer : idle_first) = pooled.newer;
  (pooled.newer != nullptr ? pooled.newer->second.older : idle_last) = pooled.older;
  pooled.older = pooled.newer = nullptr;
  pooled.idle = false;
}

void AwsS3ClientPool::DropLocked(Entry& entry, Retired& retired) {
  if (entry.second.idle) UnidleLocked(entry);
  retired.push_back(std::move(entry.second.client));
  clients.erase(clients.find(entry.first));
}

void AwsS3ClientPool::RetireDueLocked(Retired& retired) {
  // Uses only grow, and so does `last_use` with them: none after the first
  // is due when the first is not.
  while (idle_first != nullptr &&
         idle_first->second.client->last_use.ElapsedMS() >= superseded_idle_ms) {
    DropLocked(*idle_first, retired);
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
  // A Release without its Reference: the entry's place among the kept ones
  // stays right, whatever its count says.
  if (pooled.idle) UnidleLocked(*it);
  --pooled.refs;
  if (stamp) UseLocked(pooled);
  if (pooled.superseded && pooled.refs == 0) IdleLocked(*it, retired);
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
  auto it = buckets.find(bucket_id);
  return it == buckets.end() ? nullptr : it->second.active_map;
}
