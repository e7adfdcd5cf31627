// Test helpers of the object I/O tests: a client pool with small transfer
// settings aimed at a test server (no client retries, pauses recorded
// instead of slept, extra loopback names routed to the server), the object
// I/O over it, a bucket configuration of the server, a port nothing listens
// on, the context of an upload, keys that listings may confuse, and seams
// for the pool: counted thread starts that can be refused and a clock that
// moves when told.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "testing/s3/s3_test_endpoint.h"
#include "tiering/aws_io.h"
#include "tiering/aws_s3_client_pool.h"
#include "tiering/s3/s3_client_test_util.h"

namespace aws_io_test {

// Keys that XML 1.0 cannot carry as they are, or that a URL encoding could
// confuse: line ends, a TAB and a control character, '%' (alone and before
// hex digits), a '+' and a space (the two of "plus+key" and "plus key" are
// one text once they are confused). Tests add keys of their own.
inline std::vector<std::string> OddKeys() {
  return {"cr\rkey", "crlf\r\nkey", "lf\nkey",  "tab\tkey", "ctl\x01key",
          "pct%key", "pct%41key",   "plus+key", "plus key", "end\r"};
}

// A pool of one executor thread of each kind and 1 MiB buffers, for tests
// that transfer nothing large.
inline AwsS3ClientPoolSettings SmallPoolSettings() {
  AwsS3ClientPoolSettings s;
  s.file_executor_nr = 1;
  s.part_put_executor_nr = 1;
  s.part_get_executor_nr = 1;
  s.sfile_put_executor_nr = 1;
  s.sfile_get_executor_nr = 1;
  s.buffer_size = 1 << 20;
  s.sfile_buffer_size = 1 << 20;
  return s;
}

// The executor threads of each client `pool` builds.
inline size_t ClientThreads(const AwsS3ClientPool& pool) {
  return pool.file_executor_nr + pool.sfile_put_executor_nr + pool.sfile_get_executor_nr +
         pool.part_put_executor_nr + pool.part_get_executor_nr;
}

// Starts threads as std::thread does and counts the starts; while `refused`
// is set, every start from the `refused_from`-th on (counted from 1; 0:
// none) fails as a thread beyond the process's limit does. Copies share
// the counts and the settings.
struct ThreadStarts {
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> refused_from = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> refused = std::make_shared<std::atomic<bool>>(true);

  std::thread operator()(std::function<void()> run) const {
    const int n = ++*started;
    if (*refused && *refused_from > 0 && n >= *refused_from) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread start");
    }
    return std::thread(std::move(run));
  }
};

// A clock for a pool (AwsS3ClientPool::Clock) that moves only when told:
// the back-off of failed builds ends when a test says. Copies share the
// time.
struct ManualClock {
  std::shared_ptr<std::atomic<uint64_t>> ms = std::make_shared<std::atomic<uint64_t>>(1000000);

  uint64_t operator()() const { return *ms; }
  void Advance(uint64_t by) const { *ms += by; }
};

// Configuration `id`, version `ver`, of `bucket` on the server at `ep`,
// reached as `host` (the server's own address, or a name routed to it).
inline S3BucketCfg EndpointCfg(const S3TestEndpoint& ep, const std::string& host, uint32_t id,
                               uint32_t ver, const std::string& bucket) {
  S3BucketCfg cfg;
  cfg.id = id;
  cfg.ver = ver;
  cfg.host = host;
  cfg.bucket = bucket;
  cfg.protocol = ep.scheme == "https" ? 0 : 1;
  cfg.uri = 1;
  cfg.access = ep.access_key;
  cfg.secret = ep.secret_key;
  cfg.region = ep.region;
  return cfg;
}

// A loopback port that was free a moment ago: connections to it are refused.
inline int DeadPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A context that uploads `data` as `key` from the file "put-<key>" of `dir`.
inline tiering::Context PutContext(config_test::TempDir& dir, const std::string& key,
                                   const std::string& data) {
  tiering::Context ctx;
  ctx.s3_key = key;
  ctx.local_file = dir.Write("put-" + key, data);
  ctx.size = data.size();
  ctx.stat_size = static_cast<int64_t>(data.size());
  return ctx;
}

struct Harness {
  // `aliases`: further loopback addresses (127.0.0.x) that reach the
  // server's port, so one server serves several endpoints of a bucket.
  void Build(const S3TestEndpoint& endpoint, uint64_t single, uint64_t small_file,
             uint64_t small_part, const std::vector<std::string>& aliases = {},
             uint32_t threads = 2,
             uint32_t superseded_idle_ms = AwsS3ClientPoolSettings().superseded_idle_ms) {
    ep = endpoint;
    AwsS3ClientPoolSettings s;
    s.file_executor_nr = 1;
    s.buffer_size = single;
    s.sfile_size = small_file;
    s.sfile_buffer_size = small_part;
    s.part_put_executor_nr = threads;
    s.part_get_executor_nr = threads;
    s.sfile_put_executor_nr = threads;
    s.sfile_get_executor_nr = threads;
    s.client_max_connections = 16;
    s.client_request_timeout_ms = 20000;
    s.superseded_idle_ms = superseded_idle_ms;
    s3::ClientConfiguration base;
    base.ca_file = endpoint.ca_file;
    base.retry_strategy = std::make_shared<s3::DefaultRetryStrategy>(0);
    auto log = pauses;
    base.sleep = [log](std::chrono::milliseconds d) { log->Add(d); };
    for (const std::string& alias : aliases) {
      base.connect_to.push_back(alias + ":" + std::to_string(endpoint.port) + ":" + endpoint.host +
                                ":" + std::to_string(endpoint.port));
    }
    pool = std::make_unique<AwsS3ClientPool>(s, base, thread_start, clock);
    io = std::static_pointer_cast<tiering::AwsIO>(tiering::CreateS3IO(0, pool.get()));
  }

  S3BucketCfg Cfg(const std::string& host) const { return EndpointCfg(ep, host, 1, 0, "bkt"); }

  std::shared_ptr<s3_test::PauseLog> pauses = std::make_shared<s3_test::PauseLog>();
  // Starts the threads of the clients' executors (empty: std::thread); set
  // before Build.
  s3::PooledThreadExecutor::ThreadStart thread_start;
  // The pool's clock (empty: the monotonic clock); set before Build.
  AwsS3ClientPool::Clock clock;
  S3TestEndpoint ep;
  std::unique_ptr<AwsS3ClientPool> pool;
  std::shared_ptr<tiering::AwsIO> io;
};

}  // namespace aws_io_test
