// etcd::Client: the blocking client of the etcd v3 API through which the
// cluster-state stores of the management service keep their maps in etcd.
//
// The client keeps one gRPC channel, to the etcd leader when it can find it,
// and the stubs of the services it calls on that channel. `Init` builds them
// (a sequential leader search, or a parallel one on the application's control
// queue once the application has started) and authenticates when an etcd
// user is configured. Every call with a deadline (`timeout_sec`) and the
// auth token runs under the shared lock of the client; a watch stream, which
// has no deadline, holds it only while it is opened. The key-value calls go
// through DoWithRetry, which marks a failing channel broken and either
// rebuilds it (callers with `in_main`) or waits, while this node is the
// master management service, until another caller has rebuilt it.
//
// The channel is plaintext; the password and the token are never logged.
// The client does not own the application object; the application must
// outlive it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/etcd/proto/rpc.grpc.pb.h"
#include "cluster/etcd/status.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"

class AbstractApp;

namespace etcd {

class Client {
 public:
  // The configured endpoints and what the client learnt about them.
  struct ClusterInfo {
    explicit ClusterInfo(std::vector<std::string> endpoint_urls);

    std::vector<std::string> urls;  // as configured
    // Per URL: the gRPC target, the text after the first "://" (the whole
    // URL when it has none).
    std::vector<std::string> targets;
    std::vector<uint64_t> member_ids;  // per URL; 0 until learnt
    int32_t leader = -1;               // index of the leader's endpoint
    bool member_ids_known = false;     // the member list was read once
  };

  // `max_retry` below 2 is taken as 2. The guard of Set and Remove compares
  // `master_key` with `master_value`.
  Client(AbstractApp* app, std::vector<std::string> urls, std::string master_key,
         std::string master_value, int32_t timeout_sec = 5, int32_t max_retry = 3);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // ---- Channel and connection ----

  // Builds the channel and stubs when the channel is marked broken; true
  // when the client is usable.
  bool Init();
  // A READY channel to `target`, bound to the first local device in the
  // target's subnet whose channel passes a health check; unbound when no
  // device matches. Null on failure.
  std::shared_ptr<grpc::Channel> Connect(std::string target);
  std::shared_ptr<grpc::Channel> DefConnect(std::string target);
  std::shared_ptr<grpc::Channel> BindNicConnect(std::string target, std::string device);
  // Adds the names of the up IPv4 local NICs whose subnet holds the host of
  // `target`.
  void GetDevices(const std::string& target, std::set<std::string>& devices);

  // One member-list or status call through the given stub; the parallel
  // search's work items use these on their own channels.
  Status MemberListMultiWork(etcdserverpb::MemberListResponse& response,
                             std::unique_ptr<etcdserverpb::Cluster::Stub>& stub);
  Status StatusClusterMultiWork(etcdserverpb::StatusResponse& response,
                                std::unique_ptr<etcdserverpb::Maintenance::Stub>& stub);

  // Deadline now + timeout_sec; the "token" metadata when `with_token` is
  // set and a token is known. The token is read without a lock: the caller
  // holds the client's lock, or runs in Init's leader search.
  void SetDeadline(grpc::ClientContext& context, bool with_token);

  // ---- Key-value, lease and watch calls ----

  // Runs `call` under the retry rules; `line` only names the calling
  // operation in log lines. etcd's refusal of the request itself (too
  // large, over the space quota, invalid) is returned at once and leaves
  // the channel good.
  Status DoWithRetry(const std::function<grpc::Status()>& call, int32_t line,
                     const std::string& key, bool in_main);

  Status Get(etcdserverpb::RangeResponse& response, const std::string& key, bool prefix,
             bool in_main);
  // The value of `key`; (100, "Key not found") when there is none.
  std::pair<Status, std::vector<char>> Get(const std::string& key, bool in_main);
  // Every key under the prefix with its value, ascending by key.
  std::pair<Status, std::map<std::string, std::vector<char>>> List(const std::string& key,
                                                                   bool in_main);
  // Puts guarded by the master key; -3 when the guard does not hold.
  Status Set(const std::string& key, const std::string& value, int64_t lease);
  Status SimpleSet(const std::string& key, const std::string& value, int64_t lease, bool in_main);
  // Creates the key only when it does not exist; 105 when it does.
  Status Add(const std::string& key, const std::string& value, int64_t lease, bool in_main);
  Status Remove(const std::string& key, bool prefix, bool in_main);
  Status SimpleRemove(const std::string& key, bool prefix, bool in_main);

  Status LeaseGrant(int32_t ttl, int64_t lease_id);
  Status LeaseKeepAlive(int64_t lease_id);
  // Prints every event of the watch on standard output until the stream
  // fails. No lock of the client is held while the stream lives, so a
  // rebuild of the channel does not wait for it; the stream stays on the
  // channel it was opened on.
  void Watch(const std::string& key, int32_t start_revision, bool prefix);

  // ---- State, for the owner and for tests ----

  int32_t timeout_sec() const { return timeout_sec_; }
  int32_t max_retry() const { return max_retry_; }
  bool chan_has_problem() const { return chan_has_problem_.load(); }
  // A copy of the endpoint list and what was learnt about it.
  ClusterInfo cluster() const;

  // The end of the key range that holds every key starting with `key`:
  // the key up to its last byte below 0xFF, that byte increased by one;
  // "\0" (the end of the key space) when every byte is 0xFF or the key is
  // empty.
  static std::string PrefixRangeEnd(const std::string& key);

 private:
  Status MemberListNolock(etcdserverpb::MemberListResponse& response);
  Status StatusClusterNolock(etcdserverpb::StatusResponse& response);
  bool SequentialConnect(std::shared_ptr<grpc::Channel>& channel, std::string& uri)
      NIMB_REQUIRES(mutex_);
  // Steps of Init; their log lines carry Init's name.
  bool ParallelConnect(std::shared_ptr<grpc::Channel>& channel, std::string& uri)
      NIMB_REQUIRES(mutex_);
  std::shared_ptr<grpc::Channel> OpenChannel(const std::string& target, const std::string* device);
  void Authenticate(const std::shared_ptr<grpc::Channel>& channel);
  void SetChanProblem(bool value);
  bool LocalIsMaster() const;
  // A transaction of one put or delete, with the optional compare; the
  // `succeeded` false result is `refused`, logged as `refused_log` under
  // `function` when that is not empty.
  Status Txn(etcdserverpb::TxnRequest& request, int32_t line, const std::string& key, bool in_main,
             const Status& refused, const char* function, const char* refused_log);

  const int32_t timeout_sec_;
  const int32_t max_retry_;
  AbstractApp* const app_;
  ClusterInfo cluster_ NIMB_GUARDED_BY(mutex_);
  // Held shared by every call for one gRPC exchange, exclusively by Init
  // while it rebuilds the channel.
  mutable SharedMutex mutex_;

  std::atomic<bool> chan_has_problem_{true};
  std::unique_ptr<etcdserverpb::KV::Stub> kv_stub_;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch_stub_;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease_stub_;
  std::unique_ptr<etcdserverpb::Maintenance::Stub> maintenance_stub_;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster_stub_;
  const std::string master_key_;
  const std::string master_value_;
  std::string token_;
};

}  // namespace etcd
