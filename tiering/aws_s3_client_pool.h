// AwsS3ClientPool: the process-wide store of S3 clients, one AwsS3Client per
// distinct bucket configuration (keyed by the configuration's equality and
// hash), built on first use and shared by every object I/O and thread that
// works on that bucket; and per bucket id the ActiveMap that all clients of
// that id share. It holds the transfer settings of the process (the
// "s3_aws_" configuration keys) and passes them to every client it builds.
//
// The pool owns its clients; users hold them through shared pointers
// between Reference and Release. The client of a bucket's newest
// configuration (highest `ver` in the pool for its id) stays, even with no
// references. A client whose bucket id has a configuration of a higher
// `ver` in the pool is superseded: operations that still carry the older
// record keep finding it while it is pooled. A superseded client stays
// while it is referenced. Of those of one bucket id with no reference the
// pool keeps the two used last (a use: its build, a Reference with
// `create`, a Release with `stamp`), so that runs that copied two older
// records each keep their client; any other goes when it has no reference
// any more, or at once when it is superseded unreferenced. A kept one goes
// once it has had no reference for `superseded_idle_ms` since its last use
// (`last_use`), at the first Reference or Release after that. A pooled
// client's executor threads end with its last shared pointer.
// Configurations of one id and one `ver` that differ otherwise keep their
// clients side by side. The ActiveMap of a bucket id is never dropped.
//
// The kept clients are listed in the order of their last use, so a call
// reads the time of the one whose while ends first only, and finds it
// without a scan; a use moves a client to the list's end.
//
// A client is built outside the pool's mutex: the configuration is marked
// as being built, its other callers with `create` wait for that one build
// (and get its client, or null when it failed), and calls on any other
// configuration go on meanwhile. The build's state is shared by the
// builder and its waiters (a shared pointer each); the builder always ends
// it, whatever the build throws. A waiter waits at most
// `client_request_timeout_ms`: a build that takes longer fails the waiter's
// operation (null, one WARN), uncounted.
//
// A client that cannot be built (a thread of its executors that cannot
// start, say) fails the Reference that asked for it and its waiters: they
// get null, and the pool logs one ERR. The failure is remembered for its
// configuration: for kBuildBackoffMs, doubled at each further failure up to
// kBuildBackoffMaxMs, every Reference of it answers null at once, without a
// build and without a log line; the first after that builds again. A
// success ends it, and so does a build of a higher `ver` of the bucket id
// (a new record), which ends the back-off of every lower `ver`. The
// back-off runs on the pool's clock (`Clock`).
//
// Freeing a client joins its executor threads, so the pool never lets its
// own last pointer go while holding its mutex: a dropped client ends on the
// thread whose Reference or Release dropped it, after the pool's mutex is
// released (or, when an operation still holds a pointer, on that
// operation's thread when it lets it go). Executor tasks (the transfer
// managers') hold no pointer to a client and never call the pool, so that
// thread is never one of the dropped client's own; callers must keep it so.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/common_config.h"
#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "tiering/active_map.h"
#include "tiering/aws_s3_client.h"
#include "tiering/records/s3_bucket_cfg.h"
#include "tiering/s3/client_configuration.h"

// The settings with the defaults of their configuration keys.
struct AwsS3ClientPoolSettings {
  bool use_bucket_cfg = true;
  uint32_t file_executor_nr = 12;
  uint64_t buffer_size = 50ull << 20;
  uint32_t part_put_executor_nr = 12;
  uint32_t part_get_executor_nr = 12;
  uint64_t sfile_size = 5ull << 30;
  uint64_t sfile_buffer_size = 5ull << 20;
  uint32_t sfile_put_executor_nr = 32;
  uint32_t sfile_get_executor_nr = 32;
  uint32_t client_max_connections = 128;
  uint32_t client_request_timeout_ms = 300000;
  // How long a superseded client with no reference stays pooled after its
  // last use, in milliseconds (0: it goes at the first Reference or
  // Release that finds it unused).
  uint32_t superseded_idle_ms = 60000;

