// AcknowledgmentStore: the process's index of awaited acknowledgement ids,
// joining a sender that waits for the Acks of its datagrams and the datagram
// server thread that receives them. The application owns the one store. The
// wait maps and the notification belong to the sender, which unregisters its
// ids before it releases them; the store only points to them.
//
// It sits below the message classes: the Ack message calls ReceivedAck
// through the application object, and the datagram servers register and
// wait here.
// Lock order: the store's mutex before a sender's wait_acks_mutex; the
// store's mutex is never held while a sender sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

struct WaitAck {
  std::string ack_id;
  // The sender's own reference for this id.
  void* private_data = nullptr;
};

using WaitAckMap = std::map<std::string, WaitAck>;

struct WaitAckNotification {
  // Guards the sender's two wait maps.
  std::mutex wait_acks_mutex;
  // Signalled when the awaited map becomes empty.
  std::condition_variable wait_acks_complete_cond;
};

struct AckStoreEntry {
  std::string ack_id;
  WaitAckMap* wait_map = nullptr;
  WaitAckMap* received_map = nullptr;
  WaitAckNotification* notification = nullptr;
};

class AcknowledgmentStore {
 public:
  // Registers every id of wait_acks; an id registered already keeps its
  // first entry.
  void RegWaitAcks(WaitAckMap* wait_acks, WaitAckMap* received_acks,
                   WaitAckNotification* notification) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& [id, wait_ack] : *wait_acks) {
      entries_.try_emplace(id,
                           AckStoreEntry{wait_ack.ack_id, wait_acks, received_acks, notification});
    }
  }

  // Removes the entries of the ids still in wait_acks (the ids already
  // acknowledged have left both wait_acks and the store).
  void UnregWaitAcks(WaitAckMap* wait_acks) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto const& [id, wait_ack] : *wait_acks) entries_.erase(id);
  }

  // Waits once, up to timeout_ms, until wait_acks is empty; true when it
  // is. A wake-up with ids still missing is not waited out again.
  bool WaitForAckCompletion(WaitAckMap* wait_acks, WaitAckNotification* notification,
                            int timeout_ms) {
    std::unique_lock<std::mutex> lock(notification->wait_acks_mutex);
    if (wait_acks->empty()) return true;
    notification->wait_acks_complete_cond.wait_until(
        lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms));
    return wait_acks->empty();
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
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(ack_id);
    if (it == entries_.end()) return true;
    AckStoreEntry& entry = it->second;
    {
      std::lock_guard<std::mutex> wait_lock(entry.notification->wait_acks_mutex);
      auto waiting = entry.wait_map->find(ack_id);
      if (waiting != entry.wait_map->end()) {
        if (!accept(static_cast<WaitAck const&>(waiting->second))) return false;
        entry.received_map->try_emplace(ack_id, waiting->second);
        entry.wait_map->erase(waiting);
        if (entry.wait_map->empty()) entry.notification->wait_acks_complete_cond.notify_all();
      }
    }
    entries_.erase(it);
    return true;
  }

 private:
  std::map<std::string, AckStoreEntry> entries_;
  std::mutex mutex_;
};
