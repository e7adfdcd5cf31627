/*
 * Checks that an Ack datagram, encoded, rebuilt by the tool's message factory and processed, moves
 * its id from the waiting to the received map registered in the store. The path to the store runs
 * through the global Program::app, so each test depends on the fixture having set it.
 */
#include "msgs/ack_msg_ex.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/acknowledgment_store.h"
#include "foundation/program.h"
#include "msgs/net_message_factory.h"
#include "msgs/wire_test_util.h"
#include "net/resp_ctx.h"
#include "testing/test_app.h"

namespace {

using namespace wiretest;

class AckMsgExTest : public ::testing::Test {
 protected:
  // Program::app is a process-wide pointer to a member of this fixture, so TearDown must clear it
  // before the fixture is destroyed.
  void SetUp() override {
    app_.acks = &store_;
    Program::app = &app_;
  }
  void TearDown() override { Program::app = nullptr; }

  // Receives an Ack datagram carrying `id` through the tool's factory and
  // processes it.
  bool ReceiveAck(std::string const& id) {
    Bytes b = EncodeToBytes(AckMsg(id));
    NetMessageFactory factory;
    std::unique_ptr<NetMessage> msg(
        factory.ConstructFromRawBuf(reinterpret_cast<char*>(b.data()), b.size()));
    EXPECT_EQ(msg->msgType, AckMsg::kType);
    NetMessage::RespCtx ctx;
    return msg->Process(ctx);
  }

  TestApp app_;
  AcknowledgmentStore store_;
};

// Only the reported id moves: id-2 leaves the waiting map while id-1 stays, and the repeated
// report still returns true.
TEST_F(AckMsgExTest, ReportsTheIdToTheApplicationsStore) {
  WaitAckMap waiting = {{"id-1", {"id-1", nullptr}}, {"id-2", {"id-2", nullptr}}};
  WaitAckMap received;
  WaitAckNotification note;
  store_.RegWaitAcks(&waiting, &received, &note);

  EXPECT_TRUE(ReceiveAck("id-2"));
  EXPECT_EQ(waiting.count("id-2"), 0u);
  EXPECT_EQ(received.count("id-2"), 1u);
  EXPECT_EQ(waiting.count("id-1"), 1u);

  // A second report of the same id changes nothing.
  EXPECT_TRUE(ReceiveAck("id-2"));
  EXPECT_EQ(received.size(), 1u);
  EXPECT_EQ(waiting.size(), 1u);
}

TEST_F(AckMsgExTest, AnIdNobodyAwaitsIsProcessedWithoutError) {
  WaitAckMap waiting = {{"mine", {"mine", nullptr}}};
  WaitAckMap received;
  WaitAckNotification note;
  store_.RegWaitAcks(&waiting, &received, &note);
  EXPECT_TRUE(ReceiveAck("someone-else"));
  EXPECT_EQ(waiting.size(), 1u);
  EXPECT_TRUE(received.empty());
}

TEST_F(AckMsgExTest, WithoutStoreOrApplicationTheIdIsIgnored) {
  app_.acks = nullptr;
  EXPECT_TRUE(ReceiveAck("id"));
  // First the application has no store, then there is no application at all; Process returns true
  // both times.
  Program::app = nullptr;
  EXPECT_TRUE(ReceiveAck("id"));
}

TEST_F(AckMsgExTest, TheIdEndsAtItsFirstZeroByte) {
  WaitAckMap waiting = {{"ab", {"ab", nullptr}}};
  WaitAckMap received;
  WaitAckNotification note;
  store_.RegWaitAcks(&waiting, &received, &note);
  // The explicit length 5 keeps the zero byte and "cd" in the std::string; built from the literal
  // alone it would already end at "ab".
  EXPECT_TRUE(ReceiveAck(std::string("ab\0cd", 5)));
  EXPECT_EQ(received.count("ab"), 1u);
}

// A directly built AckMsg returns false, so the true results above come from the class the factory
// constructs for the type.
TEST_F(AckMsgExTest, BaseMessagesDoNotProcess) {
  NetMessage::RespCtx ctx;
  EXPECT_FALSE(AckMsg("x").Process(ctx));
}

}  // namespace
