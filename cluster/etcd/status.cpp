/*
 * Holds the message texts of the client's own results and the two conversions of a status, to text
 * for logs and to a system result.
 */
#include "cluster/etcd/status.h"

#include <fmt/format.h>

namespace etcd {

const std::string Status::kMsgFatalErr = "Unrecoverable fatal error";
const std::string Status::kMsgMgmtNotMaster = "MGMT not master";
const std::string Status::kMsgNetErr = "Fake network error";
const std::string Status::kMsgInternalErr = "Internal error";
const std::string Status::kMsgKeyNotFound = "Key not found";
const std::string Status::kMsgKeyAlreadyExists = "Key already exists";
const std::string Status::kMsgChannelHasProblem = "Channel has problem";
const std::string Status::kMsgLeaseExpired = "Lease expired";

std::string Status::ToStr() const { return fmt::format("({},{})", code, message); }

// Only the code decides; the message is dropped, so a caller that needs it must log it first.
NimbErr ToNimbErr(const Status& status) {
  switch (status.code) {
    case 0:
      return NimbErr::OK;
    case Status::kMgmtNotMaster:
      return NimbErr::MgrNotMaster;
    case Status::kKeyNotFound:
      return NimbErr::DontExist;
    case Status::kFatalErr:
      return NimbErr::FatalError;
    // Takes in gRPC codes such as 14 as well as the client's own -2, 5 and 105, which callers can
    // tell apart only by the status itself.
    default:
      return NimbErr::InternalError;
  }
}

}  // namespace etcd
