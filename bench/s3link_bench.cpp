// The bucket link's export run end to end: 1,000 files of 4 KiB in ten
// directories of the linked directory, served by the metadata fake (the
// namespace of the export-run tests) and the storage fake, exported through
// BucketLinkOps::ExportLink to a store, with the removal phase on (mode 2:
// exported files and the directories they leave empty are unlinked). The
// store is the first argument: 0 our in-memory stub (not the limit), 1 moto
// (signatures checked, one Python thread). The second argument is the
// link's thread count, the third the client's stream limit per node
// ("nr_conn_socks_pernode"). The client logs at the services' default level.
// Each repetition builds a fresh cluster, namespace and bucket untimed and
// times the run alone; the repetitions of all benchmarks are interleaved
// (see bench_s3.h). The fakes and the store run in this process, on the same
// cores as the client: per file they answer about sixteen metadata requests
// and two chunk requests besides the four S3 requests.
//
// Besides files per second, the counters split the run by what the fakes
// see, in milliseconds from the run's start (averages over the iterations):
//   list_end     the last directory listing request (the walk is done
//                fetching; it overlaps the uploads),
//   upload_begin the first chunk request at the storage fake,
//   upload_end   the last object-store record (SetFileS3Info),
//   rm_begin     the first link-key listing (the removal scan),
//   rm_end       the last unlink or directory removal,
//   keys_end     the last link-key request (the run's keys dropped),
//   mgmt_end     the last request at the management fake (the final
//                progress report and the state and history updates),
//   total        the run's return;
// and the requests per file at the storage fake (chunk_reqs_per_file) and
// the metadata fake (mds_reqs_per_file); on the stub also the S3 requests
// per file and per second of the upload phase (s3_reqs_per_file,
// s3_reqs_per_s). The run ends with the reporter's next tick after the
// removal, so `total` comes in steps of its interval.
//
// The yardsticks, against the same store:
//   StoreSaturation  the same S3 requests an exported file costs (a HEAD of
//                    the absent object, the creation of a multipart upload,
//                    one 4 KiB part, the completion) for 1,000 keys from 64
//                    threads of one client: the store's rate (requests_per_s);
//   AwsCliSyncUp     `aws s3 sync` of the same 1,000 files in ten folders of
//                    a local directory (awscli's default concurrency, 10);
//   RcloneCopyUp     `rclone copy` of them (its defaults: 8 checkers,
//                    4 transfers; on moto with --fast-list, see Rclone in
//                    bench_s3.h).
// Each copy goes to the root of a fresh bucket, so that the tools' listings
// of the destination carry no "/" (which moto's signature check refuses).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_s3.h"
#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "msgs/link_kv_msg.h"
#include "msgs/list_dir_from_offset_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "msgs/unlink_file_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/export_run_test_util.h"
#include "s3link/link_records_test_util.h"
#include "s3link/msgs/link_msg_factory.h"
#include "s3link/storage_cluster_test_util.h"
#include "testing/mds_fake.h"
#include "testing/mgmt_fake.h"
#include "testing/s3/curl_s3_request.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/s3_client_test_util.h"
#include "tiering/s3_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using export_run_test::kDir;
using export_run_test::Namespace;

constexpr char kProgram[] = "s3link_bench";
constexpr char kRootAddr[] = "127.0.0.12";
constexpr char kKvAddr[] = "127.0.0.13";
constexpr uint16_t kGroup = 10;  // the metadata mirror group, master node 3
constexpr uint32_t kListPage = 100;
constexpr int kFiles = 1000;
constexpr int kDirs = 10;
constexpr size_t kFileBytes = 4096;
constexpr uint64_t kMiB = 1 << 20;
constexpr uint32_t kPart = 5 * kMiB;  // moto's least part but the last
constexpr uint32_t kRemovalUnlink = 2;
constexpr int kSaturationThreads = 64;
// The default of "nr_conn_socks_pernode".
constexpr int kDefaultStreams = 6;
// The services' default log level (INFO): the run logs as it would in
// production, not every request.
constexpr int kLogLevel = 3;

