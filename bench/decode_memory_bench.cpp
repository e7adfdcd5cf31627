// Peak memory of decoding one maximal reply (128 MiB, the request
// executor's limit) of each list answer, filled with the smallest items its
// lists allow: empty strings, empty rows, rows of one empty string, minimal
// nodes, one-byte integers, and a node whose feature bits fill the frame.
// Each case runs in a child process that builds the frame, notes its
// resident size, decodes the payload under the default decode budget
// (256 MiB; the node cases also with an application, so that nodes get
// their connection pools) and reports its peak; the child's address space
// is capped so that a decode that would take far more ends with an
// allocation failure instead of taking the machine. Counters per case:
// frame_MiB (the frame's size), budget_MiB (the decode budget), peak_MiB
// (the child's peak resident size, frame included), decode_MiB (peak minus
// the size before the decode: what the decode took at its highest, to set
// beside the budget; it counts touched pages, so an array reserved for a
// whole count, which the budget charges in full, counts only as far as it
// was filled), heap_MiB (malloc's heap in use by the decoded message
// once the decode returned, 0 when it failed), decoded (whether the decode
// succeeded) and capped (whether it ran into the address-space cap).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "bench/bench_heap.h"
#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "config/config.h"
#include "msgs/decoder.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/query_work_time_resp_msg.h"
#include "net/nic_address.h"
#include "testing/test_app.h"

namespace {

constexpr uint32_t kFrameLen = 134217728;
constexpr uint32_t kHeaderLen = NetMessage::kHeaderSize;
constexpr uint32_t kPayloadLen = kFrameLen - kHeaderLen;
// Address-space cap of a child: enough for the frame and a decode within a
// few times its size, far from what the machine has.
constexpr uint64_t kAddressCap = uint64_t{6} << 30;

// Writes little-endian words and raw bytes into a payload buffer.
class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  void U8(uint8_t v) { Bytes(&v, 1); }
  void U16(uint16_t v) { Bytes(&v, 2); }
  void U32(uint32_t v) { Bytes(&v, 4); }
  void U64(uint64_t v) { Bytes(&v, 8); }
  void Bytes(void const* p, size_t n) {
    std::memcpy(at_ + pos_, p, n);
    pos_ += n;
  }
  void Zeros(size_t n) {
    std::memset(at_ + pos_, 0, n);
    pos_ += n;
  }
  // A string list of `n` empty strings: size, count, n terminators.
  void EmptyStrings(uint32_t n) {
    U32(8 + n);
    U32(n);
    Zeros(n);
  }
  size_t pos() const { return pos_; }

 private:
  char* at_;
  size_t pos_ = 0;
};

long KibFromStatus(char const* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t klen = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, klen, key) == 0) return std::strtol(line.c_str() + klen + 1, nullptr, 10);
  }
  return -1;
}

struct Outcome {
  long base_kib = 0;
  long peak_kib = 0;
  uint64_t heap_bytes = 0;
  int decoded = 0;
  int capped = 0;
};

// Settings with their defaults (the decode budget among them) and an
// application serving them, made the calling thread's application.
struct DefaultApp {
  DefaultApp() : config(1, argv), app("bench") {
    app.config = &config;
    app.local_nics = std::make_shared<std::list<NicAddress>>();
    app.MakeCurrent();
  }
  char name[6] = "bench";
  char* argv[2] = {name, nullptr};
  Config config;
  TestApp app;
};

