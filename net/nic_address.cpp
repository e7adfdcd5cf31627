/*
 * Copies interface address records and keeps each one's health data, the state with its change
 * time and the unreachable map, consistent under a per-record lock. Methods that involve two
 * records snapshot the source under its lock, release it, then lock the target. Readers return
 * values or copies, so no lock outlives a call.
 */
#include "net/nic_address.h"

#include <cstring>

NicAddress::NicAddress(NicAddress const& other) { *this = other; }

NicAddress& NicAddress::operator=(NicAddress const& other) {
  if (this == &other) return *this;
  ip = other.ip;
  metric = other.metric;
  scope_id = other.scope_id;
  type = other.type;
  // The state and its change time are written together under the source's
  // lock (ChangeState), so they are read together under it.
  NicState other_state;
  TimeAbs other_state_time;
  {
    // This lock is released before the target's is taken, so two threads assigning a pair of
    // records to each other cannot deadlock.
    MutexLock other_lock(other.unreachable_mutex);
    other_state = other.state.load();
    other_state_time = other.state_time;
  }
  protocol.store(other.protocol.load());
  std::memcpy(name, other.name, sizeof(name));
  prefix_len = other.prefix_len;
  MutexLock lock(unreachable_mutex);
  state.store(other_state);
  state_time = other_state_time;
  unreachable.clear();
  return *this;
}

std::string NicAddress::TypeToStr() const {
  switch (type) {
    case NICADDRTYPE_TCP:
      return "tcp";
    case NICADDRTYPE_RDMA:
      return "rdma";
    case NICADDRTYPE_NAMEDSOCK:
      return "named";
  }
  return "unknown";
}

bool NicAddress::IsUnreachable(NicAddress const* local) const {
  MutexLock lock(unreachable_mutex);
  return unreachable.count(local) != 0;
}

void NicAddress::AddUnreachable(NicAddress const* local) {
  MutexLock lock(unreachable_mutex);
  unreachable.emplace(local, TimeAbs());
}

void NicAddress::RemoveUnreachable(NicAddress const* local) {
  MutexLock lock(unreachable_mutex);
  unreachable.erase(local);
}

std::vector<NicAddress const*> NicAddress::UnreachableLocals() const {
  MutexLock lock(unreachable_mutex);
  // The caller walks this snapshot without the lock, so marks may be added or removed meanwhile.
  std::vector<NicAddress const*> locals;
  for (auto const& [local, since] : unreachable) locals.push_back(local);
  return locals;
}

size_t NicAddress::CopyUnreachableOf(NicAddress const& other) {
  std::map<NicAddress const*, TimeAbs> copy;
  {
    MutexLock other_lock(other.unreachable_mutex);
    copy = other.unreachable;
  }
  // Passing the record itself also works, because the two locks are never held together.
  MutexLock lock(unreachable_mutex);
  unreachable = std::move(copy);
  return unreachable.size();
}

bool NicAddress::ChangeState(NicState new_state) {
  MutexLock lock(unreachable_mutex);
  // Repeated checks with an unchanged result stop here, leaving the time of the last change
  // intact.
  if (state.load() == new_state) return false;
  state.store(new_state);
  state_time = TimeAbs();
  return true;
}

TimeAbs NicAddress::StateTime() const {
  MutexLock lock(unreachable_mutex);
  return state_time;
}

void NicAddress::SetName(std::string const& text) {
  std::memset(name, 0, sizeof(name));
  // strncpy adds no terminator when the text fills the bound; for 20 characters, 15 are copied and
  // the zeroed name[15] ends the string.
  std::strncpy(name, text.c_str(), sizeof(name) - 1);
}
