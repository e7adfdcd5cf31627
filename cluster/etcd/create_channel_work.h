// The parallel leader search of etcd::Client::Init: three CreateChannelWork
// items on the application's control queue, each trying every third
// endpoint, share one SynchronizedCreateChan result slot. The first item
// that learns the leader publishes the leader's targets so that the others
// try the leader instead of further members; the slot keeps the best channel
// offered (a leader's over any other, then one from an item that found the
// leader). Init waits until every item has reported. An item runs once, on
// the thread that claims it first: a worker of the queue, or Init's own
// thread once no worker has taken it within one call deadline (Init's
// caller may be the queue's only free worker, or every worker may wait on
// the client's lock). The slot and the completion counter are shared with
// the items, so that an item the queue serves after Init has ended finds
// them still there, sees itself claimed and does nothing; the queue's
// workers delete the items after Process.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cluster/etcd/client.h"
#include "foundation/cond_var.h"
#include "foundation/mutex.h"
#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "foundation/work.h"

namespace etcd {

// The search's result slot; `mutex` guards the channel, the leader targets
// and the flags. `cluster` and `work_count` do not change during a search.
class SynchronizedCreateChan {
 public:
  // What the search ended with.
  struct Outcome {
    std::shared_ptr<grpc::Channel> chan;
    std::string uri;
    bool found_leader = false;
  };

  explicit SynchronizedCreateChan(std::vector<std::string> urls) : cluster(std::move(urls)) {}

  // Offers a channel. It is taken when the slot has none; or when the
  // stored one is not the leader's and this one is; or when the stored one
  // is not the leader's, no channel from an item that found the leader is
  // stored yet and `found_leader` is set.
  void set_chan_ptr(std::shared_ptr<grpc::Channel>& channel, bool leader, std::string uri,
                    bool found_leader) NIMB_EXCLUDES(mutex);
  // Stores a channel to a member that is not known to lead, only when the
  // slot holds none yet.
  void OfferFirstChannel(const std::shared_ptr<grpc::Channel>& channel, const std::string& target)
      NIMB_EXCLUDES(mutex);
  // The published leader targets (empty until an item learnt the leader).
  std::set<std::string> LeaderTargets() const NIMB_EXCLUDES(mutex);
  // Publishes the leader's targets unless some are published already.
  void PublishLeaderTargets(const std::set<std::string>& targets) NIMB_EXCLUDES(mutex);
  // True when the stored channel leads to the leader.
  bool HasLeaderChannel() const NIMB_EXCLUDES(mutex);
  Outcome GetOutcome() const NIMB_EXCLUDES(mutex);

 private:
  mutable SharedMutex mutex;
  std::shared_ptr<grpc::Channel> chan NIMB_GUARDED_BY(mutex);

 public:
  const Client::ClusterInfo cluster;

 private:
  std::set<std::string> leader_targets NIMB_GUARDED_BY(mutex);
  bool leader NIMB_GUARDED_BY(mutex) = false;  // `chan` leads to the leader
  // an item learnt the leader and stored a channel
  bool found_leader NIMB_GUARDED_BY(mutex) = false;
  std::string uri NIMB_GUARDED_BY(mutex);  // the target of `chan`

 public:
  const unsigned work_count = 3;
};

class CreateChannelWork : public Work {
 public:
  // What the items report to the waiting Init.
  class Completion {
   public:
    // Claims item `index` for the calling thread; false when another thread
    // claimed it before.
    bool Claim(unsigned index) NIMB_EXCLUDES(mutex_);
    void Add() NIMB_EXCLUDES(mutex_);
    void WaitFor(uint32_t count) NIMB_EXCLUDES(mutex_);
    // The same, for at most `timeout`; false when the time ran out first.
    bool WaitFor(uint32_t count, std::chrono::milliseconds timeout) NIMB_EXCLUDES(mutex_);

   private:
    uint32_t count_ NIMB_GUARDED_BY(mutex_) = 0;
    uint32_t claimed_ NIMB_GUARDED_BY(mutex_) = 0;  // one bit per item index
    Mutex mutex_;
    CondVar cond_;
  };

  CreateChannelWork(unsigned index, Client* client,
                    std::shared_ptr<SynchronizedCreateChan> sync_chan,
                    std::shared_ptr<Completion> done)
      : index_(index), client_(client), sync_chan_(std::move(sync_chan)), done_(std::move(done)) {}
  ~CreateChannelWork() override;

  // Unless the item was claimed already: searches this item's endpoints,
  // then reports completion.
  void Process(char* in, unsigned in_len, char* out, unsigned out_len) override;

  void Connect();

 private:
  // Tries this item's share of the published leader targets.
  void ConnectLeaderTargets(const std::set<std::string>& leader_targets);

  const unsigned index_;
  Client* const client_;
  const std::shared_ptr<SynchronizedCreateChan> sync_chan_;
  const std::shared_ptr<Completion> done_;
};

}  // namespace etcd
