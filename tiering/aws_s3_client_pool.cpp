#include "tiering/aws_s3_client_pool.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <string>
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
                                 s3::PooledThreadExecutor::ThreadStart thread_start, Clock clock)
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
      thread_start_(std::move(thread_start)),
      clock_(std::move(clock)) {}

std::shared_ptr<AwsS3Client> AwsS3ClientPool::Reference(const S3BucketCfg& cfg, bool create) {
  // Declared before the lock: the clients this call frees end after the
  // mutex is released.
  Retired retired;
  MutexLock lock(mutex);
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
    auto in_flight = builds.find(cfg);
    if (in_flight != builds.end()) {
      // Its builder counts this call's reference when the client is pooled.
      // A build that does not end within the request timeout fails this
      // operation alone: it goes uncounted, and the builder's client, should
      // it come, serves the next calls.
      std::shared_ptr<Build> build = in_flight->second;
      ++build->waiters;
      const auto deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(client_request_timeout_ms);
      while (!build->done) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (!build->done_cv.WaitFor(lock, left) && !build->done)) break;
      }
      if (build->done) {
        client = build->client;
      } else {
        --build->waiters;
        NIMB_LOG(LogTopic::s3, kLogWarn,
                 "Gave up waiting for the build of an aws s3 client. bucket_id={} ver={} "
                 "waited_ms={}",
                 cfg.id, cfg.ver, client_request_timeout_ms);
      }
    } else {
      Bucket& bucket = buckets[cfg.id];
      if (!bucket.active_map) bucket.active_map = std::make_shared<ActiveMap>();
      const Failure* failure = FindFailure(bucket, cfg);
      if (failure == nullptr || NowMs() >= failure->until_ms) {
        auto build = std::make_shared<Build>();
        builds.emplace(cfg, build);
        std::shared_ptr<ActiveMap> active_map = bucket.active_map;
        std::string error;
        lock.Unlock();
        client = Construct(cfg, std::move(active_map), error);
        lock.Lock();
        EndBuildLocked(cfg, *build, client, error, retired);
      }
    }
  }
  RetireDueLocked(retired);
  return client;
}

std::shared_ptr<AwsS3Client> AwsS3ClientPool::Construct(const S3BucketCfg& cfg,
                                                        std::shared_ptr<ActiveMap> active_map,
                                                        std::string& error) const {
  try {
    return std::make_shared<AwsS3Client>(
        cfg, file_executor_nr, buffer_size, part_put_executor_nr, part_get_executor_nr,
        sfile_buffer_size, sfile_put_executor_nr, sfile_get_executor_nr, client_max_connections,
        client_request_timeout_ms, use_bucket_cfg, std::move(active_map), client_base_,
        thread_start_);
  } catch (const std::exception& e) {
    // What was built of it has ended already (its executors' threads were
    // joined): no task of it was ever queued, so none calls the pool.
    error = e.what();
  } catch (...) {
    error = "unknown exception";
  }
  return nullptr;
}

void AwsS3ClientPool::EndBuildLocked(const S3BucketCfg& cfg, Build& build,
                                     std::shared_ptr<AwsS3Client> client, const std::string& error,
                                     Retired& retired) {
  builds.erase(cfg);
  Bucket& bucket = buckets[cfg.id];
  std::vector<Failure>& failures = bucket.failures;
  // A build of a newer record ends the back-off of the older ones.
  std::erase_if(failures, [&](const Failure& f) { return f.cfg.ver < cfg.ver; });
  Failure* failure = FindFailure(bucket, cfg);
  if (client) {
    if (failure != nullptr) failures.erase(failures.begin() + (failure - failures.data()));
    Pooled pooled;
    pooled.refs = 1 + build.waiters;
    pooled.client = client;
    pooled.bucket = &bucket;
    pooled.used = ++uses;
    SupersedeLocked(*clients.emplace(cfg, std::move(pooled)).first, retired);
  } else {
    // A back-off that ended a while ago with no call since is forgotten,
    // so that configurations tried once each (credentials changing fast,
    // say) are not kept for good; one that is called again comes due at
    // its end and is found before this.
    const uint64_t now = NowMs();
    std::erase_if(failures, [&](const Failure& f) {
      return !(f.cfg == cfg) && f.until_ms + kBuildBackoffMaxMs <= now;
    });
    failure = FindFailure(bucket, cfg);
    if (failure == nullptr) {
      failure = &failures.emplace_back();
      failure->cfg = cfg;
      failure->backoff_ms = kBuildBackoffMs;
    } else {
      failure->backoff_ms = std::min(2 * failure->backoff_ms, kBuildBackoffMaxMs);
    }
    failure->until_ms = now + failure->backoff_ms;
    NIMB_LOG(LogTopic::s3, kLogErr,
             "Failed to build aws s3 client. bucket_id={} ver={} err={} backoff_ms={}", cfg.id,
             cfg.ver, error, failure->backoff_ms);
  }
  build.client = std::move(client);
  build.done = true;
  build.done_cv.NotifyAll();
}

AwsS3ClientPool::Failure* AwsS3ClientPool::FindFailure(Bucket& bucket, const S3BucketCfg& cfg) {
  for (Failure& f : bucket.failures) {
    if (f.cfg == cfg) return &f;
  }
  return nullptr;
}

uint64_t AwsS3ClientPool::NowMs() const {
  if (clock_) return clock_();
  const timespec now = Time::ClockNow(CLOCK_MONOTONIC_COARSE);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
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
  MutexLock lock(mutex);
  auto it = clients.find(cfg);
  if (it == clients.end()) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to find aws s3 client. bucket_cfg={}", cfg.ToStr());
    return;
  }
  Pooled& pooled = it->second;
  // A Release without its Reference. Every kept entry with no reference is
  // one of these, so a Release that goes on finds none kept.
  if (pooled.refs == 0) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to release unreferenced aws s3 client. bucket_cfg={}",
             cfg.ToStr());
    return;
  }
  --pooled.refs;
  if (stamp) UseLocked(pooled);
  if (pooled.superseded && pooled.refs == 0) IdleLocked(*it, retired);
  RetireDueLocked(retired);
}

uint64_t AwsS3ClientPool::RefCount(const S3BucketCfg& cfg) const {
  MutexLock lock(mutex);
  auto it = clients.find(cfg);
  return it == clients.end() ? 0 : it->second.refs;
}

size_t AwsS3ClientPool::size() const {
  MutexLock lock(mutex);
  return clients.size();
}

size_t AwsS3ClientPool::BuildFailures(uint32_t bucket_id) const {
  MutexLock lock(mutex);
  auto it = buckets.find(bucket_id);
  return it == buckets.end() ? 0 : it->second.failures.size();
}

size_t AwsS3ClientPool::BuildWaiters(const S3BucketCfg& cfg) const {
  MutexLock lock(mutex);
  auto it = builds.find(cfg);
  return it == builds.end() ? 0 : it->second->waiters;
}

std::shared_ptr<ActiveMap> AwsS3ClientPool::active_map(uint32_t bucket_id) const {
  MutexLock lock(mutex);
  auto it = buckets.find(bucket_id);
  return it == buckets.end() ? nullptr : it->second.active_map;
}
