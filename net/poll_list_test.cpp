/*
 * Checks the descriptor index with stub objects, then the socket's wait for incoming data on real
 * stream sockets. The index tests never use a descriptor for I/O, so arbitrary numbers will do.
 * The wait tests tell apart three outcomes: true for readable, false for a time-out, and an
 * exception for a hang-up or an interrupting signal.
 */
#include "net/poll_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "foundation/named_exception.h"
#include "net/net_test_util.h"

namespace {

using net_test::Listener;
using net_test::Loopback4;

struct FakePollable : Pollable {
  explicit FakePollable(int fd) : fd(fd) {}
  int GetFD() const override { return fd; }
  int fd;
};

TEST(PollListTest, FirstEntryPerDescriptorWins) {
  FakePollable a(5), b(5), c(9);
  PollList list;
  list.add(&a);
  list.add(&b);
  list.add(&c);
  EXPECT_EQ(list.size(), 2u);
  EXPECT_EQ(list.get(5), &a);
  EXPECT_EQ(list.get(9), &c);
  EXPECT_EQ(list.get(7), nullptr);

  // Neither 42 nor 43 has an entry, so both removals leave the size at 2.
  list.RmByFd(42);
  FakePollable stranger(43);
  list.remove(&stranger);
  EXPECT_EQ(list.size(), 2u);

  list.remove(&b);  // same descriptor as a: the entry goes
  EXPECT_EQ(list.get(5), nullptr);
  list.RmByFd(9);
  EXPECT_EQ(list.size(), 0u);
}

using Stream = net_test::ConnectedPair;

TEST(WaitForIncomingDataTest, DataTimeoutAndClose) {
  Stream s;
  EXPECT_FALSE(s.server->WaitForIncomingData(0));
  EXPECT_FALSE(s.server->WaitForIncomingData(20));
  s.client->Send("r", 1, 0);
  EXPECT_TRUE(s.server->WaitForIncomingData(5000));
  // Takes out the one byte sent, so that the next wait can succeed only because of the close.
  char c;
  s.server->Recv(&c, 1, 0);
  s.client.reset();
  // The end of stream is readable; the receive then reports the disconnect.
  EXPECT_TRUE(s.server->WaitForIncomingData(5000));
  EXPECT_THROW(s.server->Recv(&c, 1, 0), SocketDisconnectException);
}

TEST(WaitForIncomingDataTest, HangUpWithoutData) {
  // An unconnected stream socket polls as hung up.
  StandardSocket s(AF_INET, SOCK_STREAM, 0, {});
  s.peer_name = "nobody";
  try {
    // A hang-up must throw even with a time-out of 0, not pass as false.
    s.WaitForIncomingData(0);
    FAIL() << "no exception";
  } catch (SocketInterruptedPollException const&) {
    FAIL() << "not an interruption";
  } catch (SocketException const& e) {
    EXPECT_STREQ(e.what(), "WaitForIncomingData(): poll(): nobody: Hung up");
  }
}

// Does nothing, but must be installed: the default action of SIGUSR1 would end the process.
void NoteSignal(int) {}

TEST(WaitForIncomingDataTest, SignalInterruptsTheWait) {
  struct sigaction sa {
  }, old{};
  sa.sa_handler = NoteSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  Stream s;
  std::atomic<bool> done{false};
  std::string message;
  bool interrupted = false;
  std::thread waiter([&] {
    try {
      s.server->WaitForIncomingData(-1);
    } catch (SocketInterruptedPollException const& e) {
      interrupted = true;
      message = e.what();
    } catch (std::exception const& e) {
      message = e.what();
    }
    // Set after either handler has run, so the signalling loop also ends when the wrong exception
    // arrives.
    done = true;
  });
  // Keep signalling until the waiter is out: a signal that lands before the
  // poll starts is simply followed by the next.
  while (!done) {
    pthread_kill(waiter.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The join must precede the checks: message and interrupted are plain variables written by the
  // waiter.
  waiter.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_TRUE(interrupted) << message;
  EXPECT_EQ(message,
            "WaitForIncomingData(): poll(): " + s.server->peer_name + ": Interrupted system call");
}

}  // namespace