  // The "s3_aws_" keys of `config`; `use_bucket_cfg` as given, the rest at
  // their defaults.
  static AwsS3ClientPoolSettings FromConfig(const ICommonConfig& config,
                                            bool use_bucket_cfg = true);
};

class AwsS3ClientPool {
 public:
  using Settings = AwsS3ClientPoolSettings;

  // More pooled clients than this are reported on every Reference.
  static constexpr size_t kReportedSize = 256;

  // Superseded clients with no reference kept per bucket id.
  static constexpr size_t kKeptIdle = 2;

  // How long a configuration whose build failed answers null: the first
  // back-off, and the most it doubles to while the builds keep failing.
  static constexpr uint64_t kBuildBackoffMs = 1000;
  static constexpr uint64_t kBuildBackoffMaxMs = 30000;

  // Milliseconds on a monotonic clock.
  using Clock = std::function<uint64_t()>;

  // `client_base`: what the clients take beyond the bucket configuration
  // (trusted CA file, pause function of the client retries, connect routes).
  // `thread_start` starts the threads of the clients' executors (empty: a
  // std::thread each). `clock` times the back-off of failed builds (empty:
  // the coarse monotonic clock).
  explicit AwsS3ClientPool(const Settings& settings = Settings(),
                           s3::ClientConfiguration client_base = {},
                           s3::PooledThreadExecutor::ThreadStart thread_start = {},
                           Clock clock = {});
  AwsS3ClientPool(const AwsS3ClientPool&) = delete;
  AwsS3ClientPool& operator=(const AwsS3ClientPool&) = delete;

  // The client for `cfg`, counting one reference; built when missing and
  // `create` is set, else empty.
  // While the configuration's build is in flight, a call with `create`
  // waits for it; while a failed build's back-off lasts, it answers null.
  std::shared_ptr<AwsS3Client> Reference(const S3BucketCfg& cfg, bool create) NIMB_EXCLUDES(mutex);
  // Gives one reference back (`stamp`: mark the client used now). A Release
  // that finds no client, or one with no reference, logs it and changes
  // nothing.
  void Release(const S3BucketCfg& cfg, bool stamp) NIMB_EXCLUDES(mutex);

  // Bookkeeping views for tests and status lines.
  uint64_t RefCount(const S3BucketCfg& cfg) const NIMB_EXCLUDES(mutex);
  size_t size() const NIMB_EXCLUDES(mutex);
  std::shared_ptr<ActiveMap> active_map(uint32_t bucket_id) const NIMB_EXCLUDES(mutex);
  // The callers waiting for the build of `cfg` in flight (0: none, or no
  // build).
  size_t BuildWaiters(const S3BucketCfg& cfg) const NIMB_EXCLUDES(mutex);
  // The configurations of `bucket_id` whose failed build is remembered.
  size_t BuildFailures(uint32_t bucket_id) const NIMB_EXCLUDES(mutex);
  const s3::ClientConfiguration& client_base() const { return client_base_; }

  const bool use_bucket_cfg;
  const uint32_t file_executor_nr;
  const uint64_t buffer_size;
  const uint32_t part_put_executor_nr;
  const uint32_t part_get_executor_nr;
  const uint64_t sfile_size;
  const uint64_t sfile_buffer_size;
  const uint32_t sfile_put_executor_nr;
  const uint32_t sfile_get_executor_nr;
  const uint32_t client_max_connections;
  const uint32_t client_request_timeout_ms;
  const uint32_t superseded_idle_ms;

