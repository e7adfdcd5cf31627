// Benchmark of the bucket link's import run end to end: kObjects small
// objects in a store imported by BucketLinkOps::ImportLink into the scripted
// metadata namespace and the storage fake, whose chunk loads read the
// objects back from the same store. The store is the first argument: 0 our
// in-memory stub (not the limit), 1 moto (signatures checked, one Python
// thread). The objects are uploaded once per store, by parallel signed PUTs;
// each run gets fresh fakes, so every object is created again.
//
// The yardsticks copy the same objects from the same store into a fresh
// local directory: `aws s3 sync` (awscli's default concurrency, 10
// requests) and `rclone copy` (its defaults: 8 checkers, 4 transfers; on
// moto with --fast-list, see Rclone in bench_s3.h). Every benchmark reports
// the median of its repetitions, interleaved (see bench_s3.h); objects_per_s
// is over the whole run, create_objects_per_s over the run's start to its
// last file creation (the run itself ends on the progress reporter's next
// tick).
//
// Besides the run's time and its objects per second, each run reports when
// its stages were busy, observed from outside the import code: the bucket
// walks (the lister's and the counter's) from their start and finish log
// lines, the file creations from the times the metadata fake received its
// first and last creation, the preloads from the first chunk request the
// storage fake received and the last hot-size update the metadata fake
// received, and the run's end of its stages from the log line that follows
// the joins of every stage thread (the progress reporter among them). All
// are seconds from the run's start; the stages overlap, as the run
// pipelines them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_s3.h"
#include "cluster/mirror_mapper.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/node_store_servers.h"
#include "cluster/stripe_pattern.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "msgs/set_file_hot_size_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/chunk_ops_test_util.h"
#include "s3link/importing_test_util.h"
#include "s3link/link_records_test_util.h"
#include "s3link/msgs/link_msg_factory.h"
#include "testing/log_capture.h"
#include "testing/mds_fake.h"
#include "testing/mgmt_fake.h"
#include "testing/s3/curl_s3_request.h"
#include "testing/s3/moto_fixture.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_store.h"

