// Foundation benchmarks, each beside a plain baseline in the same run:
// the key=value reader over a 10,000-line text (from a buffer and from a
// file) against std::getline + find, and HsiehHash over 4 KiB against a
// byte-wise XOR loop.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/hsieh_hash.h"
#include "foundation/serde.h"

namespace {

constexpr int kLines = 10000;
constexpr size_t kHashBytes = 4096;

std::string const& KeyValueText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kLines; ++i) {
      if (i % 50 == 0) t += "# section " + std::to_string(i) + "\n";
      t += "setting_key_" + std::to_string(i) + " = value of setting " + std::to_string(i * 7) + "\n";
    }
    return t;
  }();
  return text;
}

// The text written to a temporary file, removed when the program ends.
struct KeyValueFileHolder {
  KeyValueFileHolder() {
    char tmpl[] = "/tmp/foundation_bench.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path = tmpl;
    std::ofstream(path, std::ios::binary) << KeyValueText();
  }
  ~KeyValueFileHolder() { std::remove(path.c_str()); }
  std::string path;
};

std::string const& KeyValueFile() {
  static const KeyValueFileHolder file;
  return file.path;
}

// The baseline reader: split at the first "=", no trimming, no comment test.
void GetlineFind(std::istream& in, std::map<std::string, std::string>& kv) {
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

void BM_SerdeFromBuf(benchmark::State& state) {
  std::string const& text = KeyValueText();
  for (auto _ : state) {
    std::map<std::string, std::string> kv;
    serde::FromBuf(text.data(), static_cast<int>(text.size()), kv);
    benchmark::DoNotOptimize(kv);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SerdeFromBuf);

void BM_BaselineGetlineFindBuf(benchmark::State& state) {
  std::string const& text = KeyValueText();
  for (auto _ : state) {
    std::map<std::string, std::string> kv;
    std::istringstream in(text);
    GetlineFind(in, kv);
    benchmark::DoNotOptimize(kv);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_BaselineGetlineFindBuf);

void BM_SerdeFromFile(benchmark::State& state) {
  std::string const& path = KeyValueFile();
  for (auto _ : state) {
    std::map<std::string, std::string> kv;
    serde::FromFile(path.c_str(), kv);
    benchmark::DoNotOptimize(kv);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(KeyValueText().size()));
}
BENCHMARK(BM_SerdeFromFile);

void BM_BaselineGetlineFindFile(benchmark::State& state) {
  std::string const& path = KeyValueFile();
  for (auto _ : state) {
    std::map<std::string, std::string> kv;
    std::ifstream in(path);
    GetlineFind(in, kv);
    benchmark::DoNotOptimize(kv);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(KeyValueText().size()));
}
BENCHMARK(BM_BaselineGetlineFindFile);

std::vector<char> const& HashInput() {
  static const std::vector<char> data = [] {
    std::vector<char> d(kHashBytes);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(i * 131 + 17);
    return d;
  }();
  return data;
}

void BM_HsiehHash4KiB(benchmark::State& state) {
  std::vector<char> const& data = HashInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    uint32_t h = math::HsiehHash(data.data(), static_cast<int>(data.size()));
    benchmark::DoNotOptimize(h);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHashBytes));
}
BENCHMARK(BM_HsiehHash4KiB);

void BM_BaselineXorLoop4KiB(benchmark::State& state) {
  std::vector<char> const& data = HashInput();
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    unsigned char x = 0;
    for (char c : data) x ^= static_cast<unsigned char>(c);
    benchmark::DoNotOptimize(x);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kHashBytes));
}
BENCHMARK(BM_BaselineXorLoop4KiB);

}  // namespace
