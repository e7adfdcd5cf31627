#include "testing/mds_fake.h"

#include <utility>

#include "msgs/locate_owner_mds_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"

namespace {

constexpr size_t kHeaderSize = 40;

}  // namespace

MdsFake::MdsFake(std::vector<std::string> addrs) : peer_(std::move(addrs)) {}

WirePeer::Action MdsFake::LocateReply(LocateAnswer const& answer) {
  LocateOwnerMDSRespMsg resp(answer.result);
  resp.entry = EntryInfoWithDepth(answer.entry, answer.depth);
  return WirePeer::Action::Reply(resp);
}

void MdsFake::AnswerLocate(std::string const& addr, std::vector<LocateAnswer> const& answers) {
  std::vector<WirePeer::Action> actions;
  actions.reserve(answers.size());
  for (auto const& a : answers) actions.push_back(LocateReply(a));
  peer_.ScriptOn(addr, LocateOwnerMDSMsg::kType, std::move(actions));
}

std::vector<MdsFake::LocateRequest> MdsFake::LocateRequests() const {
  std::vector<LocateRequest> out;
  for (auto const& m : peer_.Messages()) {
    if (m.type != LocateOwnerMDSMsg::kType || m.frame.size() < kHeaderSize) continue;
    LocateOwnerMDSMsg req;
    if (!req.DecodePayload(m.frame.data() + kHeaderSize, m.frame.size() - kHeaderSize)) continue;
    LocateRequest r;
    r.addr = m.local_addr;
    r.search_depth = req.search_depth;
    r.curr_depth = req.curr_depth;
    r.entry = req.own_entry_info;
    r.path = req.own_path.str();
    out.push_back(std::move(r));
  }
  return out;
}
