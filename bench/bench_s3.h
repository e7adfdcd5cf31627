// The shared set-up of the S3 benchmarks: one temporary folder, a source file
// of pseudo-random bytes written on first use, the one moto server (with the
// bucket kBenchBucket) started on first use and stopped at exit, and the
// `aws s3 cp` yardsticks against that server. Set-up that fails ends the run
// with a line led by the program's name.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "config/config_test_util.h"
#include "testing/s3/aws_cli.h"
#include "testing/s3/moto_fixture.h"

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

// `aws s3 cp` of `file` (`bytes` long) to the moto server, once an iteration.
inline void BenchAwsCliUpload(benchmark::State& state, MotoFixture& moto, const std::string& file,
                              size_t bytes) {
  AwsCli cli(moto.endpoint());
  for (auto _ : state) {
    std::string out;
    if (cli.Run({"s3", "cp", "--only-show-errors", file, "s3://bench/cli-object"}, &out) != 0) {
      state.SkipWithError(("aws s3 cp failed: " + out).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

// `aws s3 cp` of `file` (`bytes` long) from the moto server into a file of
// BenchDir(), once an iteration, after one upload.
inline void BenchAwsCliDownload(benchmark::State& state, MotoFixture& moto, const std::string& file,
                                size_t bytes) {
  AwsCli cli(moto.endpoint());
  std::string out;
  if (cli.Run({"s3", "cp", "--only-show-errors", file, "s3://bench/cli-object"}, &out) != 0) {
    state.SkipWithError(("aws s3 cp failed: " + out).c_str());
    return;
  }
  const std::string target = BenchDir().Path("cli-down.bin");
  for (auto _ : state) {
    if (cli.Run({"s3", "cp", "--only-show-errors", "s3://bench/cli-object", target}, &out) != 0) {
      state.SkipWithError(("aws s3 cp failed: " + out).c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
