// Object I/O throughput on loopback against moto (signatures checked): a
// 256 MiB file uploaded with PutObject and downloaded with GetObject through
// AwsIO, with the pool's default settings (the transfer-manager path: parts
// of 5 MiB on 32 upload and 32 download threads), beside `aws s3 cp` of the
// same file to and from the same server (a whole awscli process per copy).
// Every benchmark reports the median of its repetitions in wall time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/config_test_util.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/moto_fixture.h"
#include "tiering/aws_io.h"
#include "tiering/aws_s3_client_pool.h"

namespace {

constexpr size_t kObjectBytes = 256 * 1024 * 1024;
constexpr int kRepetitions = 3;
const char kBucket[] = "bench";

[[noreturn]] void Die(const std::string& what) {
  fprintf(stderr, "tiering_bench: %s\n", what.c_str());
  exit(1);
}

config_test::TempDir& Dir() {
  static config_test::TempDir dir;
  return dir;
}

const std::string& SourceFile() {
  static const std::string path = [] {
    std::string data(kObjectBytes, '\0');
    uint32_t x = 4321;
    for (size_t i = 0; i < data.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      data[i] = static_cast<char>(x >> 24);
    }
    return Dir().Write("source.bin", data);
  }();
  return path;
}

MotoFixture& Moto() {
  static std::unique_ptr<MotoFixture> moto = [] {
    std::string error;
    auto started = MotoFixture::Start({}, &error);
    if (!started) Die("cannot start moto: " + error);
    if (!started->CreateBucket(kBucket, &error)) Die(error);
    return started;
  }();
  return *moto;
}

tiering::AwsIO& Io() {
  static AwsS3ClientPool pool;  // the configuration keys' defaults
  static std::shared_ptr<tiering::S3IO> io = [] {
    const S3TestEndpoint& ep = Moto().endpoint();
    auto made = tiering::CreateS3IO(0, &pool);
    made->bucket_cfg.id = 1;
    made->bucket_cfg.host = ep.HostPort();
    made->bucket_cfg.bucket = kBucket;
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
  AwsCli cli(Moto().endpoint());
  for (auto _ : state) {
    std::string out;
    if (cli.Run({"s3", "cp", "--only-show-errors", SourceFile(), "s3://bench/cli-object"}, &out) !=
        0) {
      state.SkipWithError(("aws s3 cp failed: " + out).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_AwsCliDownload_Moto(benchmark::State& state) {
  AwsCli cli(Moto().endpoint());
  std::string out;
  if (cli.Run({"s3", "cp", "--only-show-errors", SourceFile(), "s3://bench/cli-object"}, &out) !=
      0) {
    state.SkipWithError(("aws s3 cp failed: " + out).c_str());
    return;
  }
  const std::string target = Dir().Path("cli-down.bin");
  for (auto _ : state) {
    if (cli.Run({"s3", "cp", "--only-show-errors", "s3://bench/cli-object", target}, &out) != 0) {
      state.SkipWithError(("aws s3 cp failed: " + out).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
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
