// MetaTools: finds the metadata service that owns a path's entry. Starting
// at the service that holds the root, it asks one service after the other
// (LocateOwnerMDSMsg) until one answers with the entry at the wanted depth
// of the path, following at most 129 redirects. Two static operations with
// no state of their own; they read the caller's metadata-node registry and
// metadata mirror-group map (neither owned) and send through the process's
// request executor, so they may run in many threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/nimb_err.h"
#include "foundation/path.h"
#include "msgs/entry_info.h"

class MirrorMapper;
class Node;
class NodeStoreServers;

class MetaTools {
 public:
  // Redirects a walk may take before it gives up, plus one.
  static constexpr uint32_t kHopBudget = 130;

  // Walks from the root service to the service that owns the entry at
  // `search_depth` of `path` and copies that entry into `*out`, which is
  // written only on success. UknownNode when the root or a redirect target
  // is not registered, RpcSendFailed when an exchange got no answer, a
  // service's error as it answered, InternalError when a service answers a
  // depth not beyond the previous one or the hop budget runs out.
  static NimbErr FindOwner(MirrorMapper* mirrors, NodeStoreServers* mds_nodes, Path* path,
                           uint32_t search_depth, EntryInfo* out);

  // The owner of the path's last entry (with `parent`, of the directory
  // that holds it): its entry into `*out` and its node into `node_out`. The
  // root (the empty path) is answered without a request. When the walk
  // succeeded but its owner is not registered, `*out` holds the entry found
  // and `node_out` is empty.
  static NimbErr RefOwnerMDS(MirrorMapper* mirrors, NodeStoreServers* mds_nodes, Path* path,
                             bool parent, std::shared_ptr<Node>& node_out, EntryInfo* out);

  // The number of components of the path: its slashes, plus one when it
  // does not begin with a slash; 0 for the empty path (the root).
  static uint32_t Depth(Path const& path);

  // The node id that serves an owner: the owner itself, or for a mirrored
  // owner (flag 2) the current master of that metadata mirror group, 0 when
  // the group is unknown.
  static uint32_t OwnerNodeId(MirrorMapper* mirrors, uint32_t owner, uint32_t flags);
};