// Arrival times of the requests the run sends to the fakes.
class Timeline {
 public:
  void Record(Clock::time_point t, std::string const& what) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, fresh] = first_.emplace(what, t);
    if (!fresh && t < it->second) it->second = t;
    auto& last = last_[what];
    if (t > last) last = t;
    ++count_[what];
  }
  size_t Count(std::string const& what) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = count_.find(what);
    return it == count_.end() ? 0 : it->second;
  }
  // Milliseconds from `start` to the first or last request `what`; -1 when
  // none came.
  double First(std::string const& what, Clock::time_point start) const {
    return Since(first_, what, start);
  }
  double Last(std::string const& what, Clock::time_point start) const {
    return Since(last_, what, start);
  }

 private:
  double Since(std::map<std::string, Clock::time_point> const& at, std::string const& what,
               Clock::time_point start) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = at.find(what);
    if (it == at.end()) return -1;
    return std::chrono::duration<double, std::milli>(it->second - start).count();
  }

  mutable std::mutex mu_;
  std::map<std::string, Clock::time_point> first_;
  std::map<std::string, Clock::time_point> last_;
  std::map<std::string, size_t> count_;
};

// The cluster of one run: the storage side with its object store on moto,
// the metadata fake serving the namespace, the management fake keeping the
// link record, and the link operations over them (the set-up of the
// export-run tests).
struct Rig {
  Rig(const S3TestEndpoint& endpoint, const std::string& bucket, uint32_t threads, uint32_t streams)
      : env({"--nr_conn_socks_pernode=" + std::to_string(streams)}, kLogLevel) {
    env.app().msg_factory = &factory;
    object_store = std::make_unique<chunk_test::CurlObjectStore>(
        endpoint, std::map<uint32_t, std::string>{{1, bucket}});
    cluster.fake.ServeChunkOps(object_store.get());
    h.Build(endpoint, kPart, 8 * kMiB, kPart, {}, threads);
    S3BucketCfg cfg = h.Cfg(endpoint.HostPort());
    cfg.bucket = bucket;
    s3_store.AddS3BucketCfg(1, cfg);

    mds_test::BuildMdsCluster(mds_nodes, mirrors, mds.port(), kGroup,
                              {{2, kRootAddr}, {3, kKvAddr}});
    cluster.map.app = &env.app();
    cluster.map.mds_groups = &mirrors;
    cluster.map.mds_nodes = &mds_nodes;
    dfs = std::make_shared<DFS>(cluster.map, 16, 4, kListPage);
    ops =
        std::make_unique<s3link::BucketLinkOps>(dfs, nullptr, &s3_store, h.pool.get(), cluster.map);
    ops->s3io = h.io;
    master =
        std::make_shared<Node>("mgr1", 1, 0, mgmt.port(), pool_test::Nics({"127.0.0.1"}), nullptr);
    master->type = NodeType::mgr;
    env.app().master_mgmt = [this](int) { return master; };
    ns.Serve(mds);
    mgmt.peer().set_on_message([this](WirePeer::Received const& m) {
      if (!WirePeer::IsChannelSetup(m.type)) timeline.Record(Clock::now(), "mgmt");
    });
    mds.peer().set_on_message([this](WirePeer::Received const& m) {
      if (!WirePeer::IsChannelSetup(m.type)) OnMds(m);
    });
    cluster.fake.peer().set_on_message([this](WirePeer::Received const& m) {
      if (!WirePeer::IsChannelSetup(m.type)) timeline.Record(Clock::now(), "chunk");
    });

    link.id = export_run_test::kLinkId;
    link.dir = "/l";
    link.import_cfg.bucket_id = 1;
    link.export_cfg.bucket_id = 1;
    link.threads = threads;
    link.state.code = s3link::BucketLinkState::New;
    link.export_cfg.scope = s3link::ExportScope::All;
    link.export_removal = true;
    link.export_removal_mode = kRemovalUnlink;

    for (int d = 0; d < kDirs; ++d) ns.Add("/l/d" + std::to_string(d), {kDir});
    const std::string data = s3_test::Payload(kFileBytes, 7);
    for (int i = 0; i < kFiles; ++i) {
      const std::string path = "/l/d" + std::to_string(i % kDirs) + "/f" + std::to_string(i);
      Namespace::Entry e;
      e.size = static_cast<int64_t>(data.size());
      ns.Add(path, e);
      cluster.fake.SetFileData(path, data);
    }
    records.Put(link);
  }

