/*
 * Runs the pool with real worker threads and checks it from three sides: its counts, the captured
 * log lines and the thread names the system lists. The base fixture builds a local node whose
 * pools the tests reach through Pool() or through whole requests; two derived fixtures set the
 * stream limit to 6 and to 1, so that a full pool is quickly reached. Tests of the path form build
 * their own pool and play the server themselves. Where another thread must first reach a certain
 * state, the test polls for it before going on.
 */
#include "net/local_node_conn_pool.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "foundation/named_exception.h"
#include "msgs/stat_storage_path_msg.h"
#include "msgs/stat_storage_path_resp_msg.h"
#include "net/local_conn_worker_test_util.h"
#include "net/local_node.h"
#include "net/msg_lib_executor.h"
#include "net/named_socket.h"
#include "net/net_test_util.h"
#include "net/pool_test_util.h"
#include "net/reply.h"
#include "net/req_resp_args.h"
#include "net/standard_socket.h"

namespace {

using local_test::AnsweringFactory;
using net_test::WaitFor;

// Names of this process's threads as the system shows them.
std::set<std::string> ThreadNames() {
  std::set<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the directory read and this open; getline then fails and the thread
    // is left out. Linux keeps at most 15 characters of a thread name, and "localconnw1" fits with
    // 11.
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) names.insert(name);
  }
  closedir(dir);
  return names;
}

// The waits poll for up to 30 s.
constexpr int kWaitMs = 30000;

RpcTimeoutCfg Exact(int ms) {
  RpcTimeoutCfg t;
  t.timeout_ms = ms;
  t.exact = true;
  return t;
}

// The member order matters: self_ reads env_ in its initialiser, and as the last member it is
// destroyed first, so its pools end their workers while the environment and the message factory
// still exist.
class LocalNodeConnPoolTest : public ::testing::Test {
 protected:
  explicit LocalNodeConnPoolTest(std::vector<std::string> args = {}) : env_(std::move(args)) {
    env_.app().msg_factory = &factory_;
    // The same number as self_ has; the request test expects it in the peer info that the worker
    // saw.
    env_.local.num_id = 12;
  }

  // The cast holds because the LocalNode constructor that takes a NIC list attaches only pools of
  // this type; the first test checks that with dynamic_cast.
  LocalNodeConnPool& Pool() { return *static_cast<LocalNodeConnPool*>(self_->conn_pool.get()); }

  pool_test::Env env_;
  AnsweringFactory factory_;
  // The process's own node with its two local pools.
  std::unique_ptr<LocalNode> self_ =
      std::make_unique<LocalNode>("self", 12, 0, 0, *env_.local_nics);
};

TEST_F(LocalNodeConnPoolTest, TheLocalNodeHasTwoLocalPoolsOverItsNics) {
  for (NodeConnPool* pool : {self_->conn_pool.get(), self_->sync_pool.get()}) {
    auto* local = dynamic_cast<LocalNodeConnPool*>(pool);
    ASSERT_NE(local, nullptr);
    std::list<NicAddress> nics = local->nic_list();
    ASSERT_EQ(nics.size(), 1u);
    EXPECT_EQ(nics.front().ip.ToStr(), "127.0.0.1");
  }
  // Two separate objects, so each pool has its own workers, counts and numbering.
  EXPECT_NE(self_->conn_pool, self_->sync_pool);
}

