// StorageFake: scripted storage services for tests, over one WirePeer that
// listens on one port of several loopback addresses, so that each storage
// host of a test can have an address of its own. It answers the storage-path
// statistics requests (StatStoragePathMsg, 2031) from a script of figures,
// in arrival order over all addresses; once the script is used up, the
// peer's default answer follows (the result set by set_osd_result, all
// figures 0). The fake owns its peer; `peer()` reaches its other scripts
// and records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/nimb_err.h"
#include "testing/wire_peer.h"

class StorageFake {
 public:
  // The answer of one statistics request.
  struct PathStat {
    NimbErr result = NimbErr::OK;
    uint64_t total_space = 0;
    uint64_t free_space = 0;
    uint64_t total_inodes = 0;
    uint64_t free_inodes = 0;
  };
  // A received statistics request: the address it came in on, the OSD id
  // of its payload and its header's feature flags.
  struct PathStatRequest {
    std::string addr;
    uint16_t osd_id = 0;
    uint16_t feature_flags = 0;
  };

  explicit StorageFake(std::vector<std::string> addrs = {"127.0.0.1"});

  WirePeer& peer() { return peer_; }
  uint16_t port() const { return peer_.port(); }

  // Answers to the next statistics requests, appended to the script.
  void AnswerPathStats(std::vector<PathStat> const& answers);
  // The statistics requests received so far, in arrival order.
  std::vector<PathStatRequest> PathStatRequests() const;

  static WirePeer::Action PathStatReply(PathStat const& answer);

 private:
  WirePeer peer_;
};
