// LinkMsgFactory: the message factory of a process that runs the cluster
// state, the file-system client and the bucket link. Besides what the status
// tool's factory builds, it builds every answer those layers wait for from
// the management, metadata and storage services (node, pool, OSD and
// mirror-group queries, the metadata operations, the bucket-link operations).
// Requests are not built: such a process sends them and serves none.
// Stateless, like every factory; the application creates and owns it and
// hands it out through net_msg_factory().
#pragma once

#include "msgs/net_message_factory.h"

namespace s3link {

class LinkMsgFactory : public NetMessageFactory {
 public:
  // The answer class for `type`; any other type as NetMessageFactory builds it.
  NetMessage* ConstructFromMsgType(unsigned short type) override;
};

}  // namespace s3link
