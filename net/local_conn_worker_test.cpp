#include "net/local_conn_worker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/named_exception.h"
#include "msgs/op_code_kv.h"
#include "msgs/stat_storage_path_msg.h"
#include "msgs/wire_test_util.h"
#include "net/local_conn_worker_test_util.h"
#include "net/pool_test_util.h"
#include "net/standard_socket.h"

namespace {

using local_test::AnsweringFactory;
using wiretest::Bytes;

// One started worker with the answering factory; the test talks to it
// through the client end like a requester.
class LocalConnWorkerTest : public ::testing::Test {
 protected:
  LocalConnWorkerTest() {
    env_.app().msg_factory = &factory_;
    worker_ = std::make_unique<LocalConnWorker>("7", *env_.local_nics);
    client_ = static_cast<StandardSocket*>(worker_->client_endpoint());
    worker_->Start();
  }
  ~LocalConnWorkerTest() override {
    worker_->SelfTerminate();
    try {
      client_->Shutdown();
    } catch (SocketException const&) {
    }
    worker_->Join();
  }

  void Send(Bytes const& b) { client_->Send(b.data(), b.size(), 0); }

  // Reads one framed reply.
  Bytes ReadReply() {
    Bytes b(40);
    client_->RecvExactT(b.data(), 40, 0, 10000);
    uint32_t len = 0;
    std::memcpy(&len, b.data(), 4);
    b.resize(len);
    if (len > 40) client_->RecvExactT(b.data() + 40, len - 40, 0, 10000);
    return b;
  }

  // The worker has shut the stream down: the requester reads the end of it.
  void ExpectDisconnected() {
    char c;
    EXPECT_THROW(client_->RecvT(&c, 1, 0, 10000), SocketDisconnectException);
  }

  // The worker's thread ends on its own once the requester closes too.
  void ExpectWorkerEnded() {
    client_->Shutdown();
    worker_->Join();
  }

  std::string WorkerPeer() { return worker_->worker_endpoint()->peer_name; }

