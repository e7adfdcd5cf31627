// Object I/O throughput on loopback: a 256 MiB file uploaded with PutObject
// and downloaded with GetObject through AwsIO, with the pool's default
// settings (the transfer-manager path: parts of 5 MiB on 32 upload and 32
// download threads), beside `aws s3 cp` (awscli's default concurrency: 10
// requests, 8 MiB parts) and `rclone copyto` (its defaults: 4 upload
// streams of 5 MiB parts, 4 download streams) of the same file to and from
// the same store, a whole process per copy. Each runs against two stores,
// the first argument: 0 our in-memory stub (no MD5 ETags, so the store is
// not the limit) and 1 moto (signatures checked, one Python thread).
// Every benchmark reports the median of its repetitions in wall time; the
// repetitions of all benchmarks are interleaved (see bench_s3.h).
//
// Beside them, the cost of one HEAD on a bucket whose record changed: on its
// newest version and on the version before it, which operations that copied
// the record earlier still carry (against the stub only). And the pool's
// own cost: one Reference and Release of a bucket's client, with no other
// bucket pooled or with 100 other buckets that each keep the client of a
// superseded version of their record (no request is sent); and the same
// calls on 1000 buckets in turn, on a version of each that a newer one
// superseded and the pool keeps, or on each one's newest. And a listing
// walk on one context through the first "keys" keys of the stub (20000,
// 100000 or 200000), in pages of 1 or 1000 keys (the argument "batch"): the
// time per page and, as counters, the pages and ctx_bytes_per_page, the heap
// the context holds at the walk's end, beyond the last page's objects and
// keys, per page walked: what the walk keeps of the pages before to tell one
// that goes on from one that goes round. Walks of several lengths show
// whether a page costs more, in time or heap, the longer the walk. And a
// bucket's pooled client asked once a millisecond while another bucket's
// builds keep failing, beside the same calls alone.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/bench_heap.h"
#include "bench/bench_s3.h"
#include "foundation/time.h"
#include "tiering/aws_io.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/aws_s3_client_pool.h"
#include "tiering/list_objects_context.h"
#include "tiering/listing_walk.h"

