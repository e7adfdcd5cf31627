/*
 * Finds the entry of a path and the metadata node that owns it by asking node after node,
 * beginning at the root. RefOwnerMDS turns the path into a search depth, lets FindOwner walk to
 * that depth, then maps the entry's owner to a node; an empty path is answered from the root node
 * without a request. Both steps resolve owners through OwnerNodeId, because a mirrored entry names
 * a group, not a node.
 */
#include "fsclient/meta_tools.h"

#include <algorithm>

#include "cluster/mirror_mapper.h"
#include "cluster/node_store_servers.h"
#include "foundation/logger.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "net/msg_lib_executor.h"
#include "net/node.h"
#include "net/reply.h"
#include "net/rpc_timeout_cfg.h"

namespace {

constexpr char kRootEntryId[] = "vard";

// The root entry as a walk starts from it or the root lookup answers it.
EntryInfo RootEntry(uint32_t owner, uint32_t flags, std::string file_name) {
  EntryInfo e;
  e.owner_node_id = owner;
  e.entry_id = kRootEntryId;
  e.file_name = std::move(file_name);
  e.entry_type = EntryInfo::kTypeDirectory;
  e.flags = flags;
  return e;
}

}  // namespace

// Counts path components by their slashes: "/d/f" and "d/f" both give 2.
uint32_t MetaTools::Depth(Path const& path) {
  std::string const& text = path.str();
  if (text.empty()) return 0;
  const auto slashes = static_cast<uint32_t>(std::count(text.begin(), text.end(), '/'));
  return text.front() == '/' ? slashes : slashes + 1;
}

// Without the mirrored flag `owner` already is a node id; with it, group 10 whose master is node 3
// gives 3. A result of 0 means no node could be named.
uint32_t MetaTools::OwnerNodeId(MirrorMapper* mirrors, uint32_t owner, uint32_t flags) {
  if ((flags & EntryInfo::kFlagMirrored) == 0) return owner;
  // Group ids are 16 bits wide; a wider one names no group.
  if (mirrors == nullptr || owner > 0xffff) return 0;
  return mirrors->master_id(static_cast<uint16_t>(owner));
}

// Writes `*out` only on success. For "/d/f" at depth 2, the root may answer depth 1 with another
// owner, which is then asked with curr_depth 1 and answers depth 2.
NimbErr MetaTools::FindOwner(MirrorMapper* mirrors, NodeStoreServers* mds_nodes, Path* path,
                             uint32_t search_depth, EntryInfo* out) {
  std::shared_ptr<Node> node = mds_nodes->RefRootNode(mirrors);
  if (node == nullptr) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to find root mds search={}", path->str());
    return NimbErr::UknownNode;
  }
  EntryInfo current = RootEntry(node->num_id, 0, path->back());
  uint32_t last_depth = 0;
  uint32_t budget = kHopBudget;
  const RpcTimeoutCfg timeout{0, true, false};
  for (;;) {
    LocateOwnerMDSMsg req;
    req.search_depth = search_depth;
    req.curr_depth = last_depth;
    req.entry_info = &current;
    req.path = path;
    Reply reply;
    const bool answered = MsgLib::SendReq(*node, req, LocateOwnerMDSRespMsg::kType, reply, timeout);
    auto* resp = answered ? reply.As<LocateOwnerMDSRespMsg>() : nullptr;
    if (resp == nullptr) return NimbErr::RpcSendFailed;
    if (resp->RpcResult() != NimbErr::OK) return resp->RpcResult();

    EntryInfoWithDepth const& found = resp->entry;
    // Tested before the progress check below, since a search for depth 0 is answered with depth 0,
    // equal to the initial `last_depth`.
    if (found.depth == search_depth) {
      *out = static_cast<EntryInfo const&>(found);
      return NimbErr::OK;
    }
    // Each further hop must resolve more of the path, so nodes pointing at each other cannot keep
    // the walk going.
    if (found.depth <= last_depth) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Unexpected depth dei={} last={} path={}", found.depth,
               last_depth, path->str());
      return NimbErr::InternalError;
    }
    // The budget counts requests, so the last one allowed ends the walk after kHopBudget - 1 moves
    // to another node.
    if (--budget == 0) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Reached max steps taken_steps={} path={}", kHopBudget - 1,
               path->str());
      return NimbErr::InternalError;
    }
    node = mds_nodes->RefNode(OwnerNodeId(mirrors, found.owner_node_id, found.flags));
    if (node == nullptr) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to ref mds={}", found.owner_node_id);
      return NimbErr::UknownNode;
    }
    // Copied because `found` refers into `reply`, which ends with this iteration, while the next
    // request points at `current`.
    current = static_cast<EntryInfo const&>(found);
    last_depth = found.depth;
  }
}

NimbErr MetaTools::RefOwnerMDS(MirrorMapper* mirrors, NodeStoreServers* mds_nodes, Path* path,
                               bool parent, std::shared_ptr<Node>& node_out, EntryInfo* out) {
  if (path->str().empty()) {
    node_out = mds_nodes->RefRootNode(mirrors);
    if (node_out == nullptr) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to ref root mds path={}", path->str());
      return NimbErr::UknownNode;
    }
    std::string extra = out->extra;  // the caller's, kept
    if (mds_nodes->IsRootMirrored()) {
      *out = RootEntry(mds_nodes->root_node_id(), EntryInfo::kFlagMirrored, "");
    } else {
      *out = RootEntry(node_out->num_id, 0, "");
    }
    out->extra = std::move(extra);
    return NimbErr::OK;
  }
  // The path is not empty here, so the depth is at least 1 and `depth - 1` cannot wrap.
  const uint32_t depth = Depth(*path);
  const NimbErr err = FindOwner(mirrors, mds_nodes, path, parent ? depth - 1 : depth, out);
  if (err != NimbErr::OK) return err;
  // The node that answered need not be the owner, so the owner is resolved from the entry itself.
  const uint32_t id = OwnerNodeId(mirrors, out->owner_node_id, out->flags);
  node_out = mds_nodes->RefNode(id);
  if (node_out == nullptr) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Unknown mds={} path={}", id, path->str());
    return NimbErr::UknownNode;
  }
  return NimbErr::OK;
}
