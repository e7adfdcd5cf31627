/*
 * Decides whether a connect result deserves a log line; each setter updates its fields under one
 * exclusive lock, so the queries never see a half-made change.
 */
#include "net/node_conn_pool_error_state.h"

bool NodeConnPoolErrorState::ShouldPrintConnectedLogMsg(std::string const& addr,
                                                        NicAddrType type) const {
  ReaderLock lock(lock_);
  if (failed_ || last_addr_.empty()) return true;
  return addr != last_addr_ || type != last_type_;
}

bool NodeConnPoolErrorState::ShouldPrintConnectFailedLogMsg(std::string const& addr,
                                                            NicAddrType type) const {
  ReaderLock lock(lock_);
  if (failed_) return false;
  if (last_addr_.empty()) return true;
  // With A as the last good address, a failure on A prints and one on B stays silent.
  return addr == last_addr_ && type == last_type_;
}

void NodeConnPoolErrorState::set_conn_success(std::string const& addr, NicAddrType type) {
  WriterLock lock(lock_);
  last_addr_ = addr;
  last_type_ = type;
  failed_ = false;
}

void NodeConnPoolErrorState::set_conn_failed() {
  WriterLock lock(lock_);
  // last_type_ can stay stale because both queries test failed_ before comparing types.
  last_addr_.clear();
  failed_ = true;
}

bool NodeConnPoolErrorState::failed() const {
  ReaderLock lock(lock_);
  return failed_;
}
