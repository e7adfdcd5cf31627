// NetMessageFactory: the status tool's message factory, created and owned by
// the application and fetched through its net_msg_factory(). It builds the
// answers the tool expects, the Ack and Dump datagrams and the control
// answer; every other type gives the invalid message.
#pragma once

#include "msgs/abstract_net_message_factory.h"

class NetMessageFactory : public AbstractNetMessageFactory {
 public:
  NetMessage* ConstructFromMsgType(unsigned short type) override;
};
