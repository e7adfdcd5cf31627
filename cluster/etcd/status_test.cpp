/*
 * Runs one table of statuses through both conversions, so that the text form and the system result
 * of a code are checked side by side.
 */
#include "cluster/etcd/status.h"

#include <gtest/gtest.h>

namespace etcd {
namespace {

TEST(StatusTest, TextAndConversionToSystemResult) {
  struct Case {
    Status status;
    const char* text;
    NimbErr err;
  };
  // The first four rows have a system result of their own; the last four all fall to
  // InternalError. The default status shows that an empty message still leaves the comma in
  // "(0,)".
  const Case cases[] = {
      {Status(), "(0,)", NimbErr::OK},
      {Status(-3, Status::kMsgMgmtNotMaster), "(-3,MGMT not master)", NimbErr::MgrNotMaster},
      {Status(100, Status::kMsgKeyNotFound), "(100,Key not found)", NimbErr::DontExist},
      {Status(-99, Status::kMsgFatalErr), "(-99,Unrecoverable fatal error)", NimbErr::FatalError},
      {Status(105, Status::kMsgKeyAlreadyExists), "(105,Key already exists)",
       NimbErr::InternalError},
      {Status(-2, Status::kMsgNetErr), "(-2,Fake network error)", NimbErr::InternalError},
      {Status(14, "connection refused"), "(14,connection refused)", NimbErr::InternalError},
      {Status(5, Status::kMsgLeaseExpired), "(5,Lease expired)", NimbErr::InternalError},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.status.ToStr(), c.text);
    EXPECT_EQ(ToNimbErr(c.status), c.err) << c.text;
  }
  // These two texts appear in no row above, so they are checked directly.
  EXPECT_EQ(Status::kMsgInternalErr, "Internal error");
  EXPECT_EQ(Status::kMsgChannelHasProblem, "Channel has problem");
}

}  // namespace
}  // namespace etcd
