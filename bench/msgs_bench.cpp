// Wire message throughput: encoding a message and building it back through
// the factory, against copying the same bytes with memcpy. Each pair of
// benchmarks reports messages per second; their ratio is the cost of the
// codec over a plain copy. BM_GetNodeInfoResp_HeapOnly is the part of the
// node-info round trip that is the heap's (the message and its long texts).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgs/get_node_info_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/query_work_time_resp_msg.h"

namespace {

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
    m.rows.push_back({"Dec15 20:41:07", "worker" + std::to_string(i), "MkDir",
                      std::to_string(5000 + i), "NoMsgDetails"});
  }
  return msg;
}

std::vector<char> EncodeOnce(NetMessage const& m) {
  std::vector<char> buf(m.EncodeMessage(nullptr, 0).second);
  m.EncodeMessage(buf.data(), buf.size());
  return buf;
}

void RoundTrip(benchmark::State& state, NetMessage const& m) {
  NetMessageFactory factory;
  std::vector<char> buf(EncodeOnce(m).size());
  for (auto _ : state) {
    auto [fit, size] = m.EncodeMessage(buf.data(), buf.size());
    std::unique_ptr<NetMessage> back(factory.ConstructFromRawBuf(buf.data(), size));
    if (!fit || back->msgType != m.msgType) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(buf.size()));
}

void Copy(benchmark::State& state, NetMessage const& m) {
  const std::vector<char> src = EncodeOnce(m);
  std::vector<char> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * int64_t(src.size()));
}

void BM_GetNodeInfoResp_EncodeDecode(benchmark::State& state) { RoundTrip(state, *MakeNodeInfo()); }
void BM_GetNodeInfoResp_Memcpy(benchmark::State& state) { Copy(state, *MakeNodeInfo()); }
// The heap work that building the node-info answer takes whatever the codec:
// the message object and its two texts longer than the strings' inline room,
// allocated and released.
void BM_GetNodeInfoResp_HeapOnly(benchmark::State& state) {
  auto m = MakeNodeInfo();
  auto const& info = static_cast<GetNodeInfoRespMsg const&>(*m);
  for (auto _ : state) {
    auto back = std::make_unique<GetNodeInfoRespMsg>();
    back->firstText.assign(info.firstText.data(), info.firstText.size());
    back->thirdText.assign(info.thirdText.data(), info.thirdText.size());
    benchmark::DoNotOptimize(back.get());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_QueryWorkTimeResp100_EncodeDecode(benchmark::State& state) {
  RoundTrip(state, *MakeWorkTime(100));
}
void BM_QueryWorkTimeResp100_Memcpy(benchmark::State& state) { Copy(state, *MakeWorkTime(100)); }

BENCHMARK(BM_GetNodeInfoResp_EncodeDecode);
BENCHMARK(BM_GetNodeInfoResp_Memcpy);
BENCHMARK(BM_GetNodeInfoResp_HeapOnly);
BENCHMARK(BM_QueryWorkTimeResp100_EncodeDecode);
BENCHMARK(BM_QueryWorkTimeResp100_Memcpy);

}  // namespace
