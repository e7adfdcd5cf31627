// The answers that carry groups of two members as three u16 lists paired by
// position (group ids, first members, second members):
//   GetMirrorGroupsRespMsg (1048)    the mirror groups (id, master, slave)
//   GetGroupsSnapshotRespMsg (1112)  the mirror groups' switch-over snapshot
//   GetStandbyGroupsRespMsg (1080)   the standby groups (id, two members)
// Payload: the three lists in that order.
#pragma once

#include <cstdint>
#include <list>

#include "msgs/int_list_codec.h"
#include "msgs/net_message_enc_dec.h"

class GroupListsRespMsg : public NetMessageEncDec<GroupListsRespMsg> {
 public:
  explicit GroupListsRespMsg(uint16_t type) : NetMessageEncDec(type) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.group_ids % m.masters % m.slaves;
  }

  std::list<uint16_t> group_ids;
  std::list<uint16_t> masters;  // first members
  std::list<uint16_t> slaves;   // second members
};

class GetMirrorGroupsRespMsg : public GroupListsRespMsg {
 public:
  static constexpr uint16_t kType = 1048;
  GetMirrorGroupsRespMsg() : GroupListsRespMsg(kType) {}
};

class GetGroupsSnapshotRespMsg : public GroupListsRespMsg {
 public:
  static constexpr uint16_t kType = 1112;
  GetGroupsSnapshotRespMsg() : GroupListsRespMsg(kType) {}
};

class GetStandbyGroupsRespMsg : public GroupListsRespMsg {
 public:
  static constexpr uint16_t kType = 1080;
  GetStandbyGroupsRespMsg() : GroupListsRespMsg(kType) {}
};
