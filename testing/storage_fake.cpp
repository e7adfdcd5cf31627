#include "testing/storage_fake.h"

#include <cstring>
#include <utility>

#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"

namespace {

constexpr size_t kHeaderSize = 40;
constexpr size_t kFeatureFlagsAt = 4;

}  // namespace

StorageFake::StorageFake(std::vector<std::string> addrs) : peer_(std::move(addrs)) {}

WirePeer::Action StorageFake::PathStatReply(PathStat const& answer) {
  StatStoragePathRespMsg resp;
  resp.result = static_cast<uint32_t>(answer.result);
  resp.value1 = answer.total_space;
  resp.value2 = answer.free_space;
  resp.value3 = answer.total_inodes;
  resp.value4 = answer.free_inodes;
  return WirePeer::Action::Reply(resp);
}

void StorageFake::AnswerPathStats(std::vector<PathStat> const& answers) {
  std::vector<WirePeer::Action> actions;
  for (auto const& a : answers) actions.push_back(PathStatReply(a));
  peer_.Script(StatStoragePathMsg::kType, std::move(actions));
}

std::vector<StorageFake::PathStatRequest> StorageFake::PathStatRequests() const {
  std::vector<PathStatRequest> out;
  for (auto const& m : peer_.Messages()) {
    if (m.type != StatStoragePathMsg::kType || m.frame.size() < kHeaderSize + 2) continue;
    PathStatRequest r;
    r.addr = m.local_addr;
    std::memcpy(&r.feature_flags, m.frame.data() + kFeatureFlagsAt, 2);
    std::memcpy(&r.osd_id, m.frame.data() + kHeaderSize, 2);
    out.push_back(std::move(r));
  }
  return out;
}
