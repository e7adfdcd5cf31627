/*
 * Checks how ids move between a sender's two maps and the store when acknowledgements arrive,
 * repeat, come too late or fail to come. Sender holds the maps and the notification of one send; a
 * test registers pointers to them, reports acknowledgements and compares the keys left in each
 * map. The wake-up case adds two threads, one that waits and one that acknowledges.
 */
#include "foundation/acknowledgment_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

// One sender's side of an acknowledged send.
struct Sender {
  explicit Sender(std::vector<std::string> const& ids) {
    for (auto const& id : ids) waiting[id] = WaitAck{id, this};
  }
  WaitAckMap waiting;
  WaitAckMap received;
  WaitAckNotification note;
};

std::vector<std::string> Keys(WaitAckMap const& m) {
  std::vector<std::string> out;
  for (auto const& [id, ack] : m) out.push_back(id);
  return out;
}

TEST(AcknowledgmentStoreTest, AnEmptyMapRegistersNothingAndIsCompleteAtOnce) {
  AcknowledgmentStore store;
  Sender s({});
  store.RegWaitAcks(&s.waiting, &s.received, &s.note);
  // The empty check comes before the wait, so this returns at once; with a real wait the result
  // would still be true, but only after ten minutes.
  EXPECT_TRUE(store.WaitForAckCompletion(&s.waiting, &s.note, 600000));
  store.UnregWaitAcks(&s.waiting);
}

TEST(AcknowledgmentStoreTest, AcknowledgementsMoveIdsToTheReceivedMapOnce) {
  // Each case: the ids awaited, the acknowledgements reported, what is
  // left awaited and what was received.
  struct Case {
    const char* name;
    std::vector<std::string> awaited;
    std::vector<std::string> acks;
    std::vector<std::string> left;
    std::vector<std::string> received;
  } const cases[] = {
      {"all arrive", {"a", "b"}, {"b", "a"}, {}, {"a", "b"}},
      {"one arrives twice", {"a", "b"}, {"a", "a"}, {"b"}, {"a"}},
      {"an id nobody awaits", {"a"}, {"zzz"}, {"a"}, {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    AcknowledgmentStore store;
    Sender s(c.awaited);
    store.RegWaitAcks(&s.waiting, &s.received, &s.note);
    // In the second case the first "a" takes the id out of the waiting map and the store, so the
    // repeat finds no entry and "b" stays awaited.
    for (auto const& id : c.acks) store.ReceivedAck(id);
    EXPECT_EQ(Keys(s.waiting), c.left);
    EXPECT_EQ(Keys(s.received), c.received);
    for (auto const& [id, ack] : s.received) {
      EXPECT_EQ(ack.ack_id, id);
      EXPECT_EQ(ack.private_data, &s);
    }
    store.UnregWaitAcks(&s.waiting);
  }
}

TEST(AcknowledgmentStoreTest, AnAcknowledgementAfterUnregisteringIsIgnored) {
  AcknowledgmentStore store;
  Sender s({"a", "b"});
  store.RegWaitAcks(&s.waiting, &s.received, &s.note);
  store.ReceivedAck("a");
  // By now the waiting map holds only "b", so that is the one entry removed. The map itself is not
  // changed, which is why "b" is still in it at the end.
  store.UnregWaitAcks(&s.waiting);
  store.ReceivedAck("b");
  EXPECT_EQ(Keys(s.waiting), std::vector<std::string>{"b"});
  EXPECT_EQ(Keys(s.received), std::vector<std::string>{"a"});
}

TEST(AcknowledgmentStoreTest, AnIdRegisteredTwiceKeepsItsFirstSender) {
  AcknowledgmentStore store;
  Sender first({"x"});
  Sender second({"x"});
  store.RegWaitAcks(&first.waiting, &first.received, &first.note);
  store.RegWaitAcks(&second.waiting, &second.received, &second.note);
  store.ReceivedAck("x");
  EXPECT_TRUE(first.waiting.empty());
  EXPECT_EQ(Keys(first.received), std::vector<std::string>{"x"});
  EXPECT_EQ(Keys(second.waiting), std::vector<std::string>{"x"});
  EXPECT_TRUE(second.received.empty());
}

TEST(AcknowledgmentStoreTest, AWaiterIsWokenWhenItsLastIdArrives) {
  AcknowledgmentStore store;
  Sender s({"1-1-dgramLis-3", "1-1-dgramLis-4"});
  store.RegWaitAcks(&s.waiting, &s.received, &s.note);
  constexpr int kDeadlineMs = 120000;
  const auto start = std::chrono::steady_clock::now();
  auto waiter = std::async(std::launch::async, [&] {
    return store.WaitForAckCompletion(&s.waiting, &s.note, kDeadlineMs);
  });
  // The acknowledgements arrive on another thread, as from a datagram server.
  std::async(std::launch::async, [&] {
    // One id is still awaited after this call, so no wake-up is sent; the next call empties the
    // map and notifies. If the waiter starts only after both, it finds the map empty and returns
    // true without sleeping.
    store.ReceivedAck("1-1-dgramLis-4");
    store.ReceivedAck("1-1-dgramLis-3");
  }).get();
  EXPECT_TRUE(waiter.get());
  // Woken by the last id, long before the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kDeadlineMs / 2));
  EXPECT_EQ(s.note.CopyOf(s.received).size(), 2u);
  store.UnregWaitAcks(&s.waiting);
}

TEST(AcknowledgmentStoreTest, AWaitWithAnIdMissingEndsFalseAtTheDeadline) {
  AcknowledgmentStore store;
  Sender s({"a", "b"});
  store.RegWaitAcks(&s.waiting, &s.received, &s.note);
  store.ReceivedAck("a");
  const auto start = std::chrono::steady_clock::now();
  // Acknowledging "a" left "b" awaited, so nobody signals the condition and the check after the
  // 200 ms still finds an id.
  EXPECT_FALSE(store.WaitForAckCompletion(&s.waiting, &s.note, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_EQ(Keys(s.waiting), std::vector<std::string>{"b"});
  EXPECT_EQ(Keys(s.received), std::vector<std::string>{"a"});
  store.UnregWaitAcks(&s.waiting);
}

}  // namespace
