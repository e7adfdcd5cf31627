// Foundation benchmarks, each beside a plain baseline in the same run:
// the key=value reader over a 10,000-line text (from a buffer and from a
// file) against std::getline + find, HsiehHash over 4 KiB against a
// byte-wise XOR loop, and the process logger: a line suppressed by its
// topic's threshold against a bare pointer test and comparison, and a written
// line against one fprintf of the same text to a file; and written lines of
// ASCII, UTF-8 and control-character text to /dev/null.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/hsieh_hash.h"
#include "foundation/logger.h"
#include "foundation/serde.h"

namespace {

constexpr int kLines = 10000;
constexpr size_t kHashBytes = 4096;

std::string const& KeyValueText() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kLines; ++i) {
      if (i % 50 == 0) t += "# section " + std::to_string(i) + "\n";
      t += "setting_key_" + std::to_string(i) + " = value of setting " + std::to_string(i * 7) +
           "\n";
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

// A process logger writing to a temporary file for one benchmark; the file is
// removed afterwards.
class BenchLogger {
 public:
  explicit BenchLogger(int level) {
    char tmpl[] = "/tmp/foundation_bench_log.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    path_ = tmpl;
    Logger::logger_ = std::make_unique<Logger>(level, path_);
  }
  ~BenchLogger() {
    Logger::logger_.reset();
    std::remove(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void BM_LogSuppressedLine(benchmark::State& state) {
  BenchLogger logger(kLogWarn);
  std::string peer = "10.0.0.7:8003";
  int attempt = 3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(peer.data());
    NIMB_LOG(LogTopic::communication, kLogDbg, "Connect peer={}, attempt={}", peer, attempt);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogSuppressedLine);

// The baseline: the same test written out by hand.
void BM_BaselinePointerAndCompare(benchmark::State& state) {
  BenchLogger logger(kLogWarn);
  std::atomic<int> threshold{kLogWarn};
  Logger* volatile current = Logger::logger_.get();
  int written = 0;
  for (auto _ : state) {
    if (current != nullptr && threshold.load(std::memory_order_relaxed) >= kLogDbg) ++written;
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_BaselinePointerAndCompare);

void BM_LogWrittenLine(benchmark::State& state) {
  BenchLogger logger(kLogInfo);
  std::string peer = "10.0.0.7:8003";
  int attempt = 3;
  for (auto _ : state) {
    NIMB_LOG(LogTopic::communication, kLogInfo, "Connect peer={}, attempt={}", peer, attempt);
  }
  state.SetItemsProcessed(state.iterations());
}
// A bounded count keeps the file small.
BENCHMARK(BM_LogWrittenLine)->Iterations(200000);

// The baseline: one line-buffered fprintf of a line of the same length.
void BM_BaselineFprintfLine(benchmark::State& state) {
  char tmpl[] = "/tmp/foundation_bench_printf.XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd >= 0) close(fd);
  FILE* out = fopen(tmpl, "a+");
  if (out == nullptr) {
    state.SkipWithError("cannot open a temporary file");
    return;
  }
  setvbuf(out, nullptr, _IOLBF, BUFSIZ);
  std::string peer = "10.0.0.7:8003";
  int attempt = 3;
  for (auto _ : state) {
    fprintf(out, "[INFO] [Jan01 00:00:00.000000000 main %s:%i] Connect peer=%s, attempt=%d\n",
            "TestBody", 42, peer.c_str(), attempt);
  }
  fclose(out);
  std::remove(tmpl);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineFprintfLine)->Iterations(200000);

// Written lines to /dev/null, where writing costs little beside building the
// line: the message's text is plain ASCII, UTF-8 (Latin, CJK and an emoji)
// or holds a tab and a newline (written as \x09 and \x0a, 6 bytes more).
// Each is compared with the same program built from the tree before control
// characters were escaped (and before the faster scan).
void LogLineToNull(benchmark::State& state, const std::string& path) {
  Logger::logger_ = std::make_unique<Logger>(kLogInfo, "/dev/null");
  const std::string peer = "10.0.0.7:8003";
  int attempt = 3;
  for (auto _ : state) {
    NIMB_LOG(LogTopic::communication, kLogInfo, "Open peer={}, path={}, attempt={}", peer, path,
             attempt);
  }
  Logger::logger_.reset();
  state.SetItemsProcessed(state.iterations());
}
void BM_LogLineToNull_Ascii(benchmark::State& state) {
  LogLineToNull(state, "/data/projects/alpha/reports/summary-2026-01.txt");
}
BENCHMARK(BM_LogLineToNull_Ascii);
void BM_LogLineToNull_Utf8(benchmark::State& state) {
  LogLineToNull(state, "/data/projekte/gr\u00f6\u00dfe/\u65e5\u672c\u8a9e-\U0001f600.txt");
}
BENCHMARK(BM_LogLineToNull_Utf8);
void BM_LogLineToNull_TabNewline(benchmark::State& state) {
  LogLineToNull(state, "/data/projects/alpha/reports\tsummary\n2026-01.txt");
}
BENCHMARK(BM_LogLineToNull_TabNewline);

}  // namespace
