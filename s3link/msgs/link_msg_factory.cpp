/*
 * Turns a message type number into a new, still undecoded answer object. One switch over the
 * classes' own kType constants covers the answers, and a number without a case goes to the base
 * class. Nothing is kept between calls, and the object passes to the caller, which has to delete
 * it. A new answer needs its include and case here and its row in kAnswers of the test, which
 * fails when only one of the two is present.
 */
#include "s3link/msgs/link_msg_factory.h"

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/get_nodes_resp_msg.h"
#include "cluster/msgs/get_pool_resp_msg.h"
#include "cluster/msgs/get_s3_info_resp_msg.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/msgs/mk_dir_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/msgs/set_dir_pattern_msg.h"
#include "msgs/create_groups_snapshot_resp_msg.h"
#include "msgs/down_osd_resp_msg.h"
#include "msgs/get_osd_mappings_resp_msg.h"
#include "msgs/get_osd_states_resp_msg.h"
#include "msgs/get_states_and_mirror_groups_resp_msg.h"
#include "msgs/group_lists_resp_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "msgs/recycle_resp_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_dentry_msg.h"
#include "msgs/set_dir_tiering_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "msgs/set_mirror_group_resp_msg.h"
#include "msgs/unlink_file_msg.h"
#include "s3link/msgs/bucket_link_chunk_op_resp_msg.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"

namespace s3link {

// Type 2184 gives a BucketLinkOpRespMsg, while 2183 has no case and comes back from the base class
// as an object with msgType 0. Callers recognize a type that is not built by that 0, not by a null
// pointer.
NetMessage* LinkMsgFactory::ConstructFromMsgType(unsigned short type) {
  // The labels are compile-time constants, so two answer classes with the same number fail to
  // compile here as duplicate cases.
  switch (type) {
    // Management service: node, OSD, pool and group queries, the mirror-group
    // creator, the object-store records, recycling.
    case GetNodesRespMsg::kType:
      return new GetNodesRespMsg();
    case GetOsdMappingsRespMsg::kType:
      return new GetOsdMappingsRespMsg();
    case SetMirrorGroupRespMsg::kType:
      return new SetMirrorGroupRespMsg();
    case GetMirrorGroupsRespMsg::kType:
      return new GetMirrorGroupsRespMsg();
    case GetOsdStatesRespMsg::kType:
      return new GetOsdStatesRespMsg();
    case GetStatesAndMirrorGroupsRespMsg::kType:
      return new GetStatesAndMirrorGroupsRespMsg();
    case GetPoolRespMsg::kType:
      return new GetPoolRespMsg();
    case GetStandbyGroupsRespMsg::kType:
      return new GetStandbyGroupsRespMsg();
    case CreateGroupsSnapshotRespMsg::kType:
      return new CreateGroupsSnapshotRespMsg();
    case GetGroupsSnapshotRespMsg::kType:
      return new GetGroupsSnapshotRespMsg();
    case DownOsdRespMsg::kType:
      return new DownOsdRespMsg();
    case GetS3InfoRespMsg::kType:
      return new GetS3InfoRespMsg();
    case recycle::RecycleRespMsg::kType:
      return new recycle::RecycleRespMsg();
    // Metadata service: the file-system client's and the link operations'
    // requests.
    case LocateOwnerMDSRespMsg::kType:
      return new LocateOwnerMDSRespMsg();
    case GetEntryInfoRespMsg::kType:
      return new GetEntryInfoRespMsg();
    case ListDirFromOffsetRespMsg::kType:
      return new ListDirFromOffsetRespMsg();
    case MkDirRespMsg::kType:
      return new MkDirRespMsg();
    case MkFileWithPatternRespMsg::kType:
      return new MkFileWithPatternRespMsg();
    case RmDirRespMsg::kType:
      return new RmDirRespMsg();
    case UnlinkFileRespMsg::kType:
      return new UnlinkFileRespMsg();
    case SetDentryRespMsg::kType:
      return new SetDentryRespMsg();
    case SetDirPatternRespMsg::kType:
      return new SetDirPatternRespMsg();
    // The last four metadata answers have the numbers 1156, 1187, 1191 and 1227, among those of
    // the management answers: the number does not tell which service an answer comes from.
    case SetDirTieringRespMsg::kType:
      return new SetDirTieringRespMsg();
    case SetFileS3InfoRespMsg::kType:
      return new SetFileS3InfoRespMsg();
    case SetFileHotSizeRespMsg::kType:
      return new SetFileHotSizeRespMsg();
    case LinkKvRespMsg::kType:
      return new LinkKvRespMsg();
    // Bucket link: the link operation (management), the per-file operation
    // (metadata) and the per-chunk operation (storage).
    case BucketLinkOpRespMsg::kType:
      // A new object has result 0, which reads as success, so RpcResult() tells something only
      // after the payload has been decoded.
      return new BucketLinkOpRespMsg();
    case BucketLinkFileOpRespMsg::kType:
      return new BucketLinkFileOpRespMsg();
    case BucketLinkChunkOpRespMsg::kType:
      return new BucketLinkChunkOpRespMsg();
    default:
      // The qualified name bypasses virtual dispatch; a plain call would enter this override again
      // without end.
      return NetMessageFactory::ConstructFromMsgType(type);
  }
}

}  // namespace s3link