namespace {

using s3link::PreloadMode;

constexpr char kProgram[] = "s3link_import_bench";
constexpr int kObjects = 10000;
constexpr size_t kObjectBytes = 1024;
constexpr int kPrefixes = 10;  // the objects lie under this many prefixes
constexpr int kUploaders = 16;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string KeyOf(int i) {
  char key[32];
  std::snprintf(key, sizeof(key), "set%02d/obj%05d", i % kPrefixes, i);
  return key;
}

// Puts the kObjects objects of kObjectBytes into the bench bucket of the
// store, once.
void UploadOnce(const S3TestEndpoint& endpoint) {
  BenchOnce(endpoint.Url() + " objects", [&endpoint] {
    const std::string data(kObjectBytes, 'x');
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::string first_error;
    std::mutex error_mutex;
    const int64_t start = WallMs();
    std::vector<std::thread> threads;
    for (int t = 0; t < kUploaders; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < kObjects;) {
          auto answer = CurlS3Request::Send(
              endpoint, "PUT", std::string("/") + kBenchBucket + "/" + KeyOf(i), "", data);
          if (answer.status != 200) {
            std::lock_guard<std::mutex> lock(error_mutex);
            if (failed++ == 0) first_error = answer.error + answer.body;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    if (failed != 0) BenchDie(kProgram, "upload failed: " + first_error);
    fprintf(stderr, "%s: uploaded %d objects of %zu bytes in %.1f s\n", kProgram, kObjects,
            kObjectBytes, (WallMs() - start) / 1000.0);
    return true;
  });
}

// The first and last time (wall clock, ms) something happened, and how
// often; marked from the fakes' connection threads.
struct Span {
  std::atomic<int64_t> first{std::numeric_limits<int64_t>::max()};
  std::atomic<int64_t> last{0};
  std::atomic<size_t> count{0};

  void Mark() {
    const int64_t now = WallMs();
    int64_t seen = first.load();
    while (now < seen && !first.compare_exchange_weak(seen, now)) {
    }
    seen = last.load();
    while (now > seen && !last.compare_exchange_weak(seen, now)) {
    }
    ++count;
  }
};

// The wall-clock time (ms) of a log line, which carries local time without
// the date: taken on the local day of `ref_ms`.
int64_t LogLineMs(LogLine const& line, int64_t ref_ms) {
  const time_t ref = static_cast<time_t>(ref_ms / 1000);
  struct tm local {};
  localtime_r(&ref, &local);
  local.tm_hour = std::stoi(line.time.substr(6, 2));
  local.tm_min = std::stoi(line.time.substr(9, 2));
  local.tm_sec = std::stoi(line.time.substr(12, 2));
  return static_cast<int64_t>(mktime(&local)) * 1000 + std::stoll(line.nanoseconds) / 1000000;
}

// One import run of link 3 on /data/in from the bench bucket, set up as the
// import tests set it up: the management fake keeps the link records, one
// metadata node (2) keeps a namespace holding /data/in, the storage fake
// serves the chunk loads from the bench bucket.
class ImportRun : import_test::ImportCluster {
 public:
  ImportRun(const S3TestEndpoint& endpoint, PreloadMode preload, uint32_t threads)
      : ImportCluster(threads, preload) {
    h_.Build(endpoint, 5 * kMiB, 8 * kMiB, 5 * kMiB, {}, threads);
    S3BucketCfg cfg = h_.Cfg(endpoint.HostPort());
    cfg.bucket = kBenchBucket;
    store_.AddS3BucketCfg(1, cfg);
    object_store_ = std::make_unique<chunk_test::CurlObjectStore>(
        endpoint, std::map<uint32_t, std::string>{{1, kBenchBucket}});
    storage_.fake.ServeChunkOps(object_store_.get());
    ops_ = std::make_unique<s3link::BucketLinkOps>(dfs_, &node_, &store_, h_.pool.get(), map_);
    ops_->chunk_op_timeout = chunk_test::kWait;
    records_.Put(link_);

    mds_fake_.peer().set_on_message([this](WirePeer::Received const& m) {
      if (m.type == MkFileWithPatternMsg::kType) creations_.Mark();
      if (m.type == SetFileHotSizeMsg::kType) hot_sizes_.Mark();
    });
    storage_.fake.peer().set_on_message([this](WirePeer::Received const&) { chunk_ops_.Mark(); });
  }
  ~ImportRun() {
    mds_fake_.peer().set_on_message(nullptr);
    storage_.fake.peer().set_on_message(nullptr);
  }

  // Runs the import; *error says what went wrong when it returns false.
  bool Import(std::string* error) {
    start_ms_ = WallMs();
    const auto start = std::chrono::steady_clock::now();
    const NimbErr err = ops_->ImportLink(link_, false);
    seconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (err != NimbErr::OK) {
      *error = "import failed: " + std::to_string(static_cast<int>(err));
      return false;
    }
    const size_t created = ns_.CreatedFiles().size();
    if (created != static_cast<size_t>(kObjects) ||
        link_.history.succeeded != static_cast<uint64_t>(kObjects)) {
      *error = "created " + std::to_string(created) + " files, succeeded " +
               std::to_string(link_.history.succeeded) + " of " + std::to_string(kObjects);
      return false;
    }
    if (link_.import_cfg.preload == PreloadMode::MetaData &&
        link_.import_preloaded != static_cast<uint64_t>(kObjects)) {
      *error =
          "preloaded " + std::to_string(link_.import_preloaded) + " of " + std::to_string(kObjects);
      return false;
    }
    return true;
  }

  double seconds() const { return seconds_; }

  // Seconds from the run's start to a wall-clock time.
  double Since(int64_t ms) const { return (ms - start_ms_) / 1000.0; }

  // Seconds from the run's start of the first log line holding `text`.
  std::optional<double> Logged(std::string const& text) const {
    for (auto const& raw : env_.log.LinesWith(text)) {
      if (auto line = LogLine::Parse(raw)) return Since(LogLineMs(*line, start_ms_));
    }
    return std::nullopt;
  }
  size_t Warnings() const { return env_.log.LinesWith("[WARN").size(); }

  Span const& creations() const { return creations_; }
  Span const& hot_sizes() const { return hot_sizes_; }
  Span const& chunk_ops() const { return chunk_ops_; }

 private:
  Span creations_;
  Span hot_sizes_;
  Span chunk_ops_;
  aws_io_test::Harness h_;
  S3Store store_;
  std::unique_ptr<chunk_test::CurlObjectStore> object_store_;
  std::unique_ptr<s3link::BucketLinkOps> ops_;
  int64_t start_ms_ = 0;
  double seconds_ = 0;
};

const S3TestEndpoint& Endpoint(const benchmark::State& state) {
  const S3TestEndpoint& endpoint = BenchEndpoint(kProgram, static_cast<BenchStore>(state.range(0)));
  UploadOnce(endpoint);
  return endpoint;
}

// Args: the store, the preload mode (1 metadata only, 2 metadata and data)
// and the link's threads.
void BM_ImportRun(benchmark::State& state) {
  const S3TestEndpoint& endpoint = Endpoint(state);
  const auto preload = static_cast<PreloadMode>(state.range(1));
  const auto threads = static_cast<uint32_t>(state.range(2));
  for (auto _ : state) {
    ImportRun run(endpoint, preload, threads);
    std::string error;
    if (!run.Import(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.SetIterationTime(run.seconds());
    auto put = [&state](char const* name, std::optional<double> at) {
      state.counters[name] = at.value_or(-1);
    };
    state.counters["objects_per_s"] = kObjects / run.seconds();
    put("list_start_s", run.Logged("Start to list objects"));
    put("list_end_s", run.Logged("Finished list objects"));
    put("count_end_s", run.Logged("Finished count objects"));
    Span const& made = run.creations();
    put("create_first_s", run.Since(made.first));
    put("create_last_s", run.Since(made.last));
    state.counters["create_objects_per_s"] = kObjects / run.Since(made.last);
    if (preload == PreloadMode::MetaData) {
      put("preload_first_s", run.Since(run.chunk_ops().first));
      put("preload_last_s", run.Since(run.hot_sizes().last));
      state.counters["chunk_ops"] = static_cast<double>(run.chunk_ops().count);
    }
    put("workers_stop_s", run.Logged("Stop the dynamic work after import"));
    state.counters["creations"] = static_cast<double>(made.count);
    state.counters["warnings"] = static_cast<double>(run.Warnings());
  }
}
BENCHMARK(BM_ImportRun)
    ->ArgNames({"store", "preload", "threads"})
    ->ArgsProduct({{static_cast<int>(BenchStore::kStub), static_cast<int>(BenchStore::kMoto)},
                   {static_cast<int>(PreloadMode::Meta), static_cast<int>(PreloadMode::MetaData)},
                   {4, 16}})
    ->Iterations(1)
    ->Repetitions(kBenchRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Runs `command` (given the fresh directory to copy into) once an
// iteration, timing it alone; the directory is removed after each copy.
template <typename Tool>
void CopyToLocal(benchmark::State& state, const Tool& tool,
                 const std::function<std::vector<std::string>(const std::string&)>& command,
                 const char* what) {
  int copy = 0;
  for (auto _ : state) {
    const std::string dir = BenchDir().Path("copy-" + std::to_string(copy++));
    std::filesystem::create_directories(dir);
    const auto start = std::chrono::steady_clock::now();
    const bool ok = BenchToolRun(state, tool, command(dir), what);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t files = 0;
    for (auto const& entry : std::filesystem::recursive_directory_iterator(dir)) {
      files += entry.is_regular_file() ? 1 : 0;
    }
    std::filesystem::remove_all(dir);
    if (!ok) return;
    if (files != static_cast<size_t>(kObjects)) {
      state.SkipWithError((std::string(what) + " copied " + std::to_string(files) + " files of " +
                           std::to_string(kObjects))
                              .c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["objects_per_s"] = kObjects / seconds;
  }
}

void BM_AwsCliSync(benchmark::State& state) {
  AwsCli cli(Endpoint(state));
  CopyToLocal(
      state, cli,
      [](const std::string& dir) -> std::vector<std::string> {
        return {"s3", "sync", "--only-show-errors", std::string("s3://") + kBenchBucket, dir};
      },
      "aws s3 sync");
}

void BM_RcloneCopy(benchmark::State& state) {
  Rclone rclone(Endpoint(state), static_cast<BenchStore>(state.range(0)) == BenchStore::kMoto);
  CopyToLocal(
      state, rclone,
      [](const std::string& dir) -> std::vector<std::string> {
        return {"copy", std::string("nimb:") + kBenchBucket, dir};
      },
      "rclone copy");
}

#define NIMB_IMPORT_YARDSTICK(fn) \
  BENCHMARK(fn)->Apply(BenchOnEachStore)->UseManualTime()->Unit(benchmark::kSecond)

NIMB_IMPORT_YARDSTICK(BM_AwsCliSync);
NIMB_IMPORT_YARDSTICK(BM_RcloneCopy);

}  // namespace

NIMB_S3_BENCH_MAIN()
