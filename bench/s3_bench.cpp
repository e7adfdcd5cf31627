// S3 layer throughput on loopback, each figure beside its yardstick:
//  1. 64 MiB upload and download of a file through the transfer manager
//     against moto (signatures checked), beside `aws s3 cp` of the same file
//     to and from the same server (a whole awscli process per copy). The
//     manager is set up as the small-file class of a bucket client: 5 MiB
//     parts, 32 transfer threads.
//  2. One 64 MiB PutObject from a file and one GetObject into a file through
//     the client against our stub, beside the curl command line doing the
//     same signed PUT and GET to the same stub. The stub makes no MD5 ETags
//     here, so the figure is the transfer, not the server's hashing.
// Every benchmark reports the median of its repetitions in wall time; the
// ratios are read from the medians.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_s3.h"
#include "testing/child_process.h"
#include "testing/s3/s3_stub.h"
#include "tiering/s3/pooled_thread_executor.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/transfer_manager.h"

namespace {

constexpr size_t kObjectBytes = 64 * 1024 * 1024;
constexpr uint64_t kPartBytes = 5 * 1024 * 1024;
constexpr int kThreads = 32;
constexpr int kRepetitions = 5;

[[noreturn]] void Die(const std::string& what) { BenchDie("s3_bench", what); }

config_test::TempDir& Dir() { return BenchDir(); }

// The 64 MiB source file, written once.
const std::string& SourceFile() { return BenchSourceFile(kObjectBytes, 12345); }

MotoFixture& Moto() { return BenchMoto("s3_bench"); }

S3Stub& Stub() {
  static std::unique_ptr<S3Stub> stub = [] {
    std::string error;
    S3Stub::Options options;
    options.md5_etags = false;
    auto started = S3Stub::Start(options, &error);
    if (!started) Die("cannot start the stub: " + error);
    return started;
  }();
  return *stub;
}

std::shared_ptr<s3::S3Client> ClientOf(const S3TestEndpoint& endpoint) {
  s3::ClientConfiguration config;
  config.region = endpoint.region;
  config.scheme = s3::Scheme::kHttp;
  config.endpoint_override = endpoint.HostPort();
  config.use_virtual_addressing = false;
  config.request_timeout_ms = 300000;
  config.max_connections = 128;
  return std::make_shared<s3::S3Client>(s3::Credentials{endpoint.access_key, endpoint.secret_key},
                                        config);
}

std::shared_ptr<s3::TransferManager> MotoManager() {
  static std::shared_ptr<s3::TransferManager> tm = [] {
    s3::TransferManagerConfiguration config;
    config.s3_client = ClientOf(Moto().endpoint());
    config.transfer_executor = std::make_shared<s3::PooledThreadExecutor>(kThreads);
    config.buffer_size = kPartBytes;
    config.transfer_buffer_max_heap_size = kPartBytes * kThreads;
    return s3::TransferManager::Create(config);
  }();
  return tm;
}

void Check(benchmark::State& state, bool ok, const std::string& what) {
  if (!ok) state.SkipWithError(what.c_str());
}

void BM_TransferManagerUpload_Moto(benchmark::State& state) {
  auto tm = MotoManager();
  const std::string& file = SourceFile();
  for (auto _ : state) {
    auto handle = tm->UploadFile(file, kBenchBucket, "tm-object", "text/plain", {});
    handle->WaitUntilFinished();
    if (handle->GetStatus() != s3::TransferStatus::COMPLETED) {
      Check(state, false, "upload failed: " + handle->GetLastError().GetMessage());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_TransferManagerDownload_Moto(benchmark::State& state) {
  auto tm = MotoManager();
  const std::string target = Dir().Path("tm-down.bin");
  {
    auto up = tm->UploadFile(SourceFile(), kBenchBucket, "tm-object", "text/plain", {});
    up->WaitUntilFinished();
  }
  for (auto _ : state) {
    auto handle = tm->DownloadFile(kBenchBucket, "tm-object", 0, 0, [&] {
      return std::make_shared<s3::FileDownloadTarget>(target, 0);
    });
    handle->WaitUntilFinished();
    if (handle->GetStatus() != s3::TransferStatus::COMPLETED ||
        handle->GetBytesTransferred() != kObjectBytes) {
      Check(state, false, "download failed: " + handle->GetLastError().GetMessage());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_AwsCliUpload_Moto(benchmark::State& state) {
  BenchAwsCliUpload(state, Moto().endpoint(), SourceFile(), kObjectBytes);
}

void BM_AwsCliDownload_Moto(benchmark::State& state) {
  BenchAwsCliDownload(state, Moto().endpoint(), SourceFile(), kObjectBytes);
}

void BM_ClientPutObject_Stub(benchmark::State& state) {
  auto client = ClientOf(Stub().endpoint());
  for (auto _ : state) {
    s3::PutObjectRequest request;
    request.bucket = kBenchBucket;
    request.key = "client-object";
    request.body = std::make_shared<s3::FileBody>(SourceFile());
    if (!client->PutObject(request).IsSuccess()) {
      Check(state, false, "PutObject failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_ClientGetObject_Stub(benchmark::State& state) {
  auto client = ClientOf(Stub().endpoint());
  const std::string target = Dir().Path("client-down.bin");
  {
    s3::PutObjectRequest request;
    request.bucket = kBenchBucket;
    request.key = "client-object";
    request.body = std::make_shared<s3::FileBody>(SourceFile());
    client->PutObject(request);
  }
  for (auto _ : state) {
    s3::GetObjectRequest request;
    request.bucket = kBenchBucket;
    request.key = "client-object";
    request.sink = std::make_shared<s3::FileSink>(target, 0);
    s3::GetObjectOutcome outcome = client->GetObject(request);
    if (!outcome.IsSuccess() || outcome.GetResult().content_length != kObjectBytes) {
      Check(state, false, "GetObject failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

// The curl command line with its own SigV4 signing, as a user would run it.
int Curl(const std::vector<std::string>& args) {
  const S3TestEndpoint& ep = Stub().endpoint();
  ChildProcess::Spec spec;
  spec.argv = {"curl",
               "-sS",
               "-f",
               "--aws-sigv4",
               "aws:amz:" + ep.region + ":s3",
               "--user",
               ep.access_key + ":" + ep.secret_key,
               "-H",
               "x-amz-content-sha256: UNSIGNED-PAYLOAD"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::string out;
  return ChildProcess::Run(spec, &out, true);
}

void BM_CurlPut_Stub(benchmark::State& state) {
  const std::string url = Stub().endpoint().Url() + "/bench/curl-object";
  for (auto _ : state) {
    if (Curl({"-o", "/dev/null", "-T", SourceFile(), url}) != 0) {
      Check(state, false, "curl PUT failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

void BM_CurlGet_Stub(benchmark::State& state) {
  const std::string url = Stub().endpoint().Url() + "/bench/curl-object";
  const std::string target = Dir().Path("curl-down.bin");
  if (Curl({"-o", "/dev/null", "-T", SourceFile(), url}) != 0) {
    Check(state, false, "curl PUT failed");
    return;
  }
  for (auto _ : state) {
    if (Curl({"-o", target, url}) != 0) {
      Check(state, false, "curl GET failed");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kObjectBytes);
}

#define NIMB_S3_BENCH(fn, iterations) \
  BENCHMARK(fn)                       \
      ->Iterations(iterations)        \
      ->Repetitions(kRepetitions)     \
      ->UseRealTime()                 \
      ->Unit(benchmark::kMillisecond) \
      ->ReportAggregatesOnly(true)

NIMB_S3_BENCH(BM_TransferManagerUpload_Moto, 1);
NIMB_S3_BENCH(BM_AwsCliUpload_Moto, 1);
NIMB_S3_BENCH(BM_TransferManagerDownload_Moto, 1);
NIMB_S3_BENCH(BM_AwsCliDownload_Moto, 1);
NIMB_S3_BENCH(BM_ClientPutObject_Stub, 3);
NIMB_S3_BENCH(BM_CurlPut_Stub, 3);
NIMB_S3_BENCH(BM_ClientGetObject_Stub, 3);
NIMB_S3_BENCH(BM_CurlGet_Stub, 3);

}  // namespace