  pool_test::Env env_;
  AnsweringFactory factory_;
  std::unique_ptr<LocalConnWorker> worker_;
  StandardSocket* client_ = nullptr;
};

Bytes NodeInfoFrame(size_t payload_len = 0) {
  return wiretest::Frame(GetNodeInfoMsg::kType, Bytes(payload_len, 0xAB));
}

uint32_t AnsweredId(Bytes const& reply) {
  std::vector<char> buf(reply.begin(), reply.end());
  local_test::AnsweringFactory decoder;
  std::unique_ptr<NetMessage> msg(decoder.ConstructFromRawBuf(buf.data(), buf.size()));
  if (msg->msgType != GetNodeInfoRespMsg::kType) return 0;
  return static_cast<GetNodeInfoRespMsg*>(msg.get())->nodeNumID;
}

TEST_F(LocalConnWorkerTest, AnswersEachRequestOnTheStreamInItsOwnThread) {
  for (int i = 0; i < 3; ++i) {
    Send(NodeInfoFrame());
    EXPECT_EQ(AnsweredId(ReadReply()), local_test::kAnsweredNodeId);
  }
  EXPECT_EQ(factory_.seen.Threads(), std::vector<std::string>(3, "localconnw7"));
  // Each message's context carries a record of its own, cleared.
  EXPECT_EQ(factory_.seen.Records(), (std::vector<std::pair<bool, bool>>(3, {true, true})));
  EXPECT_EQ(client_->domain(), AF_UNIX);
}

TEST_F(LocalConnWorkerTest, AMessageFillingTheWholeBufferIsProcessed) {
  Send(NodeInfoFrame(UnixConnWorker::kBufLen - 40));
  EXPECT_EQ(AnsweredId(ReadReply()), local_test::kAnsweredNodeId);
}

TEST_F(LocalConnWorkerTest, AMessageLongerThanTheBufferEndsTheWorkerUnread) {
  // Only the header is sent: the worker must refuse it without waiting for
  // the body.
  Bytes header = NodeInfoFrame();
  const uint32_t too_long = UnixConnWorker::kBufLen + 1;
  std::memcpy(header.data(), &too_long, 4);
  Send(header);
  ExpectDisconnected();
  ExpectWorkerEnded();
  EXPECT_EQ(env_.log
                .LinesWith("Received a msg that is too large. Disconnecting to node. peer=" +
                           WorkerPeer())
                .size(),
            1u);
  EXPECT_TRUE(factory_.seen.Threads().empty());
}

struct BadMessageCase {
  const char* name;
  Bytes frame;
  std::string line;  // the log line's text up to the peer
};

TEST_F(LocalConnWorkerTest, ABadMessageIsNotAnsweredAndEndsTheWorker) {
  // Run one case per worker: each ends its worker.
  Bytes short_len = NodeInfoFrame();
  const uint32_t eight = 8;
  std::memcpy(short_len.data(), &eight, 4);
  const std::vector<BadMessageCase> cases = {
      {"unknown type", wiretest::Frame(60000, {}),
       "Received an invalid msg. Disconnecting to node. peer="},
      {"length below the header", short_len,
       "Received an invalid msg. Disconnecting to node. peer="},
      {"no handler", wiretest::Frame(StatStoragePathMsg::kType, Bytes{0, 0}),
       "Failed to handle msg=" + OpCodeKV::toStr(StatStoragePathMsg::kType) + " peer="},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    auto worker = std::make_unique<LocalConnWorker>(c.name, *env_.local_nics);
    auto* client = static_cast<StandardSocket*>(worker->client_endpoint());
    worker->Start();
    client->Send(c.frame.data(), c.frame.size(), 0);
    char ch;
    EXPECT_THROW(client->RecvT(&ch, 1, 0, 10000), SocketDisconnectException);
    client->Shutdown();
    worker->Join();
    // Descriptor numbers are reused from case to case: count this worker's lines.
    size_t count = 0;
    for (auto const& line : env_.log.LinesWith(c.line + worker->worker_endpoint()->peer_name)) {
      if (line.find(" localconnw" + std::string(c.name) + " ") != std::string::npos) ++count;
    }
    EXPECT_EQ(count, 1u) << env_.log.Contents();
  }
  EXPECT_TRUE(factory_.seen.Threads().empty());
}

TEST_F(LocalConnWorkerTest, AStalledMessageTimesOut) {
  Bytes header = NodeInfoFrame(16);
  header.resize(40);
  Send(header);
  ExpectDisconnected();
  ExpectWorkerEnded();
  EXPECT_EQ(env_.log.LinesWith("Connection timed out. peer=" + WorkerPeer()).size(), 1u);
}

TEST_F(LocalConnWorkerTest, TheRequesterClosingEndsTheWorker) {
  Send(NodeInfoFrame());
  EXPECT_EQ(AnsweredId(ReadReply()), local_test::kAnsweredNodeId);
  ExpectWorkerEnded();
  EXPECT_EQ(env_.log.LinesWith("err=Soft disconnect peer=" + WorkerPeer()).size(), 1u);
}

TEST_F(LocalConnWorkerTest, AStopRequestEndsAnIdleWorker) {
  // No data arrives: the worker sees the stop flag after its wait.
  worker_->SelfTerminate();
  worker_->Join();
  EXPECT_TRUE(worker_->IsJoined());
  EXPECT_TRUE(env_.log.LinesWith("Ready (thread_id=").size() >= 1u);
}

TEST(LocalConnWorkerStopTest, AWorkerStoppedBeforeItReadsClosesItsEnd) {
  // The pool may stop a worker before its loop first waits: the requester's
  // end must still see the disconnection instead of waiting it out.
  pool_test::Env env;
  AnsweringFactory factory;
  env.app().msg_factory = &factory;
  LocalConnWorker worker("8", {});
  auto* client = static_cast<StandardSocket*>(worker.client_endpoint());
  worker.SelfTerminate();
  worker.Start();
  char c;
  EXPECT_THROW(client->RecvT(&c, 1, 0, 10000), SocketDisconnectException);
  client->Shutdown();
  worker.Join();
}

TEST(LocalConnWorkerSetUpTest, WithoutAMessageFactoryTheWorkerIsNotCreated) {
  pool_test::Env env;
  env.app().msg_factory = nullptr;
  EXPECT_THROW(LocalConnWorker("1", {}), ModuleInitException);
}

}  // namespace