 private:
  const s3::ClientConfiguration client_base_;
  const s3::PooledThreadExecutor::ThreadStart thread_start_;
  const Clock clock_;
  struct Pooled;
  // Entries stay where they are in `clients` until they are erased, so the
  // pointers to them stay valid; DropLocked takes them out first.
  using Entry = std::pair<const S3BucketCfg, Pooled>;
  // A configuration whose last build failed.
  struct Failure {
    S3BucketCfg cfg;
    uint64_t backoff_ms = 0;  // the back-off it is in
    uint64_t until_ms = 0;    // on the pool's clock
  };
  // What the pool keeps per bucket id; `buckets` never drops one.
  struct Bucket {
    std::shared_ptr<ActiveMap> active_map;
    // Its kept superseded entries with no reference; null: a free slot.
    std::array<Entry*, kKeptIdle> idle{};
    // Its configurations in a back-off.
    std::vector<Failure> failures;
  };
  // A build in flight, shared by its builder and its waiters. Its fields
  // are guarded by the pool's mutex, which `done_cv` waits with.
  struct Build {
    size_t waiters = 0;  // counted in the entry's references at its end
    bool done = false;
    std::shared_ptr<AwsS3Client> client;  // null: failed
    CondVar done_cv;
  };
  struct Pooled {
    uint64_t refs = 0;  // references currently held
    std::shared_ptr<AwsS3Client> client;
    Bucket* bucket = nullptr;  // of its id
    bool superseded = false;   // a higher `ver` of the bucket id is pooled
    // `uses` at its last use, when `last_use` was stamped too: the two
    // order the entries alike.
    uint64_t used = 0;
    // Kept with no reference: in its bucket's `idle` and in the list of
    // such entries by `used`, between `older` and `newer`.
    bool idle = false;
    Entry* older = nullptr;
    Entry* newer = nullptr;
  };
  using Retired = std::vector<std::shared_ptr<AwsS3Client>>;

  // Builds the client of `cfg` with the mutex released; null, with the
  // reason in `error`, when it cannot be built.
  std::shared_ptr<AwsS3Client> Construct(const S3BucketCfg& cfg,
                                         std::shared_ptr<ActiveMap> active_map,
                                         std::string& error) const NIMB_EXCLUDES(mutex);
  // Ends `build` of `cfg`: pools its client with a reference for the
  // builder and each waiter, or starts or lengthens the back-off of `cfg`;
  // ends the back-off of the lower `ver`s of its id; wakes the waiters.
  void EndBuildLocked(const S3BucketCfg& cfg, Build& build, std::shared_ptr<AwsS3Client> client,
                      const std::string& error, Retired& retired) NIMB_REQUIRES(mutex);
  // The back-off of `cfg` in `bucket`, null when it has none.
  static Failure* FindFailure(Bucket& bucket, const S3BucketCfg& cfg);
  uint64_t NowMs() const;
  // Stamps `pooled` used now.
  void UseLocked(Pooled& pooled) NIMB_REQUIRES(mutex);
  // Marks the entries of `built`'s id with a lower `ver` superseded, or
  // `built` itself when the id has a higher `ver` pooled.
  void SupersedeLocked(Entry& built, Retired& retired) NIMB_REQUIRES(mutex);
  // `entry`, superseded, has no reference any more: kept, unless its bucket
  // keeps kKeptIdle used after it, when it goes, or kKeptIdle others, when
  // the one of them used first goes.
  void IdleLocked(Entry& entry, Retired& retired) NIMB_REQUIRES(mutex);
  // Takes `entry` out of the kept ones with no reference.
  void UnidleLocked(Entry& entry) NIMB_REQUIRES(mutex);
  // Moves `entry`'s client into `retired` and erases the entry.
  void DropLocked(Entry& entry, Retired& retired) NIMB_REQUIRES(mutex);
  // Drops the kept entries that have had no reference for
  // `superseded_idle_ms`; reads one clock when none is due.
  void RetireDueLocked(Retired& retired) NIMB_REQUIRES(mutex);

  mutable Mutex mutex;
  std::unordered_map<S3BucketCfg, Pooled> clients NIMB_GUARDED_BY(mutex);
  std::unordered_map<uint32_t, Bucket> buckets NIMB_GUARDED_BY(mutex);
  // The builds in flight.
  std::unordered_map<S3BucketCfg, std::shared_ptr<Build>> builds NIMB_GUARDED_BY(mutex);
  // The kept entries with no reference, by `used`: the one used first,
  // whose while ends first, and the one used last.
  Entry* idle_first NIMB_GUARDED_BY(mutex) = nullptr;
  Entry* idle_last NIMB_GUARDED_BY(mutex) = nullptr;
  uint64_t uses NIMB_GUARDED_BY(mutex) = 0;  // uses so far
};
