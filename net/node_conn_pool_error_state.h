// NodeConnPoolErrorState: one per connection pool, the peer address and NIC
// type of the last successful connection and whether the last acquire found
// no route at all. The pool logs connect successes and failures only when
// they change this state, so a flapping or dead peer writes one line per
// change instead of one per attempt. Has its own reader-writer lock, never
// taken while another pool lock is wanted.
#pragma once

#include <string>

#include "foundation/shared_mutex.h"
#include "foundation/thread_annotations.h"
#include "net/nic_address.h"

class NodeConnPoolErrorState {
 public:
  // True when the state is failed or fresh, or `addr`/`type` differ from
  // the last successful connection.
  bool ShouldPrintConnectedLogMsg(std::string const& addr, NicAddrType type) const;
  // False when failed; true when fresh; else true exactly when `addr` and
  // `type` are those of the last successful connection.
  bool ShouldPrintConnectFailedLogMsg(std::string const& addr, NicAddrType type) const;
  void set_conn_success(std::string const& addr, NicAddrType type);
  // The last acquire found no route: forget the address, mark failed.
  void set_conn_failed();
  bool failed() const;

 private:
  std::string last_addr_ NIMB_GUARDED_BY(lock_);
  NicAddrType last_type_ NIMB_GUARDED_BY(lock_) = NICADDRTYPE_TCP;
  bool failed_ NIMB_GUARDED_BY(lock_) = false;
  mutable SharedMutex lock_;
};
