// etcd::Client: key-value, lease and watch calls and the retry loop.
#include <time.h>

#include <cerrno>
#include <cstdio>

#include "cluster/etcd/client.h"
#include "foundation/logger.h"

namespace etcd {

namespace {

// Sleeps one whole second; a sleep cut short by a signal goes on for the
// rest of the second.
void SleepOneSecond() {
  timespec left{1, 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// etcd's answers that a later attempt can pass, under codes that otherwise
// refuse the request for good. INVALID_ARGUMENT: the call carried no token,
// or a token from before a change of etcd's users or roles; a rebuild of
// the channel authenticates again and mends them. RESOURCE_EXHAUSTED: etcd
// is overloaded for a while (its applying lags too far behind its commits).
bool IsPassingFault(const Status& status) {
  struct Fault {
    int32_t code;
    const char* message;
  };
  static constexpr Fault kFaults[] = {
      {3, "etcdserver: user name is empty"},
      {3, "etcdserver: revision of auth store is old"},
      {8, "etcdserver: too many requests"},
  };
  for (const Fault& fault : kFaults) {
    if (status.code == fault.code && status.message == fault.message) return true;
  }
  return false;
}

// Whether a failed attempt is repeated and a failed pass marks the channel
// broken. etcd's refusal of one request for what it asks is not: a value
// over the request size limit (INVALID_ARGUMENT "etcdserver: request is too
// large", or RESOURCE_EXHAUSTED from gRPC's message size check), a database
// over its space quota (RESOURCE_EXHAUSTED "etcdserver: mvcc: database
// space exceeded"), an invalid request. The same request is refused again
// on any channel, so it is returned at once and the channel stays good.
bool IsRetried(const Status& status) {
  switch (status.code) {
    case 3:  // INVALID_ARGUMENT
    case 8:  // RESOURCE_EXHAUSTED
      return IsPassingFault(status);
    case 1:   // CANCELLED
    case 2:   // UNKNOWN
    case 4:   // DEADLINE_EXCEEDED
    case 10:  // ABORTED
    case 11:  // OUT_OF_RANGE
    case 12:  // UNIMPLEMENTED
    case 13:  // INTERNAL
    case 14:  // UNAVAILABLE
    case 15:  // DATA_LOSS
    case 16:  // UNAUTHENTICATED
    case Status::kNetErr:
      return true;
    default:
      return false;
  }
}

// A prefix of the empty key has no last byte to increase; such a request is
// refused before it reaches etcd.
const Status kEmptyPrefix(3, "Empty key prefix");

grpc::Status NoChannel() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE, Status::kMsgChannelHasProblem);
}

void PrintLine(const char* name, const std::string& text) {
  fmt::print(stdout, "\t{}{}\n", name, text);
  fflush(stdout);
}

}  // namespace

Status Client::DoWithRetry(const std::function<grpc::Status()>& call, int32_t line,
                           const std::string& key, bool in_main) {
  for (;;) {
    while (chan_has_problem_.load()) {
      if (in_main) {
        if (!Init()) return Status(Status::kNetErr, Status::kMsgNetErr);
        break;
      }
      if (!LocalIsMaster()) return Status(Status::kMgmtNotMaster, Status::kMsgMgmtNotMaster);
      NIMB_LOG(LogTopic::general, kLogInfo,
               "API call sleep and wait for chan refresh line={} key={}", line, key);
      SleepOneSecond();
    }

    Status last;
    for (int32_t attempt = 1; attempt <= max_retry_ - 1; ++attempt) {
      ReaderLock lock(mutex_);
      const grpc::Status result = call();
      last = Status(result.error_code(), result.error_message());
      if (!IsRetried(last)) return last;
      const std::string leader = cluster_.leader >= 0 ? cluster_.targets[cluster_.leader] : "";
      NIMB_LOG(LogTopic::etcd, kLogWarn,
               "Got rpc err=({}, {}) leader={} in_main={} line={} key={} retry={} max_retry={}",
               last.code, last.message, leader, in_main ? "true" : "false", line, key, attempt,
               max_retry_);
      if (!in_main && !LocalIsMaster()) {
        return Status(Status::kMgmtNotMaster, Status::kMsgMgmtNotMaster);
      }
    }

    {
      WriterLock lock(mutex_);
      SetChanProblem(true);
    }
    if (in_main) return last;
  }
}

Status Client::Get(etcdserverpb::RangeResponse& response, const std::string& key, bool prefix,
                   bool in_main) {
  if (prefix && key.empty()) return kEmptyPrefix;
  etcdserverpb::RangeRequest request;
  request.set_key(key);
  if (prefix) {
    request.set_range_end(PrefixRangeEnd(key));
    request.set_sort_order(etcdserverpb::RangeRequest::ASCEND);
    request.set_sort_target(etcdserverpb::RangeRequest::KEY);
  }
  return DoWithRetry(
      [&]() {
        if (!kv_stub_) return NoChannel();
        grpc::ClientContext context;
        SetDeadline(context, true);
        response.Clear();
        return kv_stub_->Range(&context, request, &response);
      },
      __LINE__, key, in_main);
}

std::pair<Status, std::vector<char>> Client::Get(const std::string& key, bool in_main) {
  etcdserverpb::RangeResponse response;
  Status status = Get(response, key, false, in_main);
  if (!status.ok()) return {status, {}};
  if (response.kvs_size() == 0) {
    return {Status(Status::kKeyNotFound, Status::kMsgKeyNotFound), {}};
  }
  const std::string& value = response.kvs(0).value();
  return {status, std::vector<char>(value.begin(), value.end())};
}

std::pair<Status, std::map<std::string, std::vector<char>>> Client::List(const std::string& key,
                                                                         bool in_main) {
  etcdserverpb::RangeResponse response;
  Status status = Get(response, key, true, in_main);
  if (!status.ok()) return {status, {}};
  if (response.kvs_size() == 0) {
    return {Status(Status::kKeyNotFound, Status::kMsgKeyNotFound), {}};
  }
  std::map<std::string, std::vector<char>> values;
  for (const mvccpb::KeyValue& kv : response.kvs()) {
    values[kv.key()] = std::vector<char>(kv.value().begin(), kv.value().end());
  }
  return {status, std::move(values)};
}

Status Client::Txn(etcdserverpb::TxnRequest& request, int32_t line, const std::string& key,
                   bool in_main, const Status& refused, const char* function,
                   const char* refused_log) {
  etcdserverpb::TxnResponse response;
  Status status = DoWithRetry(
      [&]() {
        if (!kv_stub_) return NoChannel();
        grpc::ClientContext context;
        SetDeadline(context, true);
        response.Clear();
        return kv_stub_->Txn(&context, request, &response);
      },
      line, key, in_main);
  if (!status.ok()) return status;
  if (!response.succeeded()) {
    if (refused_log != nullptr) {
      NIMB_LOG_AS(LogTopic::general, kLogInfo, function, fmt::runtime(refused_log), key);
    }
    return refused;
  }
  return status;
}

namespace {

void AddMasterGuard(etcdserverpb::TxnRequest& request, const std::string& master_key,
                    const std::string& master_value) {
  etcdserverpb::Compare* compare = request.add_compare();
  compare->set_key(master_key);
  compare->set_target(etcdserverpb::Compare::VALUE);
  compare->set_result(etcdserverpb::Compare::EQUAL);
  compare->set_value(master_value);
}

void AddPut(etcdserverpb::TxnRequest& request, const std::string& key, const std::string& value,
            int64_t lease, bool prev_kv) {
  etcdserverpb::PutRequest* put = request.add_success()->mutable_request_put();
  put->set_key(key);
  put->set_value(value);
  put->set_lease(lease);
  if (prev_kv) put->set_prev_kv(true);
}

void AddDelete(etcdserverpb::TxnRequest& request, const std::string& key, bool prefix) {
  etcdserverpb::DeleteRangeRequest* del = request.add_success()->mutable_request_delete_range();
  del->set_key(key);
  if (prefix) del->set_range_end(Client::PrefixRangeEnd(key));
}

const Status kNotMaster(Status::kMgmtNotMaster, Status::kMsgMgmtNotMaster);

}  // namespace

Status Client::Set(const std::string& key, const std::string& value, int64_t lease) {
  etcdserverpb::TxnRequest request;
  AddMasterGuard(request, master_key_, master_value_);
  AddPut(request, key, value, lease, false);
  return Txn(request, __LINE__, key, false, kNotMaster, "Set", "Compare failed key={}");
}

Status Client::SimpleSet(const std::string& key, const std::string& value, int64_t lease,
                         bool in_main) {
  etcdserverpb::TxnRequest request;
  AddPut(request, key, value, lease, false);
  return Txn(request, __LINE__, key, in_main, kNotMaster, "SimpleSet", "Set failed key={}");
}

Status Client::Add(const std::string& key, const std::string& value, int64_t lease, bool in_main) {
  etcdserverpb::TxnRequest request;
  etcdserverpb::Compare* compare = request.add_compare();
  compare->set_key(key);
  compare->set_target(etcdserverpb::Compare::VERSION);
  compare->set_result(etcdserverpb::Compare::EQUAL);
  compare->set_version(0);
  AddPut(request, key, value, lease, true);
  return Txn(request, __LINE__, key, in_main,
             Status(Status::kKeyAlreadyExists, Status::kMsgKeyAlreadyExists), "Add", nullptr);
}

Status Client::Remove(const std::string& key, bool prefix, bool in_main) {
  if (prefix && key.empty()) return kEmptyPrefix;
  etcdserverpb::TxnRequest request;
  AddMasterGuard(request, master_key_, master_value_);
  AddDelete(request, key, prefix);
  return Txn(request, __LINE__, key, in_main, kNotMaster, "Remove", "Compare failed key={}");
}

Status Client::SimpleRemove(const std::string& key, bool prefix, bool in_main) {
  if (prefix && key.empty()) return kEmptyPrefix;
  etcdserverpb::TxnRequest request;
  AddDelete(request, key, prefix);
  return Txn(request, __LINE__, key, in_main, kNotMaster, "SimpleRemove", "Compare failed key={}");
}

Status Client::LeaseGrant(int32_t ttl, int64_t lease_id) {
  etcdserverpb::LeaseGrantRequest request;
  request.set_ttl(ttl);
  if (lease_id != 0) request.set_id(lease_id);
  etcdserverpb::LeaseGrantResponse response;
  // The lock first: Init writes the token under the exclusive lock.
  ReaderLock lock(mutex_);
  grpc::ClientContext context;
  SetDeadline(context, true);
  if (!lease_stub_) return Status(Status::kNetErr, Status::kMsgChannelHasProblem);
  const grpc::Status status = lease_stub_->LeaseGrant(&context, request, &response);
  return Status(status.error_code(), status.error_message());
}

Status Client::LeaseKeepAlive(int64_t lease_id) {
  if (chan_has_problem_.load()) {
    NIMB_LOG(LogTopic::general, kLogInfo, "Ignore lease keepalive as channel has problem");
    return Status(Status::kNetErr, Status::kMsgChannelHasProblem);
  }
  etcdserverpb::LeaseKeepAliveRequest request;
  request.set_id(lease_id);
  ReaderLock lock(mutex_);
  grpc::ClientContext context;
  SetDeadline(context, true);
  if (!lease_stub_) return Status(Status::kNetErr, Status::kMsgChannelHasProblem);
  auto stream = lease_stub_->LeaseKeepAlive(&context);
  if (!stream->Write(request)) {
    context.TryCancel();
    stream->Finish();
    return Status(Status::kNetErr, Status::kMsgNetErr);
  }
  stream->WritesDone();
  etcdserverpb::LeaseKeepAliveResponse response;
  stream->Read(&response);
  const grpc::Status status = stream->Finish();
  if (status.ok() && response.ttl() == 0) {
    return Status(Status::kLeaseExpired, Status::kMsgLeaseExpired);
  }
  return Status(status.error_code(), status.error_message());
}

void Client::Watch(const std::string& key, int32_t start_revision, bool prefix) {
  if (prefix && key.empty()) return;
  etcdserverpb::WatchRequest request;
  etcdserverpb::WatchCreateRequest* create = request.mutable_create_request();
  create->set_key(key);
  if (prefix) create->set_range_end(PrefixRangeEnd(key));
  create->set_start_revision(start_revision);
  create->set_prev_kv(true);

  // The stream has no deadline, so no lock of the client is held while it
  // lives: only while it is opened on the current stub, and while it is
  // dropped. The call keeps its channel alive after an Init has replaced
  // the stubs, and may then hold the channel's last reference; it is
  // dropped under the shared lock, in order with the exclusive lock under
  // which Init dropped the stubs. (gRPC's reference counts order it too,
  // but inside gRPC, out of ThreadSanitizer's sight.) Its metadata goes out
  // with the first write, so that opening it does not wait on etcd.
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_initial_metadata_corked(true);
  std::unique_ptr<grpc::ClientReaderWriter<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>>
      stream;
  {
    ReaderLock lock(mutex_);
    if (!watch_stub_) return;
    stream = watch_stub_->Watch(context.get());
  }
  if (stream->Write(request)) {
    etcdserverpb::WatchResponse response;
    while (stream->Read(&response)) {
      const std::string count = std::to_string(response.events_size());
      for (const mvccpb::Event& event : response.events()) {
        PrintLine("key: ", key);
        PrintLine("e.key: ", event.kv().key());
        PrintLine("events_size: ", count);
      }
    }
  }
  // The stream ended (or took no request); its final status is not looked
  // at. A cancelled call finishes at once.
  ReaderLock lock(mutex_);
  context->TryCancel();
  stream->Finish();
  stream.reset();
  context.reset();
}

}  // namespace etcd