// The first exchange opens stream 1 and gives it back after the reply; the second finds it idle
// and takes it again. That leaves one stream established and one available.
TEST_F(LocalNodeConnPoolTest, ARequestToTheLocalNodeIsServedByAWorkerOfTheProcess) {
  // Taken before the first request, to show that the thread name seen later was not there already.
  const std::set<std::string> threads_before = ThreadNames();
  for (int i = 0; i < 2; ++i) {
    GetNodeInfoMsg req;
    Reply reply;
    ASSERT_TRUE(MsgLib::SendReq(*self_, req, GetNodeInfoRespMsg::kType, reply, Exact(20000)));
    EXPECT_EQ(static_cast<GetNodeInfoRespMsg*>(reply.msg())->nodeNumID,
              local_test::kAnsweredNodeId);
  }
  // One stream served both requests, in the first worker's thread; the
  // stream carried the peer info of the local node first.
  EXPECT_EQ(factory_.seen.Threads(), std::vector<std::string>(2, "localconnw1"));
  EXPECT_EQ(
      factory_.seen.PeerInfos(),
      (std::vector<std::pair<uint32_t, uint32_t>>{{static_cast<uint32_t>(NodeType::client), 12}}));
  EXPECT_EQ(Pool().established_count(), 1u);
  EXPECT_EQ(Pool().available_count(), 1);
  EXPECT_EQ(env_.log.LinesWith("Establishing new stream connection. to=internal").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Connected to node=internal").size(), 1u);
  EXPECT_EQ(threads_before.count("localconnw1"), 0u);
  EXPECT_EQ(ThreadNames().count("localconnw1"), 1u);

  // The stream is the client end of an in-process unix socket pair.
  Socket* stream = Pool().AcquireTcpSocket(nullptr, {}, false);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(static_cast<StandardSocket*>(stream)->domain(), AF_UNIX);
  // A search that may match only at position 0 is a prefix test; the descriptor number after the
  // prefix varies.
  EXPECT_EQ(stream->peer_name.rfind("Localhost:PeerFD#", 0), 0u);
  Pool().ReleaseStreamSocket(stream);
  // Only the normal pool was used.
  EXPECT_EQ(static_cast<LocalNodeConnPool*>(self_->sync_pool.get())->established_count(), 0u);
}

TEST_F(LocalNodeConnPoolTest, AFailedHandlerFailsTheExchangeAndTheStreamIsDropped) {
  StatStoragePathMsg req(0);
  ReqRespArgs args(self_.get(), &req, StatStoragePathRespMsg::kType, Exact(20000));
  // SendReqRaw is used because it answers the error code, where SendReq would reduce it to false.
  // It repeats an exchange once after RpcSendFailed, so workers 1 and 2 are both used up.
  EXPECT_EQ(MsgLib::executor_->SendReqRaw(&args), NimbErr::RpcSendFailed);
  // The exchange and its one retry each ended their worker, and each stream
  // was invalidated.
  EXPECT_EQ(env_.log.LinesWith("Failed to handle msg=").size(), 2u);
  EXPECT_EQ(Pool().established_count(), 0u);
  EXPECT_TRUE(Pool().worker_names().empty());
  const std::set<std::string> threads = ThreadNames();
  EXPECT_EQ(threads.count("localconnw1") + threads.count("localconnw2"), 0u);
}

// Six slots: few enough to hold them all in one test.
class LocalNodeConnPoolLimitTest : public LocalNodeConnPoolTest {
 protected:
  LocalNodeConnPoolLimitTest() : LocalNodeConnPoolTest({"--nr_conn_socks_pernode=6"}) {}
};

// Six held streams fill the pool, so a call that may not wait gets null and one that may wait
// blocks. Releasing held[2] makes it the only idle stream, so the waiter must get that very
// pointer, with established still 6 and available back at 0.
TEST_F(LocalNodeConnPoolLimitTest, TheSeventhAcquireWaitsForARelease) {
  LocalNodeConnPool& pool = Pool();
  std::vector<Socket*> held;
  for (int i = 0; i < 6; ++i) held.push_back(pool.AcquireTcpSocket(&env_.local, {}, true));
  EXPECT_EQ(pool.worker_names(),
            (std::list<std::string>{"localconnw1", "localconnw2", "localconnw3", "localconnw4",
                                    "localconnw5", "localconnw6"}));
  EXPECT_EQ(pool.AcquireTcpSocket(&env_.local, {}, false), nullptr);

  auto seventh = std::async(std::launch::async, [&] {
    // Thread-specific values are not inherited, so the new thread must be given the app before it
    // uses the pool.
    pthread_setspecific(PThread::appKey, &env_.app());
    return pool.AcquireTcpSocket(&env_.local, {}, true);
  });
  // The waiter raises its count under pool_mutex and gives the mutex up only inside the wait. Once
  // 1 can be read here, the caller is truly waiting, and the release below cannot come too early.
  ASSERT_TRUE(WaitFor([&] { return pool.waiter_count() == 1; }, kWaitMs));
  EXPECT_EQ(seventh.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  pool.ReleaseStreamSocket(held[2]);
  EXPECT_EQ(seventh.get(), held[2]);
  EXPECT_EQ(pool.established_count(), 6u);
  EXPECT_EQ(pool.available_count(), 0);

  // An invalidation frees a slot too; worker numbers are not reused.
  pool.InvalidateStreamSocket(held[0]);
  EXPECT_EQ(pool.established_count(), 5u);
  // With established at 5 of 6 and no idle stream, this opens a new one, and the counter moves
  // from 6 to 7.
  Socket* fresh = pool.AcquireTcpSocket(&env_.local, {}, true);
  EXPECT_EQ(pool.worker_names().back(), "localconnw7");
  // The old pointer belongs to an invalidated stream and must not be released. The seventh
  // caller's stream is held[2] itself, so the loop releases six different streams once each.
  held[0] = fresh;
  for (Socket* s : held) pool.ReleaseStreamSocket(s);
  EXPECT_EQ(pool.available_count(), 6);
}

TEST_F(LocalNodeConnPoolTest, InvalidationStopsAndJoinsTheWorker) {
  LocalNodeConnPool& pool = Pool();
  Socket* a = pool.AcquireTcpSocket(&env_.local, {}, true);
  Socket* b = pool.AcquireTcpSocket(&env_.local, {}, true);
  // The thread has to be seen first; otherwise its absence after the invalidation would prove
  // nothing.
  ASSERT_TRUE(WaitFor([] { return ThreadNames().count("localconnw1") == 1; }, kWaitMs));
  // Copied now, because the stream must not be used after its invalidation.
  const std::string peer = a->peer_name;
  pool.InvalidateStreamSocket(a);
  // The worker's thread is gone once the call returns.
  EXPECT_EQ(ThreadNames().count("localconnw1"), 0u);
  EXPECT_EQ(pool.worker_names(), std::list<std::string>{"localconnw2"});
  EXPECT_EQ(pool.established_count(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Disconnected to node. peer=" + peer).size(), 1u);
  EXPECT_TRUE(env_.log.LinesWith("Exceptional disconnect").empty());

  // An idle stream leaves the idle count when it is invalidated.
  pool.ReleaseStreamSocket(b);
  EXPECT_EQ(pool.available_count(), 1);
  // Dropping an idle stream lowers both counts, here from 1 to 0. Were available to stay at 1, the
  // pool would go on searching for an idle worker it no longer has.
  pool.InvalidateStreamSocket(b);
  EXPECT_EQ(pool.available_count(), 0);
  EXPECT_EQ(pool.established_count(), 0u);
  EXPECT_NE(pool.AcquireTcpSocket(&env_.local, {}, false), nullptr);
}

// A stream that no worker of the pool owns makes both calls log one error and return before they
// touch a count. Exactly two error lines also show that nothing else went wrong.
TEST_F(LocalNodeConnPoolTest, UnknownStreamsAreLoggedAndChangeNothing) {
  LocalNodeConnPool& pool = Pool();
  Socket* held = pool.AcquireTcpSocket(&env_.local, {}, true);
  StandardSocket stranger(AF_UNIX, SOCK_STREAM, 0, {});
  pool.ReleaseStreamSocket(&stranger);
  pool.InvalidateStreamSocket(&stranger);
  EXPECT_EQ(env_.log.LinesWith("[ERR]").size(), 2u);
  EXPECT_EQ(env_.log.LinesWith("Tried to release a socket that was not found in the pool").size(),
            1u);
  EXPECT_EQ(env_.log.LinesWith("Tried to remove a socket that was not found in the pool").size(),
            1u);
  EXPECT_EQ(pool.established_count(), 1u);
  EXPECT_EQ(pool.available_count(), 0);
  pool.ReleaseStreamSocket(held);
}

// The pool lives in an inner scope, so its destructor has finished before the checks run. Its
// numbering starts at 1 again, as the counter belongs to the pool object.
TEST_F(LocalNodeConnPoolTest, DestroyingThePoolStopsEveryWorker) {
  {
    LocalNodeConnPool pool(*self_, *env_.local_nics);
    Socket* a = pool.AcquireTcpSocket(&env_.local, {}, true);
    pool.AcquireTcpSocket(&env_.local, {}, true);
    pool.AcquireTcpSocket(&env_.local, {}, true);
    pool.ReleaseStreamSocket(a);  // idle and held streams alike
    // Waits for the worker created last, so the later check that its name is gone means something.
    ASSERT_TRUE(WaitFor([] { return ThreadNames().count("localconnw3") == 1; }, kWaitMs));
  }
  EXPECT_EQ(env_.log.LinesWith("~LocalNodeConnPool:").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Closing connections. size=3").size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("Disconnected to node. peer=").size(), 3u);
  const std::set<std::string> threads = ThreadNames();
  for (const char* name : {"localconnw1", "localconnw2", "localconnw3"})
    EXPECT_EQ(threads.count(name), 0u) << name;
}

// The path form: streams to a server listening on a named socket.
class LocalNodeConnPoolPathTest : public LocalNodeConnPoolTest {
 protected:
  // With a single slot, one lost slot or one missed wake-up shows at once.
  LocalNodeConnPoolPathTest() : LocalNodeConnPoolTest({"--nr_conn_socks_pernode=1"}) {}

  void Listen() {
    listener_ = std::make_unique<NamedSocket>(path_, std::list<NicAddress>{});
    listener_->BindToPath();
    listener_->Listen();
  }
  void StopListening() {
    listener_.reset();
    // Takes the name out of the file system, so later connects to the path fail; connections
    // already accepted stay up.
    unlink(path_.c_str());
  }

  config_test::TempDir dir_;
  // Needs dir_ to be built first, hence the order of the members.
  std::string path_ = dir_.Path("cache.sock");
  std::unique_ptr<NamedSocket> listener_;
};

TEST_F(LocalNodeConnPoolPathTest, StreamsReachTheServerOnThePath) {
  Listen();
  auto pool = std::make_unique<LocalNodeConnPool>(*self_, path_);
  EXPECT_TRUE(pool->nic_list().empty());
  Socket* stream = pool->AcquireTcpSocket(nullptr, {}, true);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->peer_name, "localhost:" + path_);
  EXPECT_EQ(stream->sock_type, NICADDRTYPE_NAMEDSOCK);
  EXPECT_EQ(pool->worker_names(), std::list<std::string>{"CacheConnWorker1"});
  EXPECT_EQ(env_.log.LinesWith("Establishing new stream connection. to=localhost:" + path_).size(),
            1u);

  // The connection was queued by the listening socket, which is why the acquire above could return
  // before anyone accepted it.
  std::unique_ptr<Socket> server(listener_->Accept(nullptr, nullptr));
  // The requester alone reads the stream: every answer reaches it.
  for (int i = 0; i < 3; ++i) {
    stream->Send("req", 3, 0);
    char buf[3];
    server->RecvExactT(buf, 3, 0, 10000);
    server->Send("ans", 3, 0);
    ASSERT_EQ(stream->RecvExactT(buf, 3, 0, 10000), 3u);
    EXPECT_EQ(std::string(buf, 3), "ans");
    pool->ReleaseStreamSocket(stream);
    // The limit is 1 and waiting is not allowed, so the pool can only answer with the stream just
    // released.
    EXPECT_EQ(pool->AcquireTcpSocket(nullptr, {}, false), stream);
  }

  // The server's end closes first, so the pool's disconnect meets the end of the stream and logs a
  // normal disconnect.
  server->Shutdown();
  pool->InvalidateStreamSocket(stream);
  EXPECT_EQ(env_.log.LinesWith("Disconnected to node. peer=localhost:" + path_).size(), 1u);
  EXPECT_EQ(env_.log.LinesWith("CacheConnWorker1 Run:").size(), 1u);  // "Module stopped"
  EXPECT_EQ(env_.log.LinesWith("Module stopped").size(), 1u);
  EXPECT_EQ(pool->established_count(), 0u);
}

TEST_F(LocalNodeConnPoolPathTest, AFailedWorkerCreationGivesItsSlotBack) {
  // Nobody listens: every creation fails, and the pool (limit 1) stays
  // usable instead of filling up with slots that were never used.
  auto pool = std::make_unique<LocalNodeConnPool>(*self_, path_);
  for (int i = 0; i < 3; ++i) {
    // An exception, not null: a slot is free, so a creation is tried even though waiting is not
    // allowed. Had the first round kept its slot, the second would find the pool full and get
    // null.
    EXPECT_THROW(pool->AcquireTcpSocket(nullptr, {}, false), ModuleInitException);
    EXPECT_EQ(pool->established_count(), 0u);
    EXPECT_TRUE(pool->worker_names().empty());
  }
  Listen();
  Socket* stream = pool->AcquireTcpSocket(nullptr, {}, false);
  ASSERT_NE(stream, nullptr);
  // The three failed attempts used up the numbers 1 to 3.
  EXPECT_EQ(pool->worker_names(), std::list<std::string>{"CacheConnWorker4"});
  // Closed before the pool, so that the pool's disconnect is seen at once.
  std::unique_ptr<Socket> server(listener_->Accept(nullptr, nullptr));
}

// Invalidating the held stream takes established from 1 to 0 and wakes one waiter. That one raises
// it to 1, fails to connect, lowers it to 0 and signals again, which lets the second waiter fail
// in the same way.
TEST_F(LocalNodeConnPoolPathTest, AFailedWorkerCreationWakesTheNextWaiter) {
  Listen();
  auto pool = std::make_unique<LocalNodeConnPool>(*self_, path_);
  Socket* held = pool->AcquireTcpSocket(nullptr, {}, true);
  std::unique_ptr<Socket> server(listener_->Accept(nullptr, nullptr));
  // Done after the accept, so the held stream keeps its peer while new connections have nowhere to
  // go.
  StopListening();

  // Turns the outcome into a text, so that the main thread can compare it instead of catching an
  // exception from the future.
  auto waiter = [&] {
    pthread_setspecific(PThread::appKey, &env_.app());
    try {
      pool->AcquireTcpSocket(nullptr, {}, true);
      return std::string("acquired");
    } catch (ModuleInitException const&) {
      return std::string("failed");
    }
  };
  auto first = std::async(std::launch::async, waiter);
  auto second = std::async(std::launch::async, waiter);
  // Both callers must be waiting before the slot comes free, or the second might never depend on
  // the wake-up being handed on.
  ASSERT_TRUE(WaitFor([&] { return pool->waiter_count() == 2; }, kWaitMs));
  // One slot comes free: the waiter it wakes fails to create its worker and
  // hands the wake-up on, so the other waiter does not sleep for good.
  server->Shutdown();
  pool->InvalidateStreamSocket(held);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(first.get(), "failed");
  EXPECT_EQ(second.get(), "failed");
  EXPECT_EQ(pool->established_count(), 0u);
}

}  // namespace
