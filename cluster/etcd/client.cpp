// etcd::Client: endpoints, channels, leader search and authentication.
#include "cluster/etcd/client.h"

#include <atomic>
#include <chrono>

#include "cluster/etcd/create_channel_work.h"
#include "cluster/etcd/device_socket_mutator.h"
#include "config/abstract_config.h"
#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/string_tk.h"
#include "net/local_node.h"
#include "net/network_interface_card.h"
#include "net/nic_address.h"
#include "net/socket_tk.h"
#include "workqueue/multi_work_queue.h"

namespace etcd {

namespace {

constexpr int kMaxMessageBytes = 134217728;  // 128 MiB each way

std::string TargetOf(const std::string& url) {
  const size_t pos = url.find("://");
  return pos == std::string::npos ? url : url.substr(pos + 3);
}

}  // namespace

// urls, targets and member_ids run in parallel: one index means the same endpoint in all three.
// member_ids is sized from the member `urls`, which therefore has to be declared before it. An id
// of 0 stands for not yet learned.
Client::ClusterInfo::ClusterInfo(std::vector<std::string> endpoint_urls)
    : urls(std::move(endpoint_urls)), member_ids(urls.size(), 0) {
  for (const std::string& url : urls) targets.push_back(TargetOf(url));
}

// Opens no connection. The problem flag starts out set, which is what makes the first Init
// connect. A max_retry below 2 is raised to 2.
Client::Client(AbstractApp* app, std::vector<std::string> urls, std::string master_key,
               std::string master_value, int32_t timeout_sec, int32_t max_retry)
    : timeout_sec_(timeout_sec),
      max_retry_(max_retry < 2 ? 2 : max_retry),
      app_(app),
      cluster_(std::move(urls)),
      master_key_(std::move(master_key)),
      master_value_(std::move(master_value)) {
  SetChanProblem(true);
}

Client::~Client() = default;

// Returns a copy made under the shared lock, so the caller can use it while Init changes the
// original.
Client::ClusterInfo Client::cluster() const {
  ReaderLock lock(mutex_);
  return cluster_;
}

void Client::SetChanProblem(bool value) {
  // A sequentially consistent store: readers on other threads see it in
  // one total order with every other such access, as a full fence would
  // give.
  chan_has_problem_.store(value, std::memory_order_seq_cst);
}

bool Client::LocalIsMaster() const {
  if (app_ == nullptr) return false;
  const Node* local = app_->local_node();
  return local != nullptr && local->is_master.load();
}

// The deadline is a point in time counted from this call, so it has to be set right before the
// RPC. The token goes along only when Authenticate has stored one.
void Client::SetDeadline(grpc::ClientContext& context, bool with_token) {
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(timeout_sec_));
  if (with_token && !token_.empty()) context.AddMetadata("token", token_);
}

// Collects the names of the IPv4 NICs that are up and whose network contains the target's host:
// with a prefix length of 24, a NIC qualifies from 24 matching bits on. An empty result tells
// Connect to open an unbound channel.
void Client::GetDevices(const std::string& target, std::set<std::string>& devices) {
  if (app_ == nullptr) return;
  // An application without a NIC list offers no device to bind to. The
  // shared pointer keeps the list alive while it is walked.
  const std::shared_ptr<std::list<NicAddress>> nics = app_->local_nic_list_ptr();
  if (!nics) return;
  std::vector<std::string> parts;
  StringTk::explode(target, ':', &parts);
  // Keeps what stands before the first colon, dropping the port.
  const std::string host = parts.empty() ? std::string() : parts.front();
  for (const NicAddress& nic : *nics) {
    if (nic.state.load() != NIC_STATE_UP || nic.ip.type != IPV4) continue;
    const unsigned matching =
        NetworkInterfaceCard::CountMatchingBits(host, SocketTk::IpaddrToStr(&nic.ip));
    if (matching >= nic.prefix_len) devices.insert(nic.name);
  }
}

// Returns a channel only once it is connected, else null. A null `device` leaves the choice of
// interface to the system.
std::shared_ptr<grpc::Channel> Client::OpenChannel(const std::string& target,
                                                   const std::string* device) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  // Every channel makes its own connection: a channel opened to rebuild a
  // broken one must not inherit the broken connection's back-off, and
  // channels bound to different devices must not share one.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (device != nullptr) args.SetSocketMutator(NewDeviceSocketMutator(*device));
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  // Passing true starts the connection attempt; a gRPC channel otherwise stays idle until its
  // first call.
  grpc_connectivity_state state = channel->GetState(true);
  // Each turn waits at most one second and ends early on a state change, so timeout_sec_ turns
  // take no longer than that many seconds.
  for (int32_t i = 0; i < timeout_sec_ && state != GRPC_CHANNEL_READY; ++i) {
    channel->WaitForStateChange(state, std::chrono::system_clock::now() + std::chrono::seconds(1));
    state = channel->GetState(false);
    // Gives up at once here instead of sitting through gRPC's back-off, so that the caller can go
    // on to the next device or endpoint.
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) break;
  }
  if (state != GRPC_CHANNEL_READY) return nullptr;
  return channel;
}

std::shared_ptr<grpc::Channel> Client::DefConnect(std::string target) {
  NIMB_LOG(LogTopic::general, kLogInfo, "Try to connect {}", target);
  std::shared_ptr<grpc::Channel> channel = OpenChannel(target, nullptr);
  if (!channel) NIMB_LOG(LogTopic::general, kLogInfo, "Failed to connect {}", target);
  return channel;
}

std::shared_ptr<grpc::Channel> Client::BindNicConnect(std::string target, std::string device) {
  NIMB_LOG(LogTopic::general, kLogInfo, "Try to connect {} by device {}", target, device);
  return OpenChannel(target, &device);
}

// With matching devices, tries them in name order and returns the first channel that also answers
// a status call. If all of them fail the result is null, with no unbound attempt afterwards. The
// unbound path returns without a status call.
std::shared_ptr<grpc::Channel> Client::Connect(std::string target) {
  std::set<std::string> devices;
  GetDevices(target, devices);
  if (devices.empty()) return DefConnect(target);
  for (const std::string& device : devices) {
    std::shared_ptr<grpc::Channel> channel = BindNicConnect(target, device);
    if (!channel) continue;
    // Uses a stub of its own, so the probe leaves the client's maintenance_stub_ untouched.
    auto stub = etcdserverpb::Maintenance::NewStub(channel);
    etcdserverpb::StatusResponse response;
    const Status status = StatusClusterMultiWork(response, stub);
    if (!status.ok()) {
      NIMB_LOG(LogTopic::general, kLogWarn,
               "etcd endpoint health check faild and reset channel status err={} uri={}",
               status.ToStr(), target);
      continue;
    }
    return channel;
  }
  return nullptr;
}

Status Client::MemberListMultiWork(etcdserverpb::MemberListResponse& response,
                                   std::unique_ptr<etcdserverpb::Cluster::Stub>& stub) {
  grpc::ClientContext context;
  SetDeadline(context, true);
  const grpc::Status status =
      stub->MemberList(&context, etcdserverpb::MemberListRequest(), &response);
  return Status(status.error_code(), status.error_message());
}

Status Client::StatusClusterMultiWork(etcdserverpb::StatusResponse& response,
                                      std::unique_ptr<etcdserverpb::Maintenance::Stub>& stub) {
  grpc::ClientContext context;
  SetDeadline(context, true);
  const grpc::Status status = stub->Status(&context, etcdserverpb::StatusRequest(), &response);
  return Status(status.error_code(), status.error_message());
}

// Takes no lock itself and reads the member stub; SequentialConnect calls it under the exclusive
// lock that Init holds.
Status Client::MemberListNolock(etcdserverpb::MemberListResponse& response) {
  return MemberListMultiWork(response, cluster_stub_);
}

Status Client::StatusClusterNolock(etcdserverpb::StatusResponse& response) {
  return StatusClusterMultiWork(response, maintenance_stub_);
}

// Asks the endpoints in turn who leads the cluster and ends with a channel to the leader where it
// can. cluster_.leader is the index of the endpoint actually used. The stubs set here serve the
// probing; Init replaces them once a channel is chosen.
bool Client::SequentialConnect(std::shared_ptr<grpc::Channel>& channel, std::string& uri) {
  for (size_t i = 0; i < cluster_.targets.size(); ++i) {
    const std::string& target = cluster_.targets[i];
    std::shared_ptr<grpc::Channel> candidate = Connect(target);
    if (!candidate) continue;
    cluster_stub_ = etcdserverpb::Cluster::NewStub(candidate);
    maintenance_stub_ = etcdserverpb::Maintenance::NewStub(candidate);

    // The member list is fetched until it has succeeded once; later reconnects reuse the ids.
    if (!cluster_.member_ids_known) {
      etcdserverpb::MemberListResponse members;
      const Status status = MemberListNolock(members);
      if (!status.ok()) {
        NIMB_LOG(LogTopic::general, kLogWarn, "etcd member={} list err={}", target, status.ToStr());
        continue;
      }
      for (const etcdserverpb::Member& member : members.members()) {
        for (const std::string& client_url : member.clienturls()) {
          for (size_t j = 0; j < cluster_.urls.size(); ++j) {
            // The strings have to be equal: a configured URL that is spelled differently from the
            // one the member advertises keeps the id 0.
            if (cluster_.urls[j] != client_url) continue;
            cluster_.member_ids[j] = member.id();
            NIMB_LOG(LogTopic::general, kLogInfo, "Set etcd url={} id={}", cluster_.urls[j],
                     member.id());
            break;
          }
        }
      }
      cluster_.member_ids_known = true;
    }

    etcdserverpb::StatusResponse state;
    const Status status = StatusClusterNolock(state);
    if (!status.ok()) {
      NIMB_LOG(LogTopic::general, kLogWarn, "etcd member={} status err={}", target, status.ToStr());
      continue;
    }
    NIMB_LOG(LogTopic::general, kLogInfo, "Got etcd leader id={}", state.leader());

    // Maps the leader's member id back to an endpoint. If endpoint 0 was asked and the id matches
    // entry 2, then k = 2 and i = 0, and a channel to targets[2] is opened.
    for (size_t k = 0; k < cluster_.member_ids.size(); ++k) {
      if (cluster_.member_ids[k] != state.leader()) continue;
      const std::string& leader_target = cluster_.targets[k];
      NIMB_LOG(LogTopic::general, kLogInfo, "Found leader {}", leader_target);
      // The endpoint that answered is the leader itself, so its open channel is kept.
      if (k == i) {
        channel = candidate;
        cluster_.leader = static_cast<int32_t>(i);
        uri = target;
        return true;
      }
      if (!Connect(leader_target)) {
        NIMB_LOG(LogTopic::general, kLogInfo, "Failed to connect etcd by uri={} skip it",
                 leader_target);
        continue;
      }
      NIMB_LOG(LogTopic::general, kLogInfo, "Success to connect etcd by uri={}", leader_target);
      std::shared_ptr<grpc::Channel> leader_channel = Connect(leader_target);
      if (leader_channel) {
        channel = leader_channel;
        cluster_.leader = static_cast<int32_t>(k);
        uri = leader_target;
      } else {
        // An etcd follower passes requests on to the leader, so the channel that answered still
        // serves. The index recorded is then the follower's.
        NIMB_LOG(LogTopic::general, kLogInfo, "Will use slave channel to {}", target);
        channel = candidate;
        cluster_.leader = static_cast<int32_t>(i);
        uri = target;
      }
      return true;
    }
  }
  NIMB_LOG(LogTopic::etcd, kLogWarn, "Failed to found leader and set chan has problem");
  SetChanProblem(true);
  return false;
}

// Probes all endpoints at once, one work item each, and takes the outcome from the shared slot.
// app_ and its control queue must exist, which Init checks first.
bool Client::ParallelConnect(std::shared_ptr<grpc::Channel>& channel, std::string& uri) {
  // Both objects are shared with the work items: one whose job was done here can still reach a
  // worker after this function has returned.
  auto slot = std::make_shared<SynchronizedCreateChan>(cluster_.urls);
  auto done = std::make_shared<CreateChannelWork::Completion>();
  MultiWorkQueue* queue = app_->GetControlQueue();
  for (unsigned index = 0; index < slot->work_count; ++index) {
    queue->AddDirectWork(new CreateChannelWork(index, this, slot, done), ~0U);
  }
  // The items that no worker has taken within one call deadline run here.
  // Those running on workers end within their own call deadlines: they
  // take no lock of the client.
  if (!done->WaitFor(slot->work_count, std::chrono::seconds(timeout_sec_))) {
    for (unsigned index = 0; index < slot->work_count; ++index) {
      CreateChannelWork(index, this, slot, done).Process(nullptr, 0, nullptr, 0);
    }
    // Waits without a time limit, because the items already on workers have to finish before the
    // outcome is read.
    done->WaitFor(slot->work_count);
  }
  SynchronizedCreateChan::Outcome outcome = slot->GetOutcome();
  if (!outcome.found_leader) {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "Init",
                "Failed to found leader in member={} and set chan has problem", outcome.uri);
    return false;
  }
  channel = std::move(outcome.chan);
  uri = std::move(outcome.uri);
  return true;
}

