// etcd client throughput against a real one-member etcd on loopback: a
// sequential master-guarded Set, then a Get, of 1,000 keys of 100 bytes
// through etcd::Client, beside the same requests sent through the bare
// generated KV stub (same channel arguments, deadline, no retry layer).
// Each benchmark reports operations per second; their ratio is the cost of
// the client's locking, retry loop and result handling.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_etcd.h"
#include "cluster/etcd/client.h"
#include "cluster/etcd/proto/rpc.grpc.pb.h"
#include "testing/etcd_fixture.h"
#include "testing/test_app.h"

namespace {

constexpr int kKeys = 1000;
constexpr int kValueBytes = 100;
constexpr int kTimeoutSec = 5;
// Both benchmarks store this pair before timing starts, because a guarded write goes through only
// while the key holds exactly this value.
const char kMasterKey[] = "/bench/master";
const char kMasterValue[] = "bench-mgmt";

// Builds the names ahead of the timed loop, so string building is not measured: "/bench/client/"
// gives "/bench/client/0" to "/bench/client/999". Each benchmark passes its own prefix, which
// keeps their keys apart.
std::vector<std::string> Keys(const std::string& prefix) {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; ++i) keys.push_back(prefix + std::to_string(i));
  return keys;
}

void BM_ClientSetGet(benchmark::State& state) {
  TestApp app("etcd_bench");
  etcd::Client client(&app, BenchEtcd().ClientUrls(), kMasterKey, kMasterValue, kTimeoutSec, 3);
  // The master key is written only once Init has succeeded, and it has to be in place before the
  // first guarded Set.
  if (!client.Init() || !client.SimpleSet(kMasterKey, kMasterValue, 0, true).ok()) {
    state.SkipWithError("no channel to etcd");
    return;
  }
  const std::vector<std::string> keys = Keys("/bench/client/");
  const std::string value(kValueBytes, 'v');
  // Every iteration reuses the same keys, so from the second one on the Sets overwrite existing
  // values.
  for (auto _ : state) {
    for (const std::string& key : keys) {
      if (!client.Set(key, value, 0).ok()) {
        state.SkipWithError("Set failed");
        return;
      }
    }
    for (const std::string& key : keys) {
      auto got = client.Get(key, true);
      if (!got.first.ok() || got.second.size() != value.size()) {
        state.SkipWithError("Get failed");
        return;
      }
      benchmark::DoNotOptimize(got);
    }
  }
  // One iteration counts 2 * 1000 = 2000 operations, a Set and a Get per key.
  state.SetItemsProcessed(state.iterations() * 2 * kKeys);
}

void BM_BareStubSetGet(benchmark::State& state) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(134217728);
  args.SetMaxSendMessageSize(134217728);
  auto channel =
      grpc::CreateCustomChannel(BenchEtcd().Target(0), grpc::InsecureChannelCredentials(), args);
  auto stub = etcdserverpb::KV::NewStub(channel);
  // A gRPC deadline is a point in time, not a duration, so this is called anew for each request; a
  // single value shared by the run would expire after five seconds.
  auto deadline = [] {
    return std::chrono::system_clock::now() + std::chrono::seconds(kTimeoutSec);
  };
  {
    etcdserverpb::PutRequest put;
    put.set_key(kMasterKey);
    put.set_value(kMasterValue);
    etcdserverpb::PutResponse response;
    grpc::ClientContext context;
    context.set_deadline(deadline());
    if (!stub->Put(&context, put, &response).ok()) {
      state.SkipWithError("no channel to etcd");
      return;
    }
  }
  const std::vector<std::string> keys = Keys("/bench/stub/");
  const std::string value(kValueBytes, 'v');
  for (auto _ : state) {
    for (const std::string& key : keys) {
      // The put sits in the success branch and there is no failure branch: on a mismatch etcd
      // writes nothing yet still returns an OK status, which is why succeeded() is tested as well.
      etcdserverpb::TxnRequest request;
      etcdserverpb::Compare* compare = request.add_compare();
      compare->set_key(kMasterKey);
      compare->set_target(etcdserverpb::Compare::VALUE);
      compare->set_result(etcdserverpb::Compare::EQUAL);
      compare->set_value(kMasterValue);
      etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
      put->set_key(key);
      put->set_value(value);
      etcdserverpb::TxnResponse response;
      // A ClientContext serves one call only, so each request makes its own.
      grpc::ClientContext context;
      context.set_deadline(deadline());
      if (!stub->Txn(&context, request, &response).ok() || !response.succeeded()) {
        state.SkipWithError("Txn failed");
        return;
      }
    }
    for (const std::string& key : keys) {
      // Without a range end the request matches this one key, so the reply holds one entry, or
      // none if the key is absent.
      etcdserverpb::RangeRequest request;
      request.set_key(key);
      etcdserverpb::RangeResponse response;
      grpc::ClientContext context;
      context.set_deadline(deadline());
      if (!stub->Range(&context, request, &response).ok() || response.kvs_size() != 1) {
        state.SkipWithError("Range failed");
        return;
      }
      // Copies the value out of the reply, so the baseline's time includes producing an owned
      // buffer.
      std::vector<char> bytes(response.kvs(0).value().begin(), response.kvs(0).value().end());
      benchmark::DoNotOptimize(bytes);
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kKeys);
}

// Wall-clock time sets the rate, since a blocking call spends much of its time waiting, which this
// thread's CPU time would leave out.
BENCHMARK(BM_ClientSetGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_BareStubSetGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace
