/*
 * Searches the cluster's endpoints for the etcd leader and keeps the best channel found. An item
 * that wins its claim walks its share of the targets, offers each channel that opens and asks that
 * member who leads. The answer goes two ways through the shared slot: the leader's targets, which
 * turn other items to ConnectLeaderTargets at their next round, and the channel itself, ranked by
 * set_chan_ptr. The slot's lock is not held during network calls, so its state can change between
 * any two steps of an item.
 */
#include "cluster/etcd/create_channel_work.h"

#include <algorithm>
#include <map>

#include "foundation/logger.h"
#include "foundation/string_tk.h"

namespace etcd {

void SynchronizedCreateChan::set_chan_ptr(std::shared_ptr<grpc::Channel>& channel, bool leader,
                                          std::string uri, bool found_leader) {
  WriterLock lock(mutex);
  // A stored leader channel is final, as every way to replace it needs the leader flag unset. A
  // first offer (both flags false) gives way to a non-leader channel with found_leader set; a
  // second such channel is refused, while a leader's channel replaces either.
  const bool take =
      !chan || (!this->leader && leader) || (!this->leader && !this->found_leader && found_leader);
  if (!take) return;
  chan = channel;
  this->leader = leader;
  if (found_leader) this->found_leader = true;
  this->uri = uri;
  NIMB_LOG(LogTopic::etcd, kLogDbg, "set chan leader={} uri={} found_leader={}", leader, this->uri,
           found_leader);
}

void SynchronizedCreateChan::OfferFirstChannel(const std::shared_ptr<grpc::Channel>& channel,
                                               const std::string& target) {
  WriterLock lock(mutex);
  if (chan) return;
  chan = channel;
  leader = false;
  uri = target;
  NIMB_LOG_AS(LogTopic::etcd, kLogDbg, "set_chan_ptr", "set chan leader={} uri={} found_leader={}",
              false, target, false);
}

std::set<std::string> SynchronizedCreateChan::LeaderTargets() const {
  ReaderLock lock(mutex);
  return leader_targets;
}

void SynchronizedCreateChan::PublishLeaderTargets(const std::set<std::string>& targets) {
  WriterLock lock(mutex);
  if (leader_targets.empty()) leader_targets = targets;
}

bool SynchronizedCreateChan::HasLeaderChannel() const {
  ReaderLock lock(mutex);
  return leader;
}

SynchronizedCreateChan::Outcome SynchronizedCreateChan::GetOutcome() const {
  ReaderLock lock(mutex);
  // Copied under one lock, so that the channel, its target and the flag belong together.
  return Outcome{chan, uri, found_leader};
}

bool CreateChannelWork::Completion::Claim(unsigned index) {
  MutexLock lock(mutex_);
  // Index 2 gives the mask 4. The index must stay below 32, the width of the mask, and a bit once
  // set is not cleared.
  const uint32_t bit = uint32_t{1} << index;
  if ((claimed_ & bit) != 0) return false;
  claimed_ |= bit;
  return true;
}

void CreateChannelWork::Completion::Add() {
  MutexLock lock(mutex_);
  ++count_;
  cond_.NotifyAll();
}

void CreateChannelWork::Completion::WaitFor(uint32_t wanted) {
  MutexLock lock(mutex_);
  while (count_ < wanted) cond_.Wait(lock);
}

bool CreateChannelWork::Completion::WaitFor(uint32_t wanted, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(mutex_);
  while (count_ < wanted) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the wait. The count is tested
    // first, so one already reached gives true even with a zero timeout.
    if (left.count() <= 0) return false;
    cond_.WaitFor(lock, left);
  }
  return true;
}

CreateChannelWork::~CreateChannelWork() = default;

void CreateChannelWork::Process(char* /*in*/, unsigned /*in_len*/, char* /*out*/,
                                unsigned /*out_len*/) {
  // The loser of a claim must not reach Add, or the index would be counted twice.
  if (!done_->Claim(index_)) return;
  Connect();
  done_->Add();
}

