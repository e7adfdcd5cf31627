/*
 * Sends an operation on one bucket-linked file to the metadata owner of its parent directory. Both
 * path-based calls resolve the parent with LocateParent, return its error without sending, and
 * hand the file name to SendFileOp.
 */
#include <cstdint>
#include <string>
#include <utility>

#include "cluster/rpc.h"
#include "foundation/logger.h"
#include "fsclient/dfs.h"
// The message class lives with the other bucket-link messages.
#include "s3link/msgs/bucket_link_file_op_msg.h"

NimbErr DFS::SendFileOp(DirInfo& dir, std::string name, uint32_t op) {
  s3link::BucketLinkFileOpMsg req;
  req.op = op;
  req.file_name = std::move(name);
  // The request only points at dir.entry, so dir must outlive the send.
  req.parent_info = &dir.entry;
  RPC<s3link::BucketLinkFileOpRespMsg> rpc(cluster_map, s3link::BucketLinkFileOpRespMsg::kType);
  return rpc.SendWithRetry(req, false, dir.owner_mds, dir.entry.IsMirrored());
}

NimbErr DFS::DropFileData(std::string path) {
  DirInfo d;
  std::string name;
  NimbErr err = LocateParent(path, d, name);
  if (err != NimbErr::OK) return err;
  err = SendFileOp(d, std::move(name), s3link::BucketLinkFileOpMsg::kOpDropLocalData);
  NIMB_LOG(LogTopic::s3, kLogInfo, "Droped clean data of file {}", path);
  // A file that is already gone has nothing left to drop, so DontExist counts as success here.
  return err == NimbErr::DontExist ? NimbErr::OK : err;
}

NimbErr DFS::CheckFileUnused(std::string path) {
  DirInfo d;
  std::string name;
  const NimbErr err = LocateParent(path, d, name);
  if (err != NimbErr::OK) return err;
  return SendFileOp(d, std::move(name), s3link::BucketLinkFileOpMsg::kOpCheckUnused);
}
