// etcd::Status: the result of every operation of the etcd client: a code and
// a message. Codes 0 to 16 are gRPC status codes passed through; the client
// adds its own (5 lease expired, 100 key not found, 105 key already exists,
// -2 no usable channel, -3 not the master management service). ToNimbErr is
// the one rule by which callers turn a status into a system result.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/nimb_err.h"

namespace etcd {

struct Status {
  static const std::string kMsgFatalErr;           // "Unrecoverable fatal error"
  static const std::string kMsgMgmtNotMaster;      // "MGMT not master"
  static const std::string kMsgNetErr;             // "Fake network error"
  static const std::string kMsgInternalErr;        // "Internal error"
  static const std::string kMsgKeyNotFound;        // "Key not found"
  static const std::string kMsgKeyAlreadyExists;   // "Key already exists"
  static const std::string kMsgChannelHasProblem;  // "Channel has problem"
  static const std::string kMsgLeaseExpired;       // "Lease expired"

  // Codes of the client's own results.
  static constexpr int32_t kNetErr = -2;
  static constexpr int32_t kMgmtNotMaster = -3;
  static constexpr int32_t kFatalErr = -99;
  static constexpr int32_t kLeaseExpired = 5;
  static constexpr int32_t kKeyNotFound = 100;
  static constexpr int32_t kKeyAlreadyExists = 105;

  Status() = default;
  Status(int32_t code, std::string message) : code(code), message(std::move(message)) {}

  bool ok() const { return code == 0; }
  // "(<code>,<message>)"
  std::string ToStr() const;

  int32_t code = 0;
  std::string message;
};

// 0 OK, -3 MgrNotMaster, 100 DontExist, -99 FatalError, any other code
// InternalError.
NimbErr ToNimbErr(const Status& status);

}  // namespace etcd