  void OnMds(WirePeer::Received const& m) {
    const Clock::time_point now = Clock::now();
    timeline.Record(now, "mds");
    switch (m.type) {
      case ListDirFromOffsetMsg::kType:
        timeline.Record(now, "list");
        break;
      case SetFileS3InfoMsg::kType:
        timeline.Record(now, "record");
        break;
      case UnlinkFileMsg::kType:
      case RmDirMsg::kType:
        timeline.Record(now, "remove");
        break;
      case LinkKvMsg::kType: {
        MdsFake::Request<LinkKvMsg> r;
        if (MdsFake::Decode(m, r)) {
          timeline.Record(now, r.msg->op == LinkKvMsg::kOpList ? "scan" : "key_drop");
        }
        break;
      }
      default:
        break;
    }
  }

  // First, so that it outlives the fakes whose threads record into it.
  Timeline timeline;
  pool_test::Env env;
  s3link::LinkMsgFactory factory;
  chunk_test::StorageCluster cluster;
  std::unique_ptr<chunk_test::CurlObjectStore> object_store;
  aws_io_test::Harness h;
  S3Store s3_store;
  std::shared_ptr<DFS> dfs;
  std::unique_ptr<s3link::BucketLinkOps> ops;
  s3link::BucketLink link;
  MdsFake mds{{kRootAddr, kKvAddr}};
  NodeStoreServers mds_nodes{NodeType::mds};
  MirrorMapper mirrors;
  MgmtFake mgmt;
  LinkRecordsFake records{mgmt};
  std::shared_ptr<Node> master;
  std::shared_ptr<StripePattern const> pattern{
      chunk_test::Pattern(StripePatternType::Raid0, kPart, {101, 102, 103, 104})};
  Namespace ns{pattern};
};

BenchStore StoreOf(const benchmark::State& state) {
  return static_cast<BenchStore>(state.range(0));
}

// Makes a bucket no earlier iteration or repetition of this process used,
// named `prefix` and a running count; empty (and the benchmark skipped with
// the store's error) when the store refuses it.
std::string FreshBucket(benchmark::State& state, const S3TestEndpoint& endpoint,
                        const std::string& prefix) {
  static int round = 0;
  const std::string bucket = prefix + "-" + std::to_string(round++);
  std::string error;
  if (!CurlS3Request::CreateBucket(endpoint, bucket, &error)) {
    state.SkipWithError(error.c_str());
    return "";
  }
  return bucket;
}

