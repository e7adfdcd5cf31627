// MdsFake: scripted metadata services for tests, over one WirePeer that
// listens on one port of several loopback addresses, one address per
// metadata node of a test (127.0.0.x), so that a walk over several nodes or
// a mirror group's master and slave can be told apart by address. It
// answers the owner-lookup requests (LocateOwnerMDSMsg, 2035) from a script
// per address, in arrival order; a request beyond its address's script
// closes the stream (no answer), as the peer does for types without a
// default reply. The fake owns its peer; `peer()` reaches its other
// scripts, silences and records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/nimb_err.h"
#include "msgs/entry_info.h"
#include "testing/wire_peer.h"

class MdsFake {
 public:
  // The answer to one owner-lookup request: a result and the entry at which
  // the service stopped, with its depth.
  struct LocateAnswer {
    NimbErr result = NimbErr::OK;
    EntryInfo entry;
    uint32_t depth = 0;
  };
  // A received owner-lookup request and the address it came in on.
  struct LocateRequest {
    std::string addr;
    uint32_t search_depth = 0;
    uint32_t curr_depth = 0;
    EntryInfo entry;
    std::string path;
  };

  explicit MdsFake(std::vector<std::string> addrs = {"127.0.0.1"});

  WirePeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }

  // Answers to the next owner-lookup requests on `addr`, appended.
  void AnswerLocate(std::string const& addr, std::vector<LocateAnswer> const& answers);
  // The owner-lookup requests received so far, in arrival order; a request
  // whose payload does not decode is left out.
  std::vector<LocateRequest> LocateRequests() const;

  static WirePeer::Action LocateReply(LocateAnswer const& answer);

 private:
  WirePeer peer_;
};