// Fetches a token for the configured user; without a configuration or a user name it does nothing.
// A failure is only logged: the earlier token stays and Init carries on.
void Client::Authenticate(const std::shared_ptr<grpc::Channel>& channel) {
  ICommonConfig* config = app_ != nullptr ? app_->common_config() : nullptr;
  if (config == nullptr) return;
  const std::string user = config->etcd_user_name.Val();
  if (user.empty()) return;
  const std::string password = config->etcd_user_password.Val();

  grpc::ClientContext context;
  // Sent without a token, as this is the call that obtains one.
  SetDeadline(context, false);
  etcdserverpb::AuthenticateRequest request;
  request.set_name(user);
  request.set_password(password);
  etcdserverpb::AuthenticateResponse response;
  auto stub = etcdserverpb::Auth::NewStub(channel);
  const grpc::Status status = stub->Authenticate(&context, request, &response);
  if (status.ok()) {
    NIMB_LOG_AS(LogTopic::general, kLogInfo, "Init", "Auth {}:{} token_or_err='{}'", user,
                AbstractConfig::MaskCredential(password),
                AbstractConfig::MaskCredential(response.token()));
    token_ = response.token();
  } else {
    NIMB_LOG_AS(LogTopic::general, kLogWarn, "Init", "Auth {}:{} token_or_err='{}'", user,
                AbstractConfig::MaskCredential(password), status.error_message());
  }
}

// Rebuilds the connection if the problem flag is set. The exclusive lock is held throughout, so
// threads that arrive meanwhile wait, then find the flag cleared and return at once.
bool Client::Init() {
  WriterLock lock(mutex_);
  if (!chan_has_problem_.load()) return true;

  std::shared_ptr<grpc::Channel> channel;
  std::string uri;
  // Parallel probing needs workers, so it is used only when the queue exists and app_start() is
  // true; otherwise the endpoints are tried one after another on this thread.
  if (app_ != nullptr && app_->GetControlQueue() != nullptr && app_->app_start()) {
    if (!ParallelConnect(channel, uri)) {
      SetChanProblem(true);
      return false;
    }
  } else {
    // The result can be ignored because `channel` stays null on failure, which is tested next.
    SequentialConnect(channel, uri);
  }
  if (!channel) {
    SetChanProblem(true);
    return false;
  }

  // Stubs hold a reference to their channel; dropping them releases the old channel and any that
  // was only probed.
  kv_stub_.reset();
  watch_stub_.reset();
  lease_stub_.reset();
  maintenance_stub_.reset();
  cluster_stub_.reset();

  Authenticate(channel);

  kv_stub_ = etcdserverpb::KV::NewStub(channel);
  watch_stub_ = etcdserverpb::Watch::NewStub(channel);
  lease_stub_ = etcdserverpb::Lease::NewStub(channel);
  maintenance_stub_ = etcdserverpb::Maintenance::NewStub(channel);
  cluster_stub_ = etcdserverpb::Cluster::NewStub(channel);
  NIMB_LOG(LogTopic::general, kLogInfo, "Created channel to {}", uri);
  // Comes last, so the flag is cleared only after the token and all five stubs are in place.
  SetChanProblem(false);
  return true;
}

// Gives the exclusive end of the range of keys that start with `key`, by raising the last byte
// that can be raised: "ab" gives "ac", and "a" followed by 0xFF gives "b". For an empty key or one
// made only of 0xFF bytes there is no such end, and a single zero byte is returned, which etcd
// reads as the end of the key space.
std::string Client::PrefixRangeEnd(const std::string& key) {
  std::string end = key;
  while (!end.empty()) {
    // char may be signed, in which case the byte 0xFF would compare as -1, pass the test below and
    // wrap to 0.
    const auto last = static_cast<unsigned char>(end.back());
    if (last < 0xFF) {
      end.back() = static_cast<char>(last + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');
}

}  // namespace etcd