void BM_ExportLink(benchmark::State& state) {
  const BenchStore store = StoreOf(state);
  const S3TestEndpoint& endpoint = BenchEndpoint(kProgram, store);
  const auto threads = static_cast<uint32_t>(state.range(1));
  const auto streams = static_cast<uint32_t>(state.range(2));
  std::map<std::string, double> sums;
  for (auto _ : state) {
    // A fresh bucket each time, so that no run's HEADs find the objects of
    // an earlier one.
    const std::string bucket = FreshBucket(state, endpoint, "export");
    if (bucket.empty()) return;
    Rig rig(endpoint, bucket, threads, streams);
    const size_t s3_before = store == BenchStore::kStub ? BenchStub(kProgram).RequestCount() : 0;
    const Clock::time_point start = Clock::now();
    const NimbErr err = rig.ops->ExportLink(rig.link, {}, false);
    const Clock::time_point end = Clock::now();
    const size_t s3_reqs =
        store == BenchStore::kStub ? BenchStub(kProgram).RequestCount() - s3_before : 0;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    if (err != NimbErr::OK || rig.link.history.data_succeeded != static_cast<uint64_t>(kFiles) ||
        rig.ns.Has("/l/d0")) {
      state.SkipWithError(("export run failed: " + std::to_string(static_cast<int>(err)) + ", " +
                           std::to_string(rig.link.history.data_succeeded) + " files exported")
                              .c_str());
      return;
    }
    Timeline const& t = rig.timeline;
    sums["list_end"] += t.Last("list", start);
    sums["upload_begin"] += t.First("chunk", start);
    sums["upload_end"] += t.Last("record", start);
    sums["rm_begin"] += t.First("scan", start);
    sums["rm_end"] += t.Last("remove", start);
    sums["keys_end"] += t.Last("key_drop", start);
    sums["mgmt_end"] += t.Last("mgmt", start);
    sums["chunk_reqs_per_file"] += static_cast<double>(t.Count("chunk")) / kFiles;
    sums["mds_reqs_per_file"] += static_cast<double>(t.Count("mds")) / kFiles;
    sums["total"] += std::chrono::duration<double, std::milli>(end - start).count();
    sums["s3_reqs"] += static_cast<double>(s3_reqs);
  }
  const double n = static_cast<double>(state.iterations());
  const double s3_reqs = sums["s3_reqs"];
  sums.erase("s3_reqs");
  for (auto const& [name, sum] : sums) state.counters[name] = sum / n;
  // Files over the runs' own time (the counter's rate flag would divide by
  // the CPU time).
  state.counters["files_per_s"] = kFiles * n * 1000 / sums["total"];
  state.counters["upload_files_per_s"] =
      kFiles * n * 1000 / (sums["upload_end"] - sums["upload_begin"]);
  if (store == BenchStore::kStub) {
    state.counters["s3_reqs_per_file"] = s3_reqs / (kFiles * n);
    state.counters["s3_reqs_per_s"] = s3_reqs * 1000 / (sums["upload_end"] - sums["upload_begin"]);
  }
}

// Each store at 1, 4 and 16 threads with the default stream limit per
// node (6), and at 16 threads with 32 streams, so that every putter and
// chunk worker can hold a stream to the metadata node at once.
void ExportArgs(benchmark::internal::Benchmark* b) {
  for (BenchStore store : {BenchStore::kStub, BenchStore::kMoto}) {
    for (int threads : {1, 4, 16}) b->Args({static_cast<int>(store), threads, kDefaultStreams});
    b->Args({static_cast<int>(store), 16, 32});
  }
}

BENCHMARK(BM_ExportLink)
    ->ArgNames({"store", "threads", "streams"})
    ->Apply(ExportArgs)
    ->Iterations(1)
    ->Repetitions(kBenchRepetitions)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The store's own rate for an exported file's requests (see the top).
