// LinkRecordsFake: the bucket-link records of the management service, for
// the bucket-link tests. Attached to a MgmtFake, it answers every link
// request (BucketLinkOpMsg, 2183) that the peer has no script for from the
// records it keeps, so that a create, an update, a read and a delete can be
// followed end to end:
//   CreateLink   keeps the record under the next id (1, 2, ...) and answers
//                that id;
//   DeleteLink   marks the record Deleted;
//   StatLink     answers the record; History also the run histories that
//                UpdateLink.History requests brought for it;
//   ListLinks    answers every record, Deleted ones included;
//   UpdateLink, SubscribeLink, UnSubscribeLink merge the request's record
//                into the kept one (BucketLink::Update);
//   CleanLink    answers success.
// A request about an id that is not kept gets ENOENT (2); an operation
// without a meaning here gets EINVAL (22); Refuse() names requests to
// answer with an error instead. Actions scripted on the peer for
// type 2183 (Reply(), a close, ...) go first, so a test injects failures.
//
// The fake is used from the test's thread and the peer's connection
// threads; its records are guarded by its own mutex. It must be destroyed
// before its MgmtFake and after the last request.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "s3link/bucket_link.h"
#include "s3link/msgs/bucket_link_op_msg.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"
#include "testing/mgmt_fake.h"

class LinkRecordsFake {
 public:
  // A received link request, decoded.
  struct Request {
    uint16_t features = 0;
    s3link::BucketLinkOp op;
    s3link::BucketLink link;
    bool history_option = false;
  };

  explicit LinkRecordsFake(MgmtFake& mgmt) : peer_(mgmt.peer()) {
    peer_.SetResponder(s3link::BucketLinkOpMsg::kType,
                       [this](WirePeer::Received const& m) { return Serve(m); });
  }
  ~LinkRecordsFake() { peer_.SetResponder(s3link::BucketLinkOpMsg::kType, nullptr); }
  LinkRecordsFake(LinkRecordsFake const&) = delete;
  LinkRecordsFake& operator=(LinkRecordsFake const&) = delete;

  // An answer with this errno and nothing else, for the peer's scripts.
  static WirePeer::Action Reply(uint32_t errno_value) {
    s3link::BucketLinkOpRespMsg resp;
    resp.result = errno_value;
    return WirePeer::Action::Reply(resp);
  }

  // Keeps `link` under its id, replacing a record kept there.
  void Put(s3link::BucketLink const& link) {
    std::lock_guard<std::mutex> lock(mutex_);
    links_[link.id] = link;
    if (link.id >= next_id_) next_id_ = link.id + 1;
  }
  // Changes the kept record `id` in place with `change`, between two
  // requests, as another node's change of it would.
  void Edit(uint32_t id, std::function<void(s3link::BucketLink&)> const& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(links_.at(id));
  }
  std::map<uint32_t, s3link::BucketLink> links() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return links_;
  }

  // Answers each later request for which `refused` returns true with
  // `errno_value`, keeping nothing of it; nullptr takes every request again.
  void Refuse(std::function<bool(Request const&)> refused, uint32_t errno_value) {
    std::lock_guard<std::mutex> lock(mutex_);
    refused_ = std::move(refused);
    refused_errno_ = errno_value;
  }

  // The link requests received so far, in arrival order (those that did
  // not decode are left out).
  std::vector<Request> Requests() const {
    std::vector<Request> out;
    for (auto const& m : peer_.Messages()) {
      if (m.type != s3link::BucketLinkOpMsg::kType) continue;
      Request r;
      if (Decode(m, r)) out.push_back(std::move(r));
    }
    return out;
  }

 private:
  static constexpr size_t kHeaderSize = 40;
  static constexpr uint32_t kENOENT = 2;
  static constexpr uint32_t kEINVAL = 22;

  static bool Decode(WirePeer::Received const& m, Request& r) {
    if (m.frame.size() < kHeaderSize) return false;
    s3link::BucketLinkOpMsg msg;
    std::memcpy(&r.features, m.frame.data() + 4, sizeof(r.features));
    msg.msgFeatureFlags = r.features;
    if (!msg.DecodePayload(m.frame.data() + kHeaderSize, m.frame.size() - kHeaderSize)) {
      return false;
    }
    r.op = msg.op;
    r.link = msg.link;
    r.history_option = msg.history_option;
    return true;
  }

  WirePeer::Action Serve(WirePeer::Received const& m) {
    Request req;
    if (!Decode(m, req)) return WirePeer::Action::Close();
    s3link::BucketLinkOpRespMsg resp;
    std::lock_guard<std::mutex> lock(mutex_);
    if (refused_ && refused_(req)) return Reply(refused_errno_);
    using Op = s3link::BucketLinkOp;
    if (req.op.op == Op::CreateLink) {
      const uint32_t id = next_id_++;
      s3link::BucketLink& kept = links_[id];
      kept = req.link;
      kept.id = id;
      resp.link_id = id;
      return WirePeer::Action::Reply(resp);
    }
    if (req.op.op == Op::ListLinks) {
      resp.links = links_;
      return WirePeer::Action::Reply(resp);
    }
    auto it = links_.find(req.link.id);
    if (it == links_.end()) return Reply(kENOENT);
    s3link::BucketLink& kept = it->second;
    switch (req.op.op) {
      case Op::DeleteLink:
        kept.state.code = s3link::BucketLinkState::Deleted;
        break;
      case Op::StatLink:
        resp.links[kept.id] = kept;
        break;
      case Op::History:
        resp.links[kept.id] = kept;
        resp.histories = histories_[kept.id];
        break;
      case Op::UpdateLink:
        if (req.op.sub == Op::HistoryUpdate) histories_[kept.id].push_back(req.link.history);
        kept.Update(req.link, req.op);
        break;
      case Op::SubscribeLink:
      case Op::UnSubscribeLink:
        kept.Update(req.link, req.op);
        break;
      case Op::CleanLink:
        break;
      default:
        return Reply(kEINVAL);
    }
    return WirePeer::Action::Reply(resp);
  }

  WirePeer& peer_;
  mutable std::mutex mutex_;
  std::map<uint32_t, s3link::BucketLink> links_;
  std::map<uint32_t, std::list<s3link::LinkHistory>> histories_;
  uint32_t next_id_ = 1;
  std::function<bool(Request const&)> refused_;
  uint32_t refused_errno_ = 0;
};