void CreateChannelWork::Connect() {
  std::vector<std::string> own;
  const std::vector<std::string>& targets = sync_chan_->cluster.targets;
  for (size_t p = 0; p < targets.size(); ++p) {
    // With five targets, item 1 gets positions 1 and 4 and item 2 only position 2; with fewer
    // targets than items, some shares are empty.
    if (p % sync_chan_->work_count == index_) own.push_back(targets[p]);
  }
  std::sort(own.begin(), own.end());

  std::map<uint64_t, std::set<std::string>> member_targets;
  bool members_read = false;
  for (const std::string& target : own) {
    const std::set<std::string> leader_targets = sync_chan_->LeaderTargets();
    if (!leader_targets.empty()) {
      ConnectLeaderTargets(leader_targets);
      return;
    }

    std::shared_ptr<grpc::Channel> channel = client_->Connect(target);
    if (!channel) continue;
    sync_chan_->OfferFirstChannel(channel, target);

    // A failed list leaves members_read false, so the next target is asked again; after one
    // success the same map serves the remaining targets.
    if (!members_read) {
      auto stub = etcdserverpb::Cluster::NewStub(channel);
      etcdserverpb::MemberListResponse members;
      const Status status = client_->MemberListMultiWork(members, stub);
      if (!status.ok()) {
        NIMB_LOG(LogTopic::etcd, kLogWarn, "etcd member={} list err={}", target, status.ToStr());
        continue;
      }
      const std::vector<std::string>& urls = sync_chan_->cluster.urls;
      for (const etcdserverpb::Member& member : members.members()) {
        for (const std::string& client_url : member.clienturls()) {
          // Only an exact match with a configured URL counts. A leader without one is absent from
          // the map, and the lookup below then moves on to the next target.
          if (std::find(urls.begin(), urls.end(), client_url) == urls.end()) continue;
          const std::string ip = StringTk::UrlToIp(client_url);
          if (!ip.empty()) member_targets[member.id()].insert(ip);
        }
      }
      members_read = true;
    }

    auto stub = etcdserverpb::Maintenance::NewStub(channel);
    etcdserverpb::StatusResponse state;
    const Status status = client_->StatusClusterMultiWork(state, stub);
    if (!status.ok()) {
      NIMB_LOG(LogTopic::etcd, kLogWarn, "etcd member={} status err={}", target, status.ToStr());
      continue;
    }
    NIMB_LOG(LogTopic::etcd, kLogInfo, "Got etcd leader id={}", state.leader());

    const auto leader = member_targets.find(state.leader());
    if (leader == member_targets.end()) {
      NIMB_LOG(LogTopic::etcd, kLogInfo,
               "Failed to found leader etcd member={} and try next member", target);
      continue;
    }
    sync_chan_->PublishLeaderTargets(leader->second);
    if (leader->second.count(target) != 0) {
      NIMB_LOG(LogTopic::etcd, kLogInfo, "Found leader {}", target);
      sync_chan_->set_chan_ptr(channel, true, target, true);
      return;
    }
    sync_chan_->set_chan_ptr(channel, false, target, true);
  }
}

void CreateChannelWork::ConnectLeaderTargets(const std::set<std::string>& leader_targets) {
  const std::vector<std::string> ordered(leader_targets.begin(), leader_targets.end());
  for (size_t q = 0; q < ordered.size(); ++q) {
    // With two leader targets, item 0 tries the first, item 1 the second and item 2 none.
    if (q % sync_chan_->work_count != index_) continue;
    if (sync_chan_->HasLeaderChannel()) return;
    std::shared_ptr<grpc::Channel> channel = client_->Connect(ordered[q]);
    if (!channel) continue;
    NIMB_LOG_AS(LogTopic::etcd, kLogInfo, "Connect", "Found leader {}", ordered[q]);
    sync_chan_->set_chan_ptr(channel, true, ordered[q], true);
  }
}

}  // namespace etcd