// Runs fill + decode in a child and puts what it measured in *out; false
// with the reason in *error when the child could not run or did not finish.
// `decode` returns whether it decoded and puts the heap its message holds
// in *heap.
bool RunChild(std::function<void(Writer&)> const& fill,
              std::function<bool(char*, uint64_t*)> const& decode, bool with_app, Outcome* out,
              std::string* error) {
  int fds[2];
  if (pipe(fds) != 0) {
    *error = "pipe failed";
    return false;
  }
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    *error = "fork failed";
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    rlimit cap{kAddressCap, kAddressCap};
    setrlimit(RLIMIT_AS, &cap);
    Outcome o;
    std::unique_ptr<DefaultApp> app;
    if (with_app) app = std::make_unique<DefaultApp>();
    // The payload follows the frame's header room, as a received frame's
    // does; only the payload is decoded.
    char* frame = static_cast<char*>(std::malloc(kFrameLen));
    if (frame != nullptr) {
      std::memset(frame, 0, kHeaderLen);
      Writer w(frame + kHeaderLen);
      fill(w);
      if (w.pos() < kPayloadLen)
        std::memset(frame + kHeaderLen + w.pos(), 0, kPayloadLen - w.pos());
      o.base_kib = KibFromStatus("VmRSS:");
      try {
        o.decoded = decode(frame + kHeaderLen, &o.heap_bytes) ? 1 : 0;
      } catch (std::bad_alloc const&) {
        o.capped = 1;
      }
      o.peak_kib = KibFromStatus("VmHWM:");
    }
    if (write(fds[1], &o, sizeof o) != sizeof o) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  const bool got = read(fds[0], out, sizeof *out) == sizeof *out;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = "the decoding child did not finish (status " + std::to_string(status) + ")";
    return false;
  }
  return true;
}

template <typename Msg>
void DecodeCase(benchmark::State& state, std::function<void(Writer&)> fill, bool with_app = false) {
  Outcome o;
  for (auto _ : state) {
    std::string error;
    if (!RunChild(
            fill,
            [](char* payload, uint64_t* heap) {
              const uint64_t before = HeapInUse();
              Msg msg;
              const bool ok = msg.DecodePayload(payload, kPayloadLen);
              *heap = ok ? HeapInUse() - before : 0;
              return ok;
            },
            with_app, &o, &error)) {
      state.SkipWithError(error.c_str());
      return;
    }
  }
  state.counters["frame_MiB"] = kFrameLen / 1048576.0;
  state.counters["budget_MiB"] = Decoder::kDefaultDecodeBudget / 1048576.0;
  state.counters["peak_MiB"] = o.peak_kib / 1024.0;
  state.counters["decode_MiB"] = (o.peak_kib - o.base_kib) / 1024.0;
  state.counters["heap_MiB"] = o.heap_bytes / 1048576.0;
  state.counters["decoded"] = o.decoded;
  state.counters["capped"] = o.capped;
}

// Work-time answer: a header row of empty strings, no rows.
void BM_WorkTimeEmptyHeader(benchmark::State& state) {
  DecodeCase<QueryWorkTimeRespMsg>(state, [](Writer& w) {
    w.EmptyStrings(kPayloadLen - 16);
    w.U32(8);
    w.U32(0);
  });
}

// Work-time answer: an empty header row and rows of `strings` empty strings
// each, filling the frame.
void FillRows(Writer& w, uint32_t strings) {
  w.EmptyStrings(0);
  const uint32_t row_len = 8 + strings;
  const uint32_t rows = (kPayloadLen - 16) / row_len;
  w.U32(8 + rows * row_len);
  w.U32(rows);
  for (uint32_t i = 0; i < rows; ++i) w.EmptyStrings(strings);
}

// Rows that are empty lists.
void BM_WorkTimeEmptyRows(benchmark::State& state) {
  DecodeCase<QueryWorkTimeRespMsg>(state, [](Writer& w) { FillRows(w, 0); });
}

// Rows of one empty string each.
void BM_WorkTimeRowsOfOneEmptyString(benchmark::State& state) {
  DecodeCase<QueryWorkTimeRespMsg>(state, [](Writer& w) { FillRows(w, 1); });
}

// Link key/value answer: entries of empty strings and an empty last key.
void BM_LinkKvEmptyEntries(benchmark::State& state) {
  DecodeCase<LinkKvRespMsg>(state, [](Writer& w) {
    w.U32(0);
    w.U32(0);
    w.EmptyStrings(kPayloadLen - 8 - 8 - 5);
    w.U32(0);
    w.U8(0);
  });
}

