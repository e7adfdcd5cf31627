#include "net/nic_address.h"

#include <cstring>

NicAddress::NicAddress(NicAddress const& other) { *this = other; }

NicAddress& NicAddress::operator=(NicAddress const& other) {
  if (this == &other) return *this;
  ip = other.ip;
  metric = other.metric;
  scope_id = other.scope_id;
  type = other.type;
  state.store(other.state.load());
  protocol.store(other.protocol.load());
  std::memcpy(name, other.name, sizeof(name));
  state_time = other.state_time;
  prefix_len = other.prefix_len;
  std::lock_guard<std::mutex> lock(unreachable_mutex);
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
  std::lock_guard<std::mutex> lock(unreachable_mutex);
  return unreachable.count(local) != 0;
}

void NicAddress::AddUnreachable(NicAddress const* local) {
  std::lock_guard<std::mutex> lock(unreachable_mutex);
  unreachable.emplace(local, TimeAbs());
}

void NicAddress::SetName(std::string const& text) {
  std::memset(name, 0, sizeof(name));
  std::strncpy(name, text.c_str(), sizeof(name) - 1);
}
