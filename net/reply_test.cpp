#include "net/reply.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "msgs/dummy_msg.h"
#include "msgs/generic_resp_msg.h"
#include "msgs/get_node_info_resp_msg.h"
#include "msgs/net_message_factory.h"

namespace {

// A message that points into its reply's buffer and reads it when it is
// deleted: deleting it after the buffer is freed is a use after free, which
// the sanitizer build reports. It notes the byte it read in `seen`.
class ViewMsg : public DummyMsg {
 public:
  ViewMsg(char const* view, std::string* seen) : view_(view), seen_(seen) {}
  ~ViewMsg() override { seen_->push_back(*view_); }

 private:
  char const* view_;
  std::string* seen_;
};

// A malloc'ed buffer whose first byte is `mark`.
char* Buffer(char mark) {
  char* buf = static_cast<char*>(malloc(16));
  buf[0] = mark;
  return buf;
}

Reply ViewReply(char mark, std::string* seen) {
  char* buf = Buffer(mark);
  return Reply(buf, new ViewMsg(buf, seen));
}

TEST(Reply, ReleasesTheMessageBeforeTheBuffer) {
  std::string seen;
  {
    Reply reply = ViewReply('a', &seen);
    EXPECT_NE(reply.buf(), nullptr);
    EXPECT_NE(reply.As<DummyMsg>(), nullptr);
    EXPECT_EQ(reply.As<GenericRespMsg>(), nullptr);
  }
  EXPECT_EQ(seen, "a");

  Reply reset = ViewReply('b', &seen);
  reset.Reset();
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(reset.msg(), nullptr);
  EXPECT_EQ(reset.buf(), nullptr);
  reset.Reset();  // an empty reply releases nothing
  EXPECT_EQ(seen, "ab");
}

TEST(Reply, MovesCarryOwnershipAndAssignmentReleasesTheOldReply) {
  std::string seen;
  Reply first = ViewReply('a', &seen);
  NetMessage* msg = first.msg();
  Reply second(std::move(first));
  EXPECT_EQ(first.msg(), nullptr);
  EXPECT_EQ(first.buf(), nullptr);
  EXPECT_EQ(second.msg(), msg);

  second = ViewReply('b', &seen);
  EXPECT_EQ(seen, "a");
  Reply empty;
  second = std::move(empty);
  EXPECT_EQ(seen, "ab");
  EXPECT_EQ(second.msg(), nullptr);

  Reply self = ViewReply('c', &seen);
  Reply& alias = self;
  self = std::move(alias);
  EXPECT_NE(self.msg(), nullptr);
  EXPECT_EQ(seen, "ab");
}

TEST(Reply, DecodeBuildsTheMessageFromTheHeldBuffer) {
  GetNodeInfoRespMsg sent;
  sent.nodeNumID = 42;
  sent.firstText = "peer";
  const uint32_t len = sent.EncodeMessage(nullptr, 0).second;
  char* buf = static_cast<char*>(malloc(len));
  sent.EncodeMessage(buf, len);

  NetMessageFactory factory;
  Reply reply(buf, nullptr);
  NetMessage* msg = reply.Decode(factory, len);
  ASSERT_EQ(msg, reply.msg());
  auto* resp = reply.As<GetNodeInfoRespMsg>();
  ASSERT_NE(resp, nullptr);
  EXPECT_EQ(resp->nodeNumID, 42u);
  EXPECT_EQ(resp->firstText, "peer");
  EXPECT_EQ(reply.buf(), buf);
}

TEST(Reply, ReleaseHandsThePartsOut) {
  struct Case {
    bool want_buf;
    bool want_msg;
  };
  for (Case c : std::vector<Case>{{true, true}, {true, false}, {false, false}}) {
    SCOPED_TRACE(std::to_string(c.want_buf) + std::to_string(c.want_msg));
    std::string seen;
    Reply reply = ViewReply('x', &seen);
    char* const held_buf = reply.buf();
    char* buf = nullptr;
    NetMessage* msg = nullptr;
    reply.Release(c.want_buf ? &buf : nullptr, c.want_msg ? &msg : nullptr);
    EXPECT_EQ(reply.msg(), nullptr);
    EXPECT_EQ(reply.buf(), nullptr);
    EXPECT_EQ(buf, c.want_buf ? held_buf : nullptr);
    // A message that was not handed out is gone; one that was is the
    // caller's, to be deleted before its buffer (a Reply again here).
    EXPECT_EQ(seen, c.want_msg ? "" : "x");
    EXPECT_EQ(msg != nullptr, c.want_msg);
    Reply taken_back(buf, msg);
  }
}

}  // namespace
