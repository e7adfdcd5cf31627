// AcknowledgmentStore: the process's index of awaited acknowledgement ids,
// joining a sender that waits for the Acks of its datagrams and the datagram
// server thread that receives them. The application owns the one store. The
// wait maps and the notification belong to the sender, which unregisters its
// ids before it releases them; the store only points to them.
//
// It sits below the message classes: the Ack message calls ReceivedAck
// through the application object, and the datagram servers register and
// wait here. Every datagram server of the process also takes the counter
// part of its acknowledgement ids from the store, so that the ids of all
// the servers that share it stay apart.
// Lock order: the store's mutex before a sender's wait_acks_mutex; the
// store's mutex is never held while a sender sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"

struct WaitAck {
  std::string ack_id;
  // The sender's own reference for this id.
  void* private_data = nullptr;
};

using WaitAckMap = std::map<std::string, WaitAck>;

// A sender's side of the wait: its mutex guards the sender's two wait maps
// (which the sender owns and passes in), its condition is signalled when the
// awaited map becomes empty.
class WaitAckNotification {
 public:
  WaitAckNotification() = default;
  WaitAckNotification(const WaitAckNotification&) = delete;
  WaitAckNotification& operator=(const WaitAckNotification&) = delete;

  // A copy of one of the sender's wait maps, taken under the mutex.
  WaitAckMap CopyOf(WaitAckMap const& map) NIMB_EXCLUDES(wait_acks_mutex) {
    MutexLock lock(wait_acks_mutex);
    return map;
  }

  // Waits once, up to timeout_ms, until `awaited` is empty; true when it
  // is. A wake-up with ids still missing is not waited out again.
  bool WaitUntilEmpty(WaitAckMap const& awaited, int timeout_ms) NIMB_EXCLUDES(wait_acks_mutex) {
    MutexLock lock(wait_acks_mutex);
    if (awaited.empty()) return true;
    wait_acks_complete_cond.WaitFor(lock, std::chrono::milliseconds(timeout_ms));
    return awaited.empty();
  }

  // Moves `ack_id` from `awaited` to `received` when `accept` approves its
  // WaitAck (called under the mutex), and wakes the sender when nothing is
  // awaited any more; an id not in `awaited` changes nothing. False when
  // `accept` refused it.
  template <typename Accept>
  bool Acknowledge(std::string const& ack_id, WaitAckMap& awaited, WaitAckMap& received,
                   Accept&& accept) NIMB_EXCLUDES(wait_acks_mutex) {
    MutexLock lock(wait_acks_mutex);
    auto waiting = awaited.find(ack_id);
    if (waiting == awaited.end()) return true;
    if (!accept(static_cast<WaitAck const&>(waiting->second))) return false;
    received.try_emplace(ack_id, waiting->second);
    awaited.erase(waiting);
    if (awaited.empty()) wait_acks_complete_cond.NotifyAll();
    return true;
  }

 private:
  Mutex wait_acks_mutex;
  CondVar wait_acks_complete_cond;
};

struct AckStoreEntry {
  std::string ack_id;
  WaitAckMap* wait_map = nullptr;
  WaitAckMap* received_map = nullptr;
  WaitAckNotification* notification = nullptr;
};

class AcknowledgmentStore {
 public:
  // The counter value of the next acknowledged send (starting at 0): each
  // call gives another value, whichever server asks.
  uint32_t NextAckCounter() { return ack_counter_.fetch_add(1); }

  // Registers every id of wait_acks; an id registered already keeps its
  // first entry.
  void RegWaitAcks(WaitAckMap* wait_acks, WaitAckMap* received_acks,
                   WaitAckNotification* notification) {
    MutexLock lock(mutex_);
    for (auto const& [id, wait_ack] : *wait_acks) {
      entries_.try_emplace(id,
                           AckStoreEntry{wait_ack.ack_id, wait_acks, received_acks, notification});
    }
  }

  // Removes the entries of the ids still in wait_acks (the ids already
  // acknowledged have left both wait_acks and the store).
  void UnregWaitAcks(WaitAckMap* wait_acks) {
    MutexLock lock(mutex_);
    for (auto const& [id, wait_ack] : *wait_acks) entries_.erase(id);
  }

  // Waits once, up to timeout_ms, until wait_acks is empty; true when it
  // is. A wake-up with ids still missing is not waited out again.
  bool WaitForAckCompletion(WaitAckMap* wait_acks, WaitAckNotification* notification,
                            int timeout_ms) {
    return notification->WaitUntilEmpty(*wait_acks, timeout_ms);
  }

  // Reports one acknowledgement: moves the id from the sender's awaited map
  // to its received map and wakes the sender when nothing is awaited any
  // more. An id nobody awaits is ignored.
  void ReceivedAck(std::string const& ack_id) {
    ReceivedAckIf(ack_id, [](WaitAck const&) { return true; });
  }

  // ReceivedAck for an acknowledgement that counts only when `accept`
  // approves the awaited WaitAck (called under both locks, while the sender
  // still holds what private_data refers to). A refused acknowledgement
  // leaves everything as it was and gives false; otherwise true.
  template <typename Accept>
  bool ReceivedAckIf(std::string const& ack_id, Accept&& accept) {
    MutexLock lock(mutex_);
    auto it = entries_.find(ack_id);
    if (it == entries_.end()) return true;
    AckStoreEntry& entry = it->second;
    if (!entry.notification->Acknowledge(ack_id, *entry.wait_map, *entry.received_map,
                                         std::forward<Accept>(accept))) {
      return false;
    }
    entries_.erase(it);
    return true;
  }

 private:
  std::map<std::string, AckStoreEntry> entries_ NIMB_GUARDED_BY(mutex_);
  Mutex mutex_;
  std::atomic<uint32_t> ack_counter_{0};
};
