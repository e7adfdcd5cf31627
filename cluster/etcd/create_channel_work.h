// The parallel leader search of etcd::Client::Init: three CreateChannelWork
// items on the application's control queue, each trying every third
// endpoint, share one SynchronizedCreateChan result slot. The first item
// that learns the leader publishes the leader's targets so that the others
// try the leader instead of further members; the slot keeps the best channel
// offered (a leader's over any other, then one from an item that found the
// leader). Init owns the slot and the completion counter for the length of
// the search and waits until every item has reported; the queue's workers
// delete the items after Process.
#pragma once

#include <grpcpp/grpcpp.h>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/etcd/client.h"
#include "foundation/work.h"

namespace etcd {

struct SynchronizedCreateChan {
  explicit SynchronizedCreateChan(std::vector<std::string> urls) : cluster(std::move(urls)) {}

  // Offers a channel. It is taken when the slot has none; or when the
  // stored one is not the leader's and this one is; or when the stored one
  // is not the leader's, no channel from an item that found the leader is
  // stored yet and `found_leader` is set.
  void set_chan_ptr(std::shared_ptr<grpc::Channel>& channel, bool leader, std::string uri,
                    bool found_leader);

  std::shared_mutex mutex;
  std::shared_ptr<grpc::Channel> chan;
  Client::ClusterInfo cluster;
  std::set<std::string> leader_targets;
  bool leader = false;        // `chan` leads to the leader
  bool found_leader = false;  // an item learnt the leader and stored a channel
  std::string uri;            // the target of `chan`
  unsigned work_count = 3;
};

class CreateChannelWork : public Work {
 public:
  // What the items report to the waiting Init.
  struct Completion {
    void Add();
    void WaitFor(uint32_t count);

    uint32_t count = 0;
    boost::mutex mutex;
    boost::condition_variable cond;
  };

  CreateChannelWork(unsigned index, Client* client, SynchronizedCreateChan* sync_chan,
                    Completion* done)
      : index_(index), client_(client), sync_chan_(sync_chan), done_(done) {}
  ~CreateChannelWork() override;

  // Searches this item's endpoints, then reports completion.
  void Process(char* in, unsigned in_len, char* out, unsigned out_len) override;

  void Connect();

 private:
  // Tries this item's share of the published leader targets.
  void ConnectLeaderTargets(const std::set<std::string>& leader_targets);

  const unsigned index_;
  Client* const client_;
  SynchronizedCreateChan* const sync_chan_;
  Completion* const done_;
};

}  // namespace etcd
