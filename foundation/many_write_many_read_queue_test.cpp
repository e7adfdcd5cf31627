/*
 * Exercises the bounded queue's blocking, batching, stopping and draining, first with one or two
 * threads and then with several producers and consumers. Tests that add items register a writer
 * first, because an empty queue without writers reads as finished. Helper threads use a queue
 * local to the test, so each is joined or its future collected before the queue goes away. Short
 * sleeps give a helper time to block, and the checks after them hold even if it has not got that
 * far.
 */
#include "foundation/many_write_many_read_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using StrQueue = ManyWriteManyReadQueue<std::string>;

// Gives prefix0 up to prefix(n-1), or an empty list for n = 0. Callers keep the result in a
// variable because Add takes a non-const reference.
std::list<std::string> Items(const std::string& prefix, int n) {
  std::list<std::string> l;
  for (int i = 0; i < n; ++i) l.push_back(prefix + std::to_string(i));
  return l;
}

// A record with only a copy constructor and a destructor, like the listed
// objects the pipeline carries: the queue must not need more of its type.
struct CopyOnly {
  explicit CopyOnly(int v) : value(v) {}
  // Declaring the copy constructor leaves the type without a move constructor, so the std::move in
  // Fetch falls back to a copy.
  CopyOnly(const CopyOnly& o) : value(o.value) {}
  // With assignment deleted, this type would fail to compile if the queue assigned elements rather
  // than constructing them.
  CopyOnly& operator=(const CopyOnly&) = delete;
  ~CopyOnly() = default;
  int value;
};

TEST(ManyWriteManyReadQueue, FetchWithoutWritersReturnsEmptyAtOnce) {
  StrQueue q(10);
  EXPECT_TRUE(q.Fetch(5).empty());
  EXPECT_EQ(q.nr_writers.load(), 0);
  EXPECT_FALSE(q.stopped.load());
  EXPECT_EQ(q.capacity(), 10);
}

TEST(ManyWriteManyReadQueue, BlockedFetchIsWokenByFinishWrite) {
  StrQueue q(10);
  // The writer is registered before the consumer starts; otherwise Fetch would find an empty queue
  // without writers and return at once.
  q.nr_writers++;
  std::atomic<bool> entered{false};
  auto consumer = std::async(std::launch::async, [&] {
    entered = true;
    return q.Fetch(5);
  });
  while (!entered) std::this_thread::yield();
  // The consumer may or may not have reached its wait yet; either way only
  // FinishWrite can end it, since its one-second wake-ups find a writer.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // A wait of zero seconds just polls the future: a timeout shows that Fetch has not returned.
  EXPECT_EQ(consumer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  q.FinishWrite();
  EXPECT_TRUE(consumer.get().empty());
  EXPECT_EQ(q.nr_writers.load(), 0);
}

TEST(ManyWriteManyReadQueue, FetchTakesUpToMaxItemsOldestFirst) {
  struct Case {
    int queued;
    int max_items;
    std::vector<std::string> want;
    size_t left;
  };
  // A limit above the count takes what is there: min(3, 5) = 3. With a limit of 0 or -4 Fetch
  // still returns at once, as the queue is not empty.
  const Case cases[] = {
      {3, 2, {"a0", "a1"}, 1},
      {3, 5, {"a0", "a1", "a2"}, 0},
      {3, 0, {}, 3},   // nothing taken, items stay
      {3, -4, {}, 3},  // likewise
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "queued=" << c.queued << " max=" << c.max_items);
    StrQueue q(10);
    q.nr_writers++;
    auto batch = Items("a", c.queued);
    q.Add(batch);
    EXPECT_EQ(batch.size(), static_cast<size_t>(c.queued)) << "caller's list must stay";
    EXPECT_EQ(q.Fetch(c.max_items), c.want);
    EXPECT_EQ(q.size(), c.left);
  }
}

