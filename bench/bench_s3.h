// The shared set-up of the S3 benchmarks: one temporary folder, a source file
// of pseudo-random bytes written on first use, the one moto server (with the
// bucket kBenchBucket; signatures checked) and the one S3 stub (in memory,
// no MD5 ETags, no request log; every bucket exists) started on first use
// and stopped at exit, and the yardstick tools run against either store:
// `aws s3` (awscli with its default concurrency) and rclone (its remote set
// up through RCLONE_CONFIG_* variables, run without a config file). Set-up
// that fails ends the run with a line led by the program's name.
//
// NIMB_S3_BENCH_MAIN() is the benchmark program's main: it runs the
// benchmarks with their repetitions interleaved in random order unless the
// command line says otherwise, so a load that changes during the run hits
// every benchmark alike.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "testing/child_process.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/moto_fixture.h"
#include "testing/s3/s3_stub.h"

inline constexpr char kBenchBucket[] = "bench";

[[noreturn]] inline void BenchDie(const char* program, const std::string& what) {
  fprintf(stderr, "%s: %s\n", program, what.c_str());
  exit(1);
}

inline config_test::TempDir& BenchDir() {
  static config_test::TempDir dir;
  return dir;
}

// The source file "source.bin" in BenchDir(): `bytes` pseudo-random bytes
// from `seed`, written on the first call (later calls get that file).
inline const std::string& BenchSourceFile(size_t bytes, uint32_t seed) {
  static const std::string path = [bytes, seed] {
    std::string data(bytes, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < data.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      data[i] = static_cast<char>(x >> 24);
    }
    return BenchDir().Write("source.bin", data);
  }();
  return path;
}

inline MotoFixture& BenchMoto(const char* program) {
  static std::unique_ptr<MotoFixture> moto = [program] {
    std::string error;
    auto started = MotoFixture::Start({}, &error);
    if (!started) BenchDie(program, "cannot start moto: " + error);
    if (!started->CreateBucket(kBenchBucket, &error)) BenchDie(program, error);
    return started;
  }();
  return *moto;
}

// The stub set up as a store that keeps up: ETags from a counter instead of
// MD5 (Content-MD5 is still checked when sent) and no request log.
inline S3Stub& BenchStub(const char* program) {
  static std::unique_ptr<S3Stub> stub = [program] {
    std::string error;
    S3Stub::Options options;
    options.md5_etags = false;
    options.record_requests = false;
    auto started = S3Stub::Start(options, &error);
    if (!started) BenchDie(program, "cannot start the stub: " + error);
    return started;
  }();
  return *stub;
}

// The stores a benchmark runs against, as its first argument.
enum class BenchStore { kStub = 0, kMoto = 1 };

inline const S3TestEndpoint& BenchEndpoint(const char* program, BenchStore store) {
  return store == BenchStore::kStub ? BenchStub(program).endpoint() : BenchMoto(program).endpoint();
}

// The registration of a benchmark run once a repetition on each store (its
// argument "store"), five repetitions reported by their aggregates.
inline constexpr int kBenchRepetitions = 5;
inline void BenchOnEachStore(benchmark::internal::Benchmark* b) {
  b->ArgName("store")
      ->Arg(static_cast<int>(BenchStore::kStub))
      ->Arg(static_cast<int>(BenchStore::kMoto))
      ->Iterations(1)
      ->Repetitions(kBenchRepetitions)
      ->ReportAggregatesOnly(true);
}

inline const char* BenchStoreName(BenchStore store) {
  return store == BenchStore::kStub ? "stub" : "moto";
}

// rclone against a test store: the remote "nimb:" of type s3 (path style,
// the store's credentials and region) configured through environment
// variables only; no config file is read or written and none of the
// caller's RCLONE_* variables is passed on. With `fast_list` every listing
// is one walk of the whole tree without a delimiter (--fast-list): moto
// refuses the signature of any listing whose query values hold a "/" (a
// delimiter, a prefix of a folder), and rclone's directory listings send
// one; a tree at the root of a bucket is listed with an empty prefix.
class Rclone {
 public:
  explicit Rclone(const S3TestEndpoint& endpoint, bool fast_list = false)
      : endpoint_(endpoint), fast_list_(fast_list) {}

