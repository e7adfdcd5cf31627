// TestMsgFactory: a factory for tests and the fuzz driver that builds every
// message class of this folder, requests and channel messages included, so
// that each class's receive checks and decoder can be exercised. The status
// tool's own factory (NetMessageFactory) builds only what it receives.
#pragma once

#include "msgs/abstract_net_message_factory.h"
#include "msgs/ack_msg_ex.h"
#include "msgs/authenticate_channel_msg.h"
#include "msgs/create_groups_snapshot_resp_msg.h"
#include "msgs/dummy_msg.h"
#include "msgs/generic_resp_msg.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/peer_info_msg.h"
#include "msgs/query_work_time_msg.h"
#include "msgs/query_work_time_resp_msg.h"
#include "msgs/set_channel_direct_msg.h"
#include "msgs/set_mirror_group_resp_msg.h"
#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"

class TestMsgFactory : public AbstractNetMessageFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override {
    switch (type) {
      case GetNodeInfoMsg::kType:
        return new GetNodeInfoMsg();
      case StatStoragePathMsg::kType:
        return new StatStoragePathMsg();
      case QueryWorkTimeMsg::kType:
        return new QueryWorkTimeMsg();
      case AuthenticateChannelMsg::kType:
        return new AuthenticateChannelMsg();
      case SetChannelDirectMsg::kType:
        return new SetChannelDirectMsg();
      case PeerInfoMsg::kType:
        return new PeerInfoMsg();
      case SetMirrorGroupRespMsg::kType:
        return new SetMirrorGroupRespMsg();
      case CreateGroupsSnapshotRespMsg::kType:
        return new CreateGroupsSnapshotRespMsg();
      case LocateOwnerMDSRespMsg::kType:
        return new LocateOwnerMDSRespMsg();
      default:
        return tool_factory_.ConstructFromMsgType(type);
    }
  }

 private:
  NetMessageFactory tool_factory_;
};
