// SocketConnDetector: the set of NICs (address and NIC type) that went
// down, which the watcher of stream connections of a cluster daemon works
// through. Node::UpdateNics adds the peer NICs that a node's new NIC lists
// report down. The application owns the detector and serves it through
// getSocketConndetector(); the tool has none. `rwlock` guards the set:
// writers hold it exclusively, readers shared.
#pragma once

#include <set>

#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "net/simple_nic_address.h"

class SocketConnDetector {
 public:
  // Adds the entries under the write lock.
  void AddFailedNics(std::set<SimpleNicAddress> const& nics) {
    WriterLock lock(rwlock_);
    failed_nics_.insert(nics.begin(), nics.end());
  }

  // A copy of the set, taken under the read lock.
  std::set<SimpleNicAddress> FailedNics() const {
    ReaderLock lock(rwlock_);
    return failed_nics_;
  }

 private:
  mutable SharedMutex rwlock_;
  std::set<SimpleNicAddress> failed_nics_ NIMB_GUARDED_BY(rwlock_);
};