  // Runs `rclone <args>`; its exit code (-1 when it cannot run), standard
  // output and error in *out.
  int Run(const std::vector<std::string>& args, std::string* out) const {
    ChildProcess::Spec spec;
    spec.argv = {"rclone", "--config", ""};
    if (fast_list_) spec.argv.push_back("--fast-list");
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.env = {"RCLONE_CONFIG_NIMB_TYPE=s3",
                "RCLONE_CONFIG_NIMB_PROVIDER=Other",
                "RCLONE_CONFIG_NIMB_ENV_AUTH=false",
                "RCLONE_CONFIG_NIMB_ACCESS_KEY_ID=" + endpoint_.access_key,
                "RCLONE_CONFIG_NIMB_SECRET_ACCESS_KEY=" + endpoint_.secret_key,
                "RCLONE_CONFIG_NIMB_REGION=" + endpoint_.region,
                "RCLONE_CONFIG_NIMB_ENDPOINT=" + endpoint_.Url(),
                "RCLONE_CONFIG_NIMB_FORCE_PATH_STYLE=true"};
    spec.env_drop_prefixes = {"RCLONE_", "AWS_"};
    return ChildProcess::Run(spec, out, true);
  }

 private:
  S3TestEndpoint endpoint_;
  bool fast_list_;
};

// Runs `put` the first time `what` is asked for (a download's object, put
// once for all its repetitions); its result then and later.
inline bool BenchOnce(const std::string& what, const std::function<bool()>& put) {
  static std::mutex mutex;
  static std::map<std::string, bool> done;
  std::lock_guard<std::mutex> lock(mutex);
  auto it = done.find(what);
  if (it == done.end()) it = done.emplace(what, put()).first;
  return it->second;
}

// Runs a yardstick command once an iteration; the first failure skips the
// benchmark with the tool's output.
template <typename Tool>
bool BenchToolRun(benchmark::State& state, const Tool& tool, const std::vector<std::string>& args,
                  const char* what) {
  std::string out;
  if (tool.Run(args, &out) == 0) return true;
  state.SkipWithError((std::string(what) + " failed: " + out).c_str());
  return false;
}

// `aws s3 cp` of `file` (`bytes` long) to the store, once an iteration.
inline void BenchAwsCliUpload(benchmark::State& state, const S3TestEndpoint& endpoint,
                              const std::string& file, size_t bytes) {
  AwsCli cli(endpoint);
  for (auto _ : state) {
    if (!BenchToolRun(state, cli, {"s3", "cp", "--only-show-errors", file, "s3://bench/cli-object"},
                      "aws s3 cp")) {
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// `aws s3 cp` of `file` (`bytes` long) from the store into a file of
// BenchDir(), once an iteration, after one upload.
inline void BenchAwsCliDownload(benchmark::State& state, const S3TestEndpoint& endpoint,
                                const std::string& file, size_t bytes) {
  AwsCli cli(endpoint);
  if (!BenchOnce(endpoint.Url() + " cli-object", [&] {
        return BenchToolRun(state, cli,
                            {"s3", "cp", "--only-show-errors", file, "s3://bench/cli-object"},
                            "aws s3 cp");
      })) {
    state.SkipWithError("aws s3 cp failed");
    return;
  }
  const std::string target = BenchDir().Path("cli-down.bin");
  for (auto _ : state) {
    if (!BenchToolRun(state, cli,
                      {"s3", "cp", "--only-show-errors", "s3://bench/cli-object", target},
                      "aws s3 cp")) {
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// `rclone copyto --ignore-times` (every copy transfers, even over an equal
// object) of `file` (`bytes` long) to the store, once an iteration.
inline void BenchRcloneUpload(benchmark::State& state, const S3TestEndpoint& endpoint,
                              const std::string& file, size_t bytes) {
  Rclone rclone(endpoint);
  for (auto _ : state) {
    if (!BenchToolRun(state, rclone, {"copyto", "--ignore-times", file, "nimb:bench/rclone-object"},
                      "rclone copyto")) {
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// `rclone copyto --ignore-times` of `file` (`bytes` long) from the store into
// a file of BenchDir(), once an iteration, after one upload.
inline void BenchRcloneDownload(benchmark::State& state, const S3TestEndpoint& endpoint,
                                const std::string& file, size_t bytes) {
  Rclone rclone(endpoint);
  if (!BenchOnce(endpoint.Url() + " rclone-object", [&] {
        return BenchToolRun(state, rclone, {"copyto", file, "nimb:bench/rclone-object"},
                            "rclone copyto");
      })) {
    state.SkipWithError("rclone copyto failed");
    return;
  }
  const std::string target = BenchDir().Path("rclone-down.bin");
  for (auto _ : state) {
    if (!BenchToolRun(state, rclone,
                      {"copyto", "--ignore-times", "nimb:bench/rclone-object", target},
                      "rclone copyto")) {
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

inline int BenchS3Main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  bool interleave_set = false;
  for (int i = 1; i < argc; ++i) {
    interleave_set |= std::string(argv[i]).rfind("--benchmark_enable_random_interleaving", 0) == 0;
  }
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  if (!interleave_set) args.insert(args.begin() + 1, interleave);
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#define NIMB_S3_BENCH_MAIN() \
  int main(int argc, char** argv) { return BenchS3Main(argc, argv); }