namespace {

constexpr char kProgram[] = "tiering_bench";
constexpr size_t kObjectBytes = 256 * 1024 * 1024;

config_test::TempDir& Dir() { return BenchDir(); }

// The 256 MiB source file, written once.
const std::string& SourceFile() { return BenchSourceFile(kObjectBytes, 4321); }

BenchStore StoreOf(const benchmark::State& state) {
  return static_cast<BenchStore>(state.range(0));
}

const S3TestEndpoint& Endpoint(const benchmark::State& state) {
  return BenchEndpoint(kProgram, StoreOf(state));
}

// One AwsIO per store, over a pool with the configuration keys' defaults.
// The configuration of the bench bucket at `ep`: bucket id `id`, record
// version `ver`.
S3BucketCfg BenchCfg(const S3TestEndpoint& ep, uint32_t id, uint32_t ver = 0) {
  return aws_io_test::EndpointCfg(ep, ep.HostPort(), id, ver, kBenchBucket);
}

tiering::AwsIO& Io(BenchStore store) {
  static AwsS3ClientPool pool;
  static std::map<BenchStore, std::shared_ptr<tiering::S3IO>> ios;
  std::shared_ptr<tiering::S3IO>& io = ios[store];
  if (!io) {
    const S3TestEndpoint& ep = BenchEndpoint(kProgram, store);
    io = tiering::CreateS3IO(0, &pool);
    io->bucket_cfg = BenchCfg(ep, store == BenchStore::kStub ? 1 : 2);
  }
  return static_cast<tiering::AwsIO&>(*io);
}

tiering::Status Upload(BenchStore store, const std::string& key) {
  tiering::Context ctx;
  ctx.s3_key = key;
  ctx.local_file = SourceFile();
  ctx.size = kObjectBytes;
  ctx.stat_size = kObjectBytes;
  return Io(store).PutObject(ctx);
}

void BM_AwsIOPutObject(benchmark::State& state) {
  for (auto _ : state) {
    tiering::Status s = Upload(StoreOf(state), "io-object");
    if (s != tiering::Status::Ok) {
      state.SkipWithError(("PutObject failed " + s.ToStr()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_AwsIOGetObject(benchmark::State& state) {
  const BenchStore store = StoreOf(state);
  if (!BenchOnce(std::string(BenchStoreName(store)) + " io-object",
                 [store] { return Upload(store, "io-object") == tiering::Status::Ok; })) {
    state.SkipWithError("PutObject failed");
    return;
  }
  const std::string target = Dir().Path("io-down.bin");
  for (auto _ : state) {
    tiering::Context ctx;
    ctx.s3_key = "io-object";
    ctx.local_file = target;
    ctx.size_hint = kObjectBytes;
    tiering::Status s = Io(StoreOf(state)).GetObject(ctx);
    if (s != tiering::Status::Ok) {
      state.SkipWithError(("GetObject failed " + s.ToStr()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

// HEADs of one object of bucket 3 on version 2 of its record (argument
// "superseded" 0) or on version 1 (1), once both versions have been used.
void BM_AwsIOHeadOnVersion(benchmark::State& state) {
  static AwsS3ClientPool pool;
  static std::shared_ptr<tiering::S3IO> ios[2];
  const S3TestEndpoint& ep = BenchEndpoint(kProgram, BenchStore::kStub);
  if (!ios[0]) {
    BenchStub(kProgram).PutObject(kBenchBucket, "head-object", "x");
    for (uint32_t ver : {1u, 2u}) {
      std::shared_ptr<tiering::S3IO>& io = ios[2 - ver];
      io = tiering::CreateS3IO(0, &pool);
      io->bucket_cfg = BenchCfg(ep, 3, ver);
      tiering::Context ctx;
      ctx.s3_key = "head-object";
      if (io->HeadObject(ctx, false) != tiering::Status::Ok) {
        state.SkipWithError("HeadObject failed");
        return;
      }
    }
  }
  tiering::AwsIO& io = static_cast<tiering::AwsIO&>(*ios[state.range(0)]);
  for (auto _ : state) {
    tiering::Context ctx;
    ctx.s3_key = "head-object";
    tiering::Status s = io.HeadObject(ctx, false);
    if (s != tiering::Status::Ok) {
      state.SkipWithError(("HeadObject failed " + s.ToStr()).c_str());
      return;
    }
  }
}

// Reference and Release of version 1 of bucket 1, beside 100 other buckets
// whose version 1 is superseded by version 2 and stays pooled (argument
// "others_superseded" 1), or alone (0). Clients of one executor thread of
// each kind, kept for an hour once superseded.
void BM_PoolReferenceRelease(benchmark::State& state) {
  static std::unique_ptr<AwsS3ClientPool> pools[2];
  const S3TestEndpoint& ep = BenchEndpoint(kProgram, BenchStore::kStub);
  std::unique_ptr<AwsS3ClientPool>& pool = pools[state.range(0)];
  if (!pool) {
    AwsS3ClientPoolSettings settings = aws_io_test::SmallPoolSettings();
    settings.superseded_idle_ms = 3600 * 1000;
    pool = std::make_unique<AwsS3ClientPool>(settings);
    for (uint32_t id = 100; state.range(0) == 1 && id < 200; ++id) {
      for (uint32_t ver : {1u, 2u}) {
        pool->Reference(BenchCfg(ep, id, ver), true);
        pool->Release(BenchCfg(ep, id, ver), true);
      }
    }
  }
  const S3BucketCfg cfg = BenchCfg(ep, 1, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pool->Reference(cfg, true));
    pool->Release(cfg, true);
  }
  if (pool->size() != (state.range(0) == 1 ? 201u : 1u)) {
    state.SkipWithError("the pool did not keep the superseded clients");
  }
}

// Reference and Release of version 1 of 1000 buckets in turn, as runs on
// older records of many buckets taking turns do once every bucket's record
// has changed: version 1 of each is superseded by version 2 and kept
// (argument "superseded" 1), or is the newest (0). Back to back (argument
// "apart" 0), or each call once the pool's coarse clock has moved on (1,
// a few milliseconds apart as such runs are): then every client's last use
// differs from the others', in the order the calls take them; only the
// calls are timed. Clients of one executor thread of each kind, kept for
// an hour once superseded.
void BM_PoolRoundRobin(benchmark::State& state) {
  constexpr uint32_t kBuckets = 1000;
  static std::unique_ptr<AwsS3ClientPool> pools[2];
  static std::vector<S3BucketCfg> cfgs;
  const S3TestEndpoint& ep = BenchEndpoint(kProgram, BenchStore::kStub);
  const bool superseded = state.range(0) == 1;
  std::unique_ptr<AwsS3ClientPool>& pool = pools[state.range(0)];
  if (cfgs.empty()) {
    for (uint32_t id = 1000; id < 1000 + kBuckets; ++id) cfgs.push_back(BenchCfg(ep, id, 1));
  }
  if (!pool) {
    AwsS3ClientPoolSettings settings = aws_io_test::SmallPoolSettings();
    settings.superseded_idle_ms = 3600 * 1000;
    pool = std::make_unique<AwsS3ClientPool>(settings);
    for (const S3BucketCfg& cfg : cfgs) {
      pool->Reference(cfg, true);
      pool->Release(cfg, true);
      if (!superseded) continue;
      S3BucketCfg newer = cfg;
      newer.ver = 2;
      pool->Reference(newer, true);
      pool->Release(newer, true);
    }
  }
  const bool apart = state.range(1) == 1;
  size_t next = 0;
  for (auto _ : state) {
    if (apart) {
      // Spun, not slept: a call after a sleep meets cold caches and a slow
      // core, which drown what the pool costs.
      const Time before;
      while (Time() == before) {
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const S3BucketCfg& cfg = cfgs[next];
    benchmark::DoNotOptimize(pool->Reference(cfg, true));
    pool->Release(cfg, true);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    next = next + 1 == cfgs.size() ? 0 : next + 1;
  }
  if (pool->size() != (superseded ? 2 : 1) * kBuckets) {
    state.SkipWithError("the pool did not keep every bucket's clients");
  }
}

// Reference and Release of bucket 1's pooled client once a millisecond for
// 1.5 s, alone (argument "failing" 0) or while 8 threads call bucket 2, whose
// every build fails at its 100th thread start (as under a limit of
// threads), over and over (1): the pool's default settings (100 executor
// threads a client), a new pool each repetition. Counters: bucket 1's call
// at the median and at worst (ms), and bucket 2's builds and thread starts
// a second (each failed build logs one ERR).
void BM_PoolCallBesideFailingBuilds(benchmark::State& state) {
  constexpr auto kWindow = std::chrono::milliseconds(1500);
  constexpr int kThreads = 8;
  const S3TestEndpoint& ep = BenchEndpoint(kProgram, BenchStore::kStub);
  const bool failing = state.range(0) == 1;
  std::vector<double> calls_ms;
  double seconds = 0;
  uint64_t builds = 0;
  uint64_t starts = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Once armed, every 100th start fails: the last thread of each build.
    auto armed = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<uint64_t>>(0);
    auto refused = std::make_shared<std::atomic<uint64_t>>(0);
    AwsS3ClientPool pool(
        AwsS3ClientPoolSettings(), {}, [armed, started, refused](std::function<void()> run) {
          if (*armed && ++*started % 100 == 0) {
            ++*refused;
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "thread start");
          }
          return std::thread(std::move(run));
        });
    const S3BucketCfg one = BenchCfg(ep, 1, 1);
    const S3BucketCfg two = BenchCfg(ep, 2, 1);
    if (!pool.Reference(one, true)) {
      state.SkipWithError("bucket 1's client could not be built");
      return;
    }
    pool.Release(one, true);
    *armed = true;
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; failing && t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!stop) {
          if (pool.Reference(two, true)) pool.Release(two, true);
        }
      });
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto next = start;
    while (next - start < kWindow) {
      const auto before = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(pool.Reference(one, true));
      pool.Release(one, true);
      calls_ms.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - before)
              .count());
      next += std::chrono::milliseconds(1);
      std::this_thread::sleep_until(next);
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.PauseTiming();
    stop = true;
    for (std::thread& t : threads) t.join();
    builds += *refused;
    starts += *started;
    state.ResumeTiming();
  }
  std::sort(calls_ms.begin(), calls_ms.end());
  state.counters["call_median_ms"] = calls_ms[calls_ms.size() / 2];
  state.counters["call_worst_ms"] = calls_ms.back();
  state.counters["calls"] = static_cast<double>(calls_ms.size());
  state.counters["b2_builds_per_s"] = static_cast<double>(builds) / seconds;
  state.counters["b2_thread_starts_per_s"] = static_cast<double>(starts) / seconds;
}

constexpr int kWalkKeys = 200000;

void BM_AwsIOListingWalk(benchmark::State& state) {
  if (!BenchOnce("walk keys", [] {
        for (int i = 0; i < kWalkKeys; ++i) {
          BenchStub(kProgram).PutObject(kBenchBucket, fmt::format("walk/{:06}", i), "x");
        }
        return true;
      })) {
    state.SkipWithError("the walk's keys could not be put");
    return;
  }
  tiering::AwsIO& io = Io(BenchStore::kStub);
  uint64_t pages = 0;
  uint64_t held = 0;
  for (auto _ : state) {
    auto ctx = std::make_unique<tiering::ListObjectsContext>();
    ctx->bcfg = io.bucket_cfg;
    ctx->prefix = "walk/";
    ctx->batch = static_cast<uint32_t>(state.range(0));
    const int64_t walk_keys = state.range(1);
    // The walk ends after the page that lists its last key.
    ctx->marker = walk_keys == kWalkKeys ? std::string()
                                         : fmt::format("walk/{:06}", kWalkKeys - walk_keys - 1);
    uint64_t keys = 0;
    do {
      if (io.ListObjects(*ctx) != tiering::Status::Ok) {
        state.SkipWithError("ListObjects failed");
        return;
      }
      keys += ctx->objects.size();
      ++pages;
    } while (ctx->truncated);
    state.PauseTiming();
    if (keys != static_cast<uint64_t>(walk_keys)) {
      state.SkipWithError("the walk did not list every key once");
      return;
    }
    ctx->objects.clear();
    tiering::ListingWalk::ForgetLastPageForTest(*ctx);
    const uint64_t before = HeapInUse();
    ctx.reset();
    held += before - HeapInUse();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(pages));
  state.counters["pages"] = static_cast<double>(pages) / static_cast<double>(state.iterations());
  state.counters["ctx_bytes_per_page"] = static_cast<double>(held) / static_cast<double>(pages);
}

void BM_AwsCliUpload(benchmark::State& state) {
  BenchAwsCliUpload(state, Endpoint(state), SourceFile(), kObjectBytes);
}

void BM_AwsCliDownload(benchmark::State& state) {
  BenchAwsCliDownload(state, Endpoint(state), SourceFile(), kObjectBytes);
}

void BM_RcloneUpload(benchmark::State& state) {
  BenchRcloneUpload(state, Endpoint(state), SourceFile(), kObjectBytes);
}

void BM_RcloneDownload(benchmark::State& state) {
  BenchRcloneDownload(state, Endpoint(state), SourceFile(), kObjectBytes);
}

#define NIMB_TIERING_BENCH(fn) \
  BENCHMARK(fn)->Apply(BenchOnEachStore)->UseRealTime()->Unit(benchmark::kMillisecond)

NIMB_TIERING_BENCH(BM_AwsIOPutObject);
NIMB_TIERING_BENCH(BM_AwsCliUpload);
NIMB_TIERING_BENCH(BM_RcloneUpload);
NIMB_TIERING_BENCH(BM_AwsIOGetObject);
NIMB_TIERING_BENCH(BM_AwsCliDownload);
NIMB_TIERING_BENCH(BM_RcloneDownload);
BENCHMARK(BM_AwsIOHeadOnVersion)
    ->ArgName("superseded")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(kBenchRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolReferenceRelease)
    ->ArgName("others_superseded")
    ->Arg(0)
    ->Arg(1)
    ->Repetitions(kBenchRepetitions)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolRoundRobin)
    ->ArgNames({"superseded", "apart"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Repetitions(kBenchRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
// 2000 calls: two rounds, the clock's tick (4 ms here) between calls.
BENCHMARK(BM_PoolRoundRobin)
    ->ArgNames({"superseded", "apart"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(2000)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PoolCallBesideFailingBuilds)
    ->ArgName("failing")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AwsIOListingWalk)
    ->ArgNames({"batch", "keys"})
    ->Args({1, 20000})
    ->Args({1000, 20000})
    ->Args({1000, 100000})
    ->Args({1000, 200000})
    ->Iterations(1)
    ->Repetitions(kBenchRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

NIMB_S3_BENCH_MAIN()