void BM_StoreSaturation(benchmark::State& state) {
  const S3TestEndpoint& ep = BenchEndpoint(kProgram, StoreOf(state));
  s3::ClientConfiguration config;
  config.region = ep.region;
  config.scheme = s3::Scheme::kHttp;
  config.endpoint_override = ep.HostPort();
  config.use_virtual_addressing = false;
  config.max_connections = kSaturationThreads;
  s3::S3Client client(s3::Credentials{ep.access_key, ep.secret_key}, config);
  const std::string data = s3_test::Payload(kFileBytes, 7);
  static int round = 0;  // on across repetitions: every HEAD finds no object
  for (auto _ : state) {
    const std::string prefix = "saturation-" + std::to_string(round++) + "/f";
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kSaturationThreads; ++t) {
      threads.emplace_back([&] {
        for (int i; (i = next++) < kFiles;) {
          const std::string key = prefix + std::to_string(i);
          s3::HeadObjectRequest head;
          head.bucket = kBenchBucket;
          head.key = key;
          client.HeadObject(head);
          s3::CreateMultipartUploadRequest create;
          create.bucket = kBenchBucket;
          create.key = key;
          auto created = client.CreateMultipartUpload(create);
          if (!created.IsSuccess()) {
            ++failed;
            continue;
          }
          s3::UploadPartRequest part;
          part.bucket = kBenchBucket;
          part.key = key;
          part.upload_id = created.GetResult().upload_id;
          part.part_number = 1;
          part.body = std::make_shared<s3::StringBody>(data);
          auto uploaded = client.UploadPart(part);
          if (!uploaded.IsSuccess()) {
            ++failed;
            continue;
          }
          s3::CompleteMultipartUploadRequest complete;
          complete.bucket = kBenchBucket;
          complete.key = key;
          complete.upload_id = part.upload_id;
          complete.parts = {{1, uploaded.GetResult().etag}};
          if (!client.CompleteMultipartUpload(complete).IsSuccess()) ++failed;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (failed != 0) {
      state.SkipWithError((std::to_string(failed.load()) + " files failed").c_str());
      return;
    }
    state.SetIterationTime(seconds);
    state.counters["requests_per_s"] = 4 * kFiles / seconds;
    state.counters["files_per_s"] = kFiles / seconds;
  }
}

// The 1,000 files of the run in ten folders of a local directory, written
// once.
const std::string& LocalTree() {
  static const std::string root = [] {
    const std::string dir = BenchDir().Path("tree");
    const std::string data = s3_test::Payload(kFileBytes, 7);
    for (int d = 0; d < kDirs; ++d)
      std::filesystem::create_directories(dir + "/d" + std::to_string(d));
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream(dir + "/d" + std::to_string(i % kDirs) + "/f" + std::to_string(i),
                    std::ios::binary)
          << data;
    }
    return dir;
  }();
  return root;
}

// Runs `command` (given a fresh bucket, made first) once an iteration and
// times it.
template <typename Tool>
void CopyUp(benchmark::State& state, const Tool& tool,
            const std::function<std::vector<std::string>(const std::string&)>& command,
            const char* what) {
  LocalTree();
  const S3TestEndpoint& endpoint = BenchEndpoint(kProgram, StoreOf(state));
  for (auto _ : state) {
    const std::string bucket = FreshBucket(state, endpoint, std::string(what).substr(0, 3) + "-up");
    if (bucket.empty()) return;
    const auto start = Clock::now();
    if (!BenchToolRun(state, tool, command(bucket), what)) return;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    state.counters["files_per_s"] = kFiles / seconds;
  }
}

void BM_AwsCliSyncUp(benchmark::State& state) {
  AwsCli cli(BenchEndpoint(kProgram, StoreOf(state)));
  CopyUp(
      state, cli,
      [](const std::string& bucket) -> std::vector<std::string> {
        return {"s3", "sync", "--only-show-errors", LocalTree(), "s3://" + bucket};
      },
      "aws s3 sync");
}

void BM_RcloneCopyUp(benchmark::State& state) {
  Rclone rclone(BenchEndpoint(kProgram, StoreOf(state)), StoreOf(state) == BenchStore::kMoto);
  CopyUp(
      state, rclone,
      [](const std::string& bucket) -> std::vector<std::string> {
        return {"copy", LocalTree(), "nimb:" + bucket};
      },
      "rclone copy");
}

#define NIMB_EXPORT_YARDSTICK(fn) \
  BENCHMARK(fn)->Apply(BenchOnEachStore)->UseManualTime()->Unit(benchmark::kMillisecond)

NIMB_EXPORT_YARDSTICK(BM_StoreSaturation);
NIMB_EXPORT_YARDSTICK(BM_AwsCliSyncUp);
NIMB_EXPORT_YARDSTICK(BM_RcloneCopyUp);

}  // namespace

NIMB_S3_BENCH_MAIN()
