// Object I/O throughput on loopback against moto (signatures checked): a
// 256 MiB file uploaded with PutObject and downloaded with GetObject through
// AwsIO, with the pool's default settings (the transfer-manager path: parts
// of 5 MiB on 32 upload and 32 download threads), beside `aws s3 cp` of the
// same file to and from the same server (a whole awscli process per copy).
// Every benchmark reports the median of its repetitions in wall time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "bench/bench_s3.h"
#include "tiering/aws_io.h"
#include "tiering/aws_s3_client_pool.h"

namespace {

constexpr size_t kObjectBytes = 256 * 1024 * 1024;
constexpr int kRepetitions = 3;

config_test::TempDir& Dir() { return BenchDir(); }

// The 256 MiB source file, written once.
const std::string& SourceFile() { return BenchSourceFile(kObjectBytes, 4321); }

MotoFixture& Moto() { return BenchMoto("tiering_bench"); }

tiering::AwsIO& Io() {
  static AwsS3ClientPool pool;  // the configuration keys' defaults
  static std::shared_ptr<tiering::S3IO> io = [] {
    const S3TestEndpoint& ep = Moto().endpoint();
    auto made = tiering::CreateS3IO(0, &pool);
    made->bucket_cfg.id = 1;
    made->bucket_cfg.host = ep.HostPort();
    made->bucket_cfg.bucket = kBenchBucket;
    made->bucket_cfg.protocol = 1;
    made->bucket_cfg.uri = 1;
    made->bucket_cfg.access = ep.access_key;
    made->bucket_cfg.secret = ep.secret_key;
    made->bucket_cfg.region = ep.region;
    return made;
  }();
  return static_cast<tiering::AwsIO&>(*io);
}

tiering::Status Upload(const std::string& key) {
  tiering::Context ctx;
  ctx.s3_key = key;
  ctx.local_file = SourceFile();
  ctx.size = kObjectBytes;
  ctx.stat_size = kObjectBytes;
  return Io().PutObject(ctx);
}

void BM_AwsIOPutObject_Moto(benchmark::State& state) {
  for (auto _ : state) {
    tiering::Status s = Upload("io-object");
    if (s != tiering::Status::Ok) {
      state.SkipWithError(("PutObject failed " + s.ToStr()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_AwsIOGetObject_Moto(benchmark::State& state) {
  if (Upload("io-object") != tiering::Status::Ok) {
    state.SkipWithError("PutObject failed");
    return;
  }
  const std::string target = Dir().Path("io-down.bin");
  for (auto _ : state) {
    tiering::Context ctx;
    ctx.s3_key = "io-object";
    ctx.local_file = target;
    ctx.size_hint = kObjectBytes;
    tiering::Status s = Io().GetObject(ctx);
    if (s != tiering::Status::Ok) {
      state.SkipWithError(("GetObject failed " + s.ToStr()).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_AwsCliUpload_Moto(benchmark::State& state) {
  BenchAwsCliUpload(state, Moto(), SourceFile(), kObjectBytes);
}

void BM_AwsCliDownload_Moto(benchmark::State& state) {
  BenchAwsCliDownload(state, Moto(), SourceFile(), kObjectBytes);
}

#define NIMB_TIERING_BENCH(fn)        \
  BENCHMARK(fn)                       \
      ->Iterations(1)                 \
      ->Repetitions(kRepetitions)     \
      ->UseRealTime()                 \
      ->Unit(benchmark::kMillisecond) \
      ->ReportAggregatesOnly(true)

NIMB_TIERING_BENCH(BM_AwsIOPutObject_Moto);
NIMB_TIERING_BENCH(BM_AwsCliUpload_Moto);
NIMB_TIERING_BENCH(BM_AwsIOGetObject_Moto);
NIMB_TIERING_BENCH(BM_AwsCliDownload_Moto);

}  // namespace
