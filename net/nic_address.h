// NicAddress: one address of a network interface of a node, with its kind,
// state, link protocol and the local NICs from which it proved unreachable.
// Records live by value in std::list<NicAddress>; `unreachable` is keyed by
// the address of local records, so a local NIC must never move while peers
// may refer to it. A copy carries every field except the unreachable map.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "foundation/mutex.h"
#include "foundation/thread_annotations.h"
#include "foundation/time_abs.h"
#include "net/ip_addr.h"

enum NicAddrType : int32_t {
  NICADDRTYPE_TCP = 0,
  NICADDRTYPE_RDMA = 1,
  NICADDRTYPE_NAMEDSOCK = 2,
};

enum NicState : int32_t {
  NIC_STATE_UP = 0,
  NIC_STATE_DOWN = 1,
};

// Link protocol codes of NicAddress::protocol.
enum NicProtocol : int32_t {
  NIC_PROTOCOL_ETH = 0,
  NIC_PROTOCOL_IB = 1,
  NIC_PROTOCOL_ROCE = 2,
};

class NicAddress {
 public:
  IpAddr ip;
  int32_t metric = 0;
  // Index of the kernel interface carrying the address; -1 when none.
  int32_t scope_id = -1;
  NicAddrType type = NICADDRTYPE_TCP;
  std::atomic<NicState> state{NIC_STATE_UP};
  std::atomic<int32_t> protocol{NIC_PROTOCOL_ETH};
  // Local NICs from which connecting to this NIC failed, with the wall-clock
  // time of the first failure; a null key stands for unbound connections.
  std::map<NicAddress const*, TimeAbs> unreachable NIMB_GUARDED_BY(unreachable_mutex);
  char name[16] = {};

 private:
  // Guards `unreachable`; writers of `state` and `state_time` hold it too.
  mutable Mutex unreachable_mutex;

 public:
  TimeAbs state_time NIMB_GUARDED_BY(unreachable_mutex);
  // Netmask length in bits.
  uint8_t prefix_len = 0;

  NicAddress() = default;
  NicAddress(NicAddress const& other);
  NicAddress& operator=(NicAddress const& other);
  ~NicAddress() = default;

  // "tcp", "rdma", "named" or "unknown".
  std::string TypeToStr() const;
  bool IsUnreachable(NicAddress const* local) const NIMB_EXCLUDES(unreachable_mutex);
  // Records `local` with the current wall-clock time; a known entry keeps its first time.
  void AddUnreachable(NicAddress const* local) NIMB_EXCLUDES(unreachable_mutex);
  // Forgets `local`.
  void RemoveUnreachable(NicAddress const* local) NIMB_EXCLUDES(unreachable_mutex);
  // The local NICs of the unreachable map, in key order.
  std::vector<NicAddress const*> UnreachableLocals() const NIMB_EXCLUDES(unreachable_mutex);
  // Replaces this record's unreachable map by a copy of `other`'s; the
  // number of entries copied.
  size_t CopyUnreachableOf(NicAddress const& other) NIMB_EXCLUDES(unreachable_mutex);
  // Stores `new_state` and stamps `state_time` with the wall clock, under
  // the record's lock, when the state differs; true when it did.
  bool ChangeState(NicState new_state) NIMB_EXCLUDES(unreachable_mutex);
  // `state_time`, read under the record's lock.
  TimeAbs StateTime() const NIMB_EXCLUDES(unreachable_mutex);
  // Copies `text` into `name`, cut to 15 characters.
  void SetName(std::string const& text);
};
