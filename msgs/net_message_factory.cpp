/*
 * Turns a received type number into a fresh default-constructed message, ready for its
 * DecodePayload. The factory keeps no pointer to what it allocates.
 */
#include "msgs/net_message_factory.h"

#include "msgs/ack_msg_ex.h"
#include "msgs/dummy_msg.h"
#include "msgs/generic_resp_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/query_work_time_resp_msg.h"
#include "msgs/simple_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"

NetMessage* NetMessageFactory::ConstructFromMsgType(unsigned short type) {
  switch (type) {
    case QueryWorkTimeRespMsg::kType:
      return new QueryWorkTimeRespMsg();
    case StatStoragePathRespMsg::kType:
      return new StatStoragePathRespMsg();
    case AckMsg::kType:
      return new AckMsgEx();
    case DummyMsg::kType:
      return new DummyMsg();
    case GenericRespMsg::kType:
      return new GenericRespMsg();
    case GetNodeInfoRespMsg::kType:
      return new GetNodeInfoRespMsg();
    default:
      // Unknown numbers yield type 0 rather than null, and SimpleMsg decodes any payload
      // successfully, so success alone doesn't show that the type was known.
      return new SimpleMsg(0);
  }
}
