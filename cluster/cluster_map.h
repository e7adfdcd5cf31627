// ClusterMap: the handles to the shared cluster-state objects that a request
// carries with it (the file-system client and the bucket link copy it into
// every RPC they build). A plain record of nine pointers, copied by value and
// owning nothing: the objects it points to are shared and outlive every
// copy.
#pragma once

#include <cstdint>
#include <memory>

class AbstractApp;
class MirrorMapper;
class Node;
class NodeStoreServers;
class OsdMapper;
class PoolStore;
class S3Store;

class ClusterMap {
 public:
  // The metadata node to send to: with `is_group` the low 16 bits of `id`
  // are a metadata mirror-group id, which becomes the group's current master
  // (0 for an unknown group; read under the group map's shared lock only);
  // then the node with that id from the metadata node registry. Null when
  // there is none.
  std::shared_ptr<Node> RefMds(uint32_t id, bool is_group) const;

  AbstractApp* app = nullptr;
  NodeStoreServers* mgr_nodes = nullptr;
  MirrorMapper* mds_groups = nullptr;  // metadata mirror groups
  NodeStoreServers* mds_nodes = nullptr;
  NodeStoreServers* oss_nodes = nullptr;
  MirrorMapper* oss_groups = nullptr;  // storage mirror groups
  OsdMapper* osd_map = nullptr;
  PoolStore* pools = nullptr;
  S3Store* s3_store = nullptr;
};
