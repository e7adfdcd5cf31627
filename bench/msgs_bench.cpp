// Wire message throughput: encoding a message and building it back through
// the factory, against protobuf encoding the same field values into a buffer
// and parsing them into a new message (bench/msgs_bench.proto). Each pair of
// benchmarks reports messages per second; their ratio is the cost of the
// codec against protobuf's. The _Encode and _Decode cases split the round
// trip into its halves. BM_GetNodeInfoResp_HeapOnly is the part of the
// node-info round trip that is the heap's (the message and its long texts).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/msgs_bench.pb.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/query_work_time_resp_msg.h"

namespace {

// Builds one of two fixed messages, a node-info answer or a table of rows, and passes it to a
// timed loop that encodes it, decodes it or does both. Inputs and output buffers are prepared
// before the loop starts, so setup stays out of the figures. The protobuf inputs are copied field
// by field from the same message objects, which keeps the values equal on both sides when a test
// value is edited. The BM_ functions near the end only pair a message with a loop, and failures
// are reported through the benchmark state.
std::unique_ptr<NetMessage> MakeNodeInfo() {
  auto msg = std::make_unique<GetNodeInfoRespMsg>();
  GetNodeInfoRespMsg& m = *msg;
  m.firstText = "mds-node-17.cluster.example";
  m.nodeNumID = 17;
  m.secondText = "6.13.2";
  m.value1 = 8004;
  m.value2 = 8005;
  m.value3 = 1;
  m.value4 = 0;
  m.thirdText = "10.0.0.17,10.0.1.17";
  return msg;
}

std::unique_ptr<NetMessage> MakeWorkTime(int rows) {
  auto msg = std::make_unique<QueryWorkTimeRespMsg>();
  QueryWorkTimeRespMsg& m = *msg;
  m.header = {"start_time", "name", "op_type", "used_ms", "details"};
  for (int i = 0; i < rows; ++i) {
    // Cells follow the order of the header. With 100 rows the names run from worker0 to worker99
    // and the times from 5000 to 5099; no cell exceeds 14 characters.
    m.rows.push_back({"Dec15 20:41:07", "worker" + std::to_string(i), "MkDir",
                      std::to_string(5000 + i), "NoMsgDetails"});
  }
  return msg;
}

std::vector<char> EncodeOnce(NetMessage const& m) {
  // The first call has no room to write and serves only to learn the encoded size from `second`;
  // the next call fills a buffer of exactly that length.
  std::vector<char> buf(m.EncodeMessage(nullptr, 0).second);
  m.EncodeMessage(buf.data(), buf.size());
  return buf;
}

void RoundTrip(benchmark::State& state, NetMessage const& m) {
  NetMessageFactory factory;
  // Only the length of this trial encoding is kept; the loop writes the bytes afresh on each pass.
  std::vector<char> buf(EncodeOnce(m).size());
  for (auto _ : state) {
    auto [fit, size] = m.EncodeMessage(buf.data(), buf.size());
    // The unique_ptr takes over the factory's raw pointer, so freeing the message at the end of
    // the pass is part of the measured time.
    std::unique_ptr<NetMessage> back(factory.ConstructFromRawBuf(buf.data(), size));
    if (!fit || back->msgType != m.msgType) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
  // The encoded length counts once per round trip, although the bytes are both written and read.
  state.SetBytesProcessed(state.iterations() * int64_t(buf.size()));
}

void Encode(benchmark::State& state, NetMessage const& m) {
  std::vector<char> buf(EncodeOnce(m).size());
  for (auto _ : state) {
    auto [fit, size] = m.EncodeMessage(buf.data(), buf.size());
    if (!fit) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(size);
    // Makes the compiler assume the buffer may be read, so the stores of an encoding that nobody
    // looks at are kept.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void Decode(benchmark::State& state, NetMessage const& m) {
  NetMessageFactory factory;
  // Encoded once and parsed on every pass, so the loop depends on parsing leaving these bytes
  // unchanged.
  std::vector<char> buf = EncodeOnce(m);
  for (auto _ : state) {
    std::unique_ptr<NetMessage> back(factory.ConstructFromRawBuf(buf.data(), buf.size()));
    if (back->msgType != m.msgType) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
}

nimb_bench::NodeInfo MakeProtoNodeInfo() {
  auto m = MakeNodeInfo();
  // The downcast holds because MakeNodeInfo creates exactly this type; changing the type there
  // means changing it here.
  auto const& info = static_cast<GetNodeInfoRespMsg const&>(*m);
  nimb_bench::NodeInfo p;
  p.set_first_text(info.firstText);
  p.set_node_num_id(info.nodeNumID);
  p.set_second_text(info.secondText);
  p.set_value1(info.value1);
  p.set_value2(info.value2);
  p.set_value3(info.value3);
  p.set_value4(info.value4);
  p.set_third_text(info.thirdText);
  return p;
}

nimb_bench::WorkTime MakeProtoWorkTime(int rows) {
  auto m = MakeWorkTime(rows);
  auto const& table = static_cast<QueryWorkTimeRespMsg const&>(*m);
  nimb_bench::WorkTime p;
  for (auto const& cell : table.header) p.add_header(cell);
  for (auto const& row : table.rows) {
    // `p` owns the new row and the pointer is only borrowed to fill it in place. For 100 rows this
    // gives 500 cells besides the 5 of the header.
    nimb_bench::WorkTimeRow* r = p.add_rows();
    for (auto const& cell : row) r->add_cells(cell);
  }
  return p;
}

// The yardstick: protobuf serialises `m` into a buffer and parses the bytes
// into a new message of the heap, as the factory builds one.
template <typename Proto>
void ProtoSerialize(benchmark::State& state, Proto const& m, std::vector<char>& buf) {
  // Callers size `buf` with ByteSizeLong, since serialising fails when the array is too small.
  // Protobuf works out the size again inside this call, so that work is timed too.
  if (!m.SerializeToArray(buf.data(), static_cast<int>(buf.size()))) {
    state.SkipWithError("protobuf encode failed");
  }
}

// The message is returned even when parsing failed; the failure is visible only in `state`. The
// caller owns the result and frees it within its timed pass.
template <typename Proto>
std::unique_ptr<Proto> ProtoParse(benchmark::State& state, char const* data, size_t size) {
  auto back = std::make_unique<Proto>();
  if (!back->ParseFromArray(data, static_cast<int>(size))) {
    state.SkipWithError("protobuf decode failed");
  }
  return back;
}

template <typename Proto>
void ProtoRoundTrip(benchmark::State& state, Proto const& m) {
  // ByteSizeLong gives the exact encoded length, so buf.size() can serve below as the length to
  // parse, with no trailing bytes.
  std::vector<char> buf(m.ByteSizeLong());
  for (auto _ : state) {
    ProtoSerialize(state, m, buf);
    auto back = ProtoParse<Proto>(state, buf.data(), buf.size());
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(buf.size()));
}

template <typename Proto>
void ProtoEncode(benchmark::State& state, Proto const& m) {
  std::vector<char> buf(m.ByteSizeLong());
  for (auto _ : state) {
    ProtoSerialize(state, m, buf);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Proto>
void ProtoDecode(benchmark::State& state, Proto const& m) {
  // Serialised ahead of the loop, so only the parse and the new message's lifetime are measured.
  const std::string buf = m.SerializeAsString();
  for (auto _ : state) {
    auto back = ProtoParse<Proto>(state, buf.data(), buf.size());
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
}

// The temporary message lives until the full expression ends, so the reference stays valid for the
// whole run.
void BM_GetNodeInfoResp_EncodeDecode(benchmark::State& state) { RoundTrip(state, *MakeNodeInfo()); }
void BM_GetNodeInfoResp_Protobuf(benchmark::State& state) {
  ProtoRoundTrip(state, MakeProtoNodeInfo());
}
void BM_GetNodeInfoResp_Encode(benchmark::State& state) { Encode(state, *MakeNodeInfo()); }
void BM_GetNodeInfoResp_ProtobufEncode(benchmark::State& state) {
  ProtoEncode(state, MakeProtoNodeInfo());
}
void BM_GetNodeInfoResp_Decode(benchmark::State& state) { Decode(state, *MakeNodeInfo()); }
void BM_GetNodeInfoResp_ProtobufDecode(benchmark::State& state) {
  ProtoDecode(state, MakeProtoNodeInfo());
}
// The heap work that building the node-info answer takes whatever the codec:
// the message object and its two texts longer than the strings' inline room,
// allocated and released.
void BM_GetNodeInfoResp_HeapOnly(benchmark::State& state) {
  auto m = MakeNodeInfo();
  auto const& info = static_cast<GetNodeInfoRespMsg const&>(*m);
  for (auto _ : state) {
    auto back = std::make_unique<GetNodeInfoRespMsg>();
    // With libstdc++, which keeps up to 15 characters inline, these texts of 27 and 19 characters
    // each need an allocation, while the 6 characters of secondText would not.
    back->firstText.assign(info.firstText.data(), info.firstText.size());
    back->thirdText.assign(info.thirdText.data(), info.thirdText.size());
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_QueryWorkTimeResp100_EncodeDecode(benchmark::State& state) {
  // The table is built once, as the argument, before the loop begins.
  RoundTrip(state, *MakeWorkTime(100));
}
void BM_QueryWorkTimeResp100_Protobuf(benchmark::State& state) {
  ProtoRoundTrip(state, MakeProtoWorkTime(100));
}
void BM_QueryWorkTimeResp100_Encode(benchmark::State& state) { Encode(state, *MakeWorkTime(100)); }
void BM_QueryWorkTimeResp100_ProtobufEncode(benchmark::State& state) {
  ProtoEncode(state, MakeProtoWorkTime(100));
}
void BM_QueryWorkTimeResp100_Decode(benchmark::State& state) { Decode(state, *MakeWorkTime(100)); }
void BM_QueryWorkTimeResp100_ProtobufDecode(benchmark::State& state) {
  ProtoDecode(state, MakeProtoWorkTime(100));
}

// Benchmarks run in registration order by default, so each codec case is directly followed by its
// protobuf counterpart; the heap-only case has none.
BENCHMARK(BM_GetNodeInfoResp_EncodeDecode);
BENCHMARK(BM_GetNodeInfoResp_Protobuf);
BENCHMARK(BM_GetNodeInfoResp_Encode);
BENCHMARK(BM_GetNodeInfoResp_ProtobufEncode);
BENCHMARK(BM_GetNodeInfoResp_Decode);
BENCHMARK(BM_GetNodeInfoResp_ProtobufDecode);
BENCHMARK(BM_GetNodeInfoResp_HeapOnly);
BENCHMARK(BM_QueryWorkTimeResp100_EncodeDecode);
BENCHMARK(BM_QueryWorkTimeResp100_Protobuf);
BENCHMARK(BM_QueryWorkTimeResp100_Encode);
BENCHMARK(BM_QueryWorkTimeResp100_ProtobufEncode);
BENCHMARK(BM_QueryWorkTimeResp100_Decode);
BENCHMARK(BM_QueryWorkTimeResp100_ProtobufDecode);

}  // namespace