TEST(ManyWriteManyReadQueue, StoppedQueueHandsOutWhatIsQueuedThenEmpty) {
  StrQueue q(10);
  q.nr_writers++;
  auto batch = Items("s", 5);
  q.Add(batch);
  // Fetch looks at the flag only when the queue is empty, so the five items still come out as 2, 2
  // and 1. The writer stays registered, so it is the flag that ends the later fetches.
  q.stopped = true;
  EXPECT_EQ(q.Fetch(2), (std::vector<std::string>{"s0", "s1"}));
  EXPECT_EQ(q.Fetch(2), (std::vector<std::string>{"s2", "s3"}));
  EXPECT_EQ(q.Fetch(2), (std::vector<std::string>{"s4"}));
  EXPECT_TRUE(q.Fetch(2).empty());
  EXPECT_TRUE(q.Fetch(2).empty());
}

TEST(ManyWriteManyReadQueue, LastWriterFinishedStillDrainsQueue) {
  StrQueue q(10);
  q.nr_writers++;
  std::string one = "x";
  q.Add(one);
  EXPECT_EQ(one, "x");
  // No writer is left, yet the item remains available: the writer count, like the flag, matters to
  // Fetch only once the queue is empty.
  q.FinishWrite();
  EXPECT_EQ(q.Fetch(10), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(q.Fetch(10).empty());
}

TEST(ManyWriteManyReadQueue, BatchMayOvershootCapacityAndNextAddWaitsForRoom) {
  struct Case {
    int capacity, prefill, batch;
  };
  // Room is tested once, before the batch, so one free place admits all of it: 3 + 10 = 13 items
  // with a capacity of 4. In the last case the prefill list is empty and adds nothing.
  const Case cases[] = {{100000, 99999, 10}, {4, 3, 10}, {1, 0, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity=" << c.capacity << " prefill=" << c.prefill);
    StrQueue q(c.capacity);
    q.nr_writers++;
    auto pre = Items("p", c.prefill);
    q.Add(pre);
    auto batch = Items("b", c.batch);
    q.Add(batch);
    const size_t full = static_cast<size_t>(c.prefill + c.batch);
    ASSERT_EQ(q.size(), full);

    std::string extra = "extra";
    auto adder = std::async(std::launch::async, [&] { return q.Add(extra); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(q.size(), full) << "an add to a full queue must wait";
    // Bring the count just below the capacity: the waiting add goes in.
    const int take = static_cast<int>(full) - c.capacity + 1;
    // For capacity 4 and 13 items, take is 13 - 4 + 1 = 10. That leaves 3, one below the capacity,
    // and Fetch notifies the waiting producer, whose item brings the count to exactly 4.
    EXPECT_EQ(q.Fetch(take).size(), static_cast<size_t>(take));
    EXPECT_TRUE(adder.get()) << "the waiting add reports its item queued";
    EXPECT_EQ(q.size(), static_cast<size_t>(c.capacity));
  }
}

TEST(ManyWriteManyReadQueue, AddToFullStoppedQueueDropsItems) {
  StrQueue q(2);
  q.nr_writers++;
  auto pre = Items("p", 2);
  q.Add(pre);
  // A producer blocked on the full queue sees the raised flag at its next
  // one-second wake-up and drops its batch.
  auto batch = Items("late", 3);
  auto adder = std::async(std::launch::async, [&] { q.Add(batch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Setting the flag notifies nobody, so the get() below may take up to about a second, until the
  // blocked add's timed wait ends.
  q.stopped = true;
  adder.get();
  std::string single = "single";
  // WaitForRoom tests the flag before it waits, so this call does not block.
  EXPECT_FALSE(q.Add(single)) << "full and stopped: dropped at once";
  EXPECT_EQ(q.Fetch(10), (std::vector<std::string>{"p0", "p1"}));
}

TEST(ManyWriteManyReadQueue, StoppedQueueWithRoomStillTakesItems) {
  StrQueue q(5);
  q.nr_writers++;
  // Producers are turned away only when the queue is both full and stopped; with five places and
  // three items it never fills.
  q.stopped = true;
  auto batch = Items("r", 2);
  q.Add(batch);
  std::string one = "r2";
  EXPECT_TRUE(q.Add(one));
  EXPECT_EQ(q.Fetch(10), (std::vector<std::string>{"r0", "r1", "r2"}));
}

TEST(ManyWriteManyReadQueue, CopyOnlyItemsGoThroughUnchanged) {
  ManyWriteManyReadQueue<CopyOnly> q(10);
  q.nr_writers++;
  std::list<CopyOnly> batch;
  for (int i = 0; i < 4; ++i) batch.emplace_back(i);
  q.Add(batch);
  CopyOnly one(9);
  q.Add(one);
  // Without this the loop below would never end: its last Fetch would wait for a writer that is
  // still registered.
  q.FinishWrite();
  std::vector<int> got;
  // The fetches give {0, 1}, {2, 3}, {9} and then an empty result. Assigning the returned vector
  // takes over its storage, so no element assignment is needed.
  for (auto v = q.Fetch(2); !v.empty(); v = q.Fetch(2))
    for (auto& x : v) got.push_back(x.value);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 9}));
}

// Several producers and consumers through a small queue: every item arrives
// exactly once, each producer's items in the order it added them, and every
// consumer ends once the last producer has finished.
TEST(ManyWriteManyReadQueue, ProducersAndConsumersKeepOrderAndLoseNothing) {
  constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 3000;
  ManyWriteManyReadQueue<std::pair<int, int>> q(16);
  // All producers are counted before any thread starts. If each registered itself, a consumer
  // could see an empty queue with no writers and leave early.
  q.nr_writers += kProducers;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kPerProducer;) {
        // Mixes both forms of Add: numbers 0 to 4 go as a batch, 5 and 6 singly, 7 to 11 as a
        // batch, and so on. The last batch, from 2996, stops at four items because of the bound on
        // i.
        if (i % 7 == 0) {
          std::list<std::pair<int, int>> b;
          for (int k = 0; k < 5 && i < kPerProducer; ++k) b.emplace_back(p, i++);
          q.Add(b);
        } else {
          std::pair<int, int> one(p, i++);
          q.Add(one);
        }
      }
      q.FinishWrite();
    });
  }
  // Sized before the consumers start and never resized, so each thread can append to its own
  // element without a lock. The main thread reads it after the joins.
  std::vector<std::vector<std::pair<int, int>>> seen(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&q, &seen, c] {
      for (auto v = q.Fetch(8); !v.empty(); v = q.Fetch(8))
        seen[c].insert(seen[c].end(), v.begin(), v.end());
    });
  }
  for (auto& t : producers) t.join();
  for (auto& t : consumers) t.join();

  std::map<int, std::vector<int>> per_producer;
  for (const auto& s : seen) {
    std::map<int, int> last;  // each consumer sees each producer's items in order
    for (auto [p, i] : s) {
      auto it = last.find(p);
      if (it != last.end()) {
        // Only a rising order is required, not consecutive numbers, since other consumers may have
        // taken the items in between.
        EXPECT_LT(it->second, i);
      }
      last[p] = i;
      per_producer[p].push_back(i);
    }
  }
  ASSERT_EQ(per_producer.size(), static_cast<size_t>(kProducers));
  for (auto& [p, v] : per_producer) {
    // The numbers were gathered consumer by consumer, so they are sorted first. Exactly 3000
    // values with v[i] == i then rule out both lost and repeated items.
    std::sort(v.begin(), v.end());
    ASSERT_EQ(v.size(), static_cast<size_t>(kPerProducer)) << "producer " << p;
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(v[i], i) << "producer " << p;
  }
  EXPECT_EQ(q.size(), 0u);
}

}  // namespace