// Directory page: names of empty strings, then a type list whose count does
// not match, so the decode fails after the names.
void BM_ListDirEmptyNamesThenMismatch(benchmark::State& state) {
  DecodeCase<ListDirFromOffsetRespMsg>(state, [](Writer& w) {
    w.U32(0);
    w.U64(0);
    w.EmptyStrings(kPayloadLen - 12 - 8 - 24);
    for (int i = 0; i < 3; ++i) {
      w.U32(8);
      w.U32(0);
    }
  });
}

// Directory page: no names, a type list filling the frame.
void BM_ListDirByteTypes(benchmark::State& state) {
  DecodeCase<ListDirFromOffsetRespMsg>(state, [](Writer& w) {
    w.U32(0);
    w.U64(0);
    w.EmptyStrings(0);
    const uint32_t n = kPayloadLen - 12 - 8 - 8 - 16;
    w.U32(8 + n);
    w.U32(n);
    w.Zeros(n);
    for (int i = 0; i < 2; ++i) {
      w.U32(8);
      w.U32(0);
    }
  });
}

// Target states answer: 16-bit ids filling the frame.
void BM_OsdStatesIds(benchmark::State& state) {
  DecodeCase<GetOsdStatesRespMsg>(state, [](Writer& w) {
    const uint32_t n = (kPayloadLen - 24) / 2;
    w.U32(8 + 2 * n);
    w.U32(n);
    w.Zeros(size_t{2} * n);
    for (int i = 0; i < 2; ++i) {
      w.U32(8);
      w.U32(0);
    }
  });
}

// One node with empty texts, no NIC and 32 feature bits.
void MinimalNode(Writer& w, uint32_t num_id) {
  w.U32(0);  // id text
  w.U8(0);
  w.U32(num_id);
  w.U32(0);  // type
  w.U16(0);
  w.U16(0);
  w.U32(0);  // version
  w.U32(0);  // version text
  w.U8(0);
  w.U32(32);  // feature bits: 32 bits, reserved word, first word, pad word
  w.U32(0);
  w.U32(0);
  w.U32(0);
  w.U32(0);  // NIC count
}

void FillMinimalNodes(Writer& w) {
  constexpr uint32_t kNodeLen = 5 + 4 + 4 + 2 + 2 + 4 + 5 + 16 + 4;
  const uint32_t n = (kPayloadLen - 10) / kNodeLen;
  w.U32(1);
  w.U8(0);
  w.U32(n);
  for (uint32_t i = 0; i < n; ++i) MinimalNode(w, i);
  w.U8(1);
}

// Node list: nodes with empty texts, no NIC and 32 feature bits.
void BM_NodesMinimal(benchmark::State& state) {
  DecodeCase<GetNodesRespMsg>(state, FillMinimalNodes);
}

// The same nodes decoded by a thread with an application: each gets its
// two connection pools.
void BM_NodesMinimalWithPools(benchmark::State& state) {
  DecodeCase<GetNodesRespMsg>(state, FillMinimalNodes, true);
}

// Node list of one node whose feature bits fill the frame: the decode and
// the node each build the words.
void BM_NodeFeatureBits(benchmark::State& state) {
  DecodeCase<GetNodesRespMsg>(state, [](Writer& w) {
    const uint32_t words = (kPayloadLen - 64) / 8 * 2;  // even: no pad word
    w.U32(1);
    w.U8(0);
    w.U32(1);
    w.U32(0);  // id text
    w.U8(0);
    w.U32(7);
    w.U32(0);
    w.U16(0);
    w.U16(0);
    w.U32(0);
    w.U32(0);  // version text
    w.U8(0);
    w.U32(32 * words);
    w.U32(0);
    w.Zeros(size_t{4} * words);
    w.U32(0);  // NIC count
    w.U8(1);
  });
}

}  // namespace

BENCHMARK(BM_WorkTimeEmptyHeader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkTimeEmptyRows)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WorkTimeRowsOfOneEmptyString)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinkKvEmptyEntries)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDirEmptyNamesThenMismatch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListDirByteTypes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OsdStatesIds)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodesMinimal)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodesMinimalWithPools)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeFeatureBits)->Iterations(1)->Unit(benchmark::kMillisecond);
