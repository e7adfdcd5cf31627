/*
 * Carries out operations on bucket links by sending the link record to the master management
 * service and handing its answer back. Creating or deleting a link also involves the metadata
 * services: the link id goes into the directory's entry at the owner of its parent, and the
 * tiering setting goes to the owner of the directory itself. These steps run one after another,
 * stop at the first error and are not rolled back, so their order decides what a failure leaves
 * behind. The stop flag and run result are atomics shared with a run's threads; the link
 * operations here neither read nor change them.
 */
#include "s3link/bucket_link_ops.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/set_dir_pattern_msg.h"
#include "cluster/rpc.h"
#include "cluster/stripe_pattern.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/nimb_assert.h"
#include "foundation/path.h"
#include "foundation/pthread.h"
#include "foundation/string_tk.h"
#include "foundation/sys_info.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/set_dentry_msg.h"
#include "msgs/set_dir_tiering_msg.h"
#include "s3link/msgs/bucket_link_op_msg.h"
#include "s3link/msgs/bucket_link_op_resp_msg.h"

namespace s3link {

namespace {

using LinkRpc = RPC<BucketLinkOpRespMsg>;

// Feature bits of a link request.
constexpr uint16_t kDeleteOption = 0x1;
constexpr uint16_t kForceUpdate = 0x4;
constexpr uint16_t kSubscribeOption = 0x8;
// Feature bits of the directory's entry-information request.
constexpr uint16_t kEntryInfoFeatures = 0x2a;
// SetDirTieringMsg: the mode of a linked directory, and the feature bit of
// the request that unlinks it.
constexpr uint8_t kLinkTieringMode = 1;
constexpr uint16_t kUnlinkTiering = 0x1;

// Object-store parts other than the last must be at least 5 MiB; a smaller
// chunk size of a linked directory is raised to 64 MiB.
constexpr uint32_t kMinPartSize = 5u << 20;
constexpr uint32_t kLinkChunkSize = 64u << 20;

// Sends `op` with a copy of `link` to the master management service; the
// answer stays readable in `rpc`.
NimbErr SendLinkOp(LinkRpc& rpc, BucketLinkOp op, BucketLink const& link, uint16_t features,
                   bool history_option = false) {
  BucketLinkOpMsg msg(op, link);
  msg.msgFeatureFlags = features;
  msg.history_option = history_option;
  return rpc.SendWithRetry(msg, true, 0, false);
}

// Sends a metadata request about an entry to the entry's owner, `dir`.
template <typename Resp, typename Req>
NimbErr SendToOwner(ClusterMap& map, Req& req, DFS::DirInfo const& dir) {
  // The answer dies with this local `rpc`, so the helper suits requests of which just the error
  // matters. SetStripSize keeps an RPC of its own where it has to read the answer.
  RPC<Resp> rpc(map, Resp::kType);
  return rpc.SendWithRetry(req, false, dir.owner_mds, dir.entry.IsMirrored());
}

// Goes to the owner of `parent`, which can be another node than the owner of the named directory.
// A `link_id` of 0 takes the link off the entry again.
NimbErr SetDentry(ClusterMap& map, DFS::DirInfo& parent, std::string name, uint32_t link_id) {
  SetDentryMsg req(&parent.entry, std::move(name), link_id);
  return SendToOwner<SetDentryRespMsg>(map, req, parent);
}

// Goes to the owner of the directory itself. Linking passes the new id with no feature bits;
// unlinking passes id 0 together with kUnlinkTiering, and the mode stays the same in both cases.
NimbErr SetDirTiering(ClusterMap& map, DFS::DirInfo const& dir, uint32_t link_id,
                      uint16_t features) {
  SetDirTieringMsg req;
  req.tiering_id = 0;
  req.link = link_id;
  req.mode = kLinkTieringMode;
  // The request points into the caller's `dir`, which therefore has to outlive the send.
  req.entry_info = &dir.entry;
  req.msgFeatureFlags = features;
  return SendToOwner<SetDirTieringRespMsg>(map, req, dir);
}

std::string Now() { return StringTk::ToStr(std::chrono::system_clock::now()); }

}  // namespace

BucketLinkOps::BucketLinkOps(std::shared_ptr<DFS> dfs, Node* local_node, S3Store* s3_store,
                             AwsS3ClientPool* client_pool, ClusterMap cluster_map)
    : dfs(std::move(dfs)),
      local_node(local_node),
      s3_store(s3_store),
      client_pool(client_pool),
      cluster_map(cluster_map) {}

BucketLinkOps::~BucketLinkOps() = default;

// Prepares the flags for another run. It has to come before that run's threads start, because it
// would wipe out a stop or an error they had already reported.
void BucketLinkOps::Reset() {
  keep_running.store(true);
  run_result.store(static_cast<uint32_t>(NimbErr::OK));
}

void BucketLinkOps::SetStopRunning() { keep_running.store(false); }

void BucketLinkOps::SetRuntimeErr(NimbErr err) { run_result.store(static_cast<uint32_t>(err)); }

bool BucketLinkOps::KeepRunning() const { return keep_running.load(); }

// `n` is written only on OK. A link with threads=3 gives 3, threads=1024 is still accepted, and
// threads=1025 is refused with `n` left as it was.
NimbErr BucketLinkOps::RunThreads(BucketLink const& link, uint32_t& n) const {
  if (link.threads > kMaxRunThreads) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Invalid thread count threads={} max={} link={}", link.threads,
             kMaxRunThreads, link.id);
    return NimbErr::InvalidArgument;
  }
  n = link.threads != 0 ? link.threads : static_cast<uint32_t>(SysInfo::NrOnlineCPU());
  return NimbErr::OK;
}

// Turns the exception of a failed thread creation into an error code, so that the caller can wind
// down the threads already running. Other exceptions pass through.
NimbErr BucketLinkOps::StartRunThread(PThread& thread) {
  try {
    if (start_thread) {
      start_thread(thread);
    } else {
      thread.Start();
    }
  } catch (PThreadCreateException const& e) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to start thread={} err={}", thread.GetName(), e.what());
    return NimbErr::InternalError;
  }
  return NimbErr::OK;
}

// `err` is only logged here: `run_result` stays as it is, and no thread is joined.
void BucketLinkOps::StopPartlyStartedRun(char const* what, NimbErr err, uint32_t link_id,
                                         std::initializer_list<std::atomic<bool>*> queues_stopped) {
  NIMB_LOG(LogTopic::s3, kLogErr,
           "Failed to start the {} run, stopping the started threads err={} link={}", what, err,
           link_id);
  // The flag is cleared before the queues are released, so a producer that sees its queue stopped
  // already finds KeepRunning() false.
  SetStopRunning();
  for (std::atomic<bool>* stopped : queues_stopped) stopped->store(true);
}

// Works from checks without side effects to lasting changes: directory lookup and emptiness, chunk
// size, cluster record, directory entry, tiering. An error after the record was created leaves
// that record in the cluster.
NimbErr BucketLinkOps::CreateLink(BucketLink& link, uint32_t& id) {
  id = 0;
  const Path dir(link.dir);
  // The test is made on the normalised path, so that a spelling such as "//" is refused as well.
  if (dir.str().empty() || dir.str() == "/") {
    NIMB_LOG(LogTopic::s3, kLogErr, "root dir cant be link dir");
    return NimbErr::InvalidArgument;
  }
  DFS::DirInfo info;
  NimbErr err = dfs->Locate(dir.str(), info);
  if (err != NimbErr::OK) return err;
  if (!dfs->CheckPathIsEmpty(info)) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Cant create link on nonempty dir");
    return NimbErr::NotEmpty;
  }
  // The cluster keeps the normalised form: file keys are made relative to
  // it. A refused record keeps the caller's text.
  link.dir = dir.str();
  // Done before the record exists: when the chunk size cannot be read or raised, no link is left
  // in the cluster.
  err = SetStripSize(link);
  if (err != NimbErr::OK) return err;

  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  err = SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::CreateLink, 0}, link, 0);
  if (err != NimbErr::OK) return err;
  const uint32_t new_id = rpc.resp->link_id;
  Assert(new_id != 0, link.ToStr());

  // The entry that carries the link id belongs to the parent, so the parent needs a lookup of its
  // own; `info` stays in use for the tiering request.
  DFS::DirInfo parent;
  err = dfs->Locate(dir.dirname().str(), parent);
  if (err != NimbErr::OK) return err;
  err = SetDentry(cluster_map, parent, dir.back(), new_id);
  if (err != NimbErr::OK) return err;
  err = SetDirTiering(cluster_map, info, new_id, 0);
  // The id is handed out after the last step only. If the entry or the tiering update fails, the
  // caller sees 0 although the cluster already holds the record.
  if (err == NimbErr::OK) id = new_id;
  return err;
}

// The caller needs to fill in just `link.id`. An id that is not listed, which includes a link
// already marked Deleted, gives DontExist before any delete request is sent.
NimbErr BucketLinkOps::DeleteLink(BucketLink& link, bool option) {
  std::map<uint32_t, BucketLink> links;
  NimbErr err = ListLinks(links);
  if (err != NimbErr::OK) return err;
  auto listed = links.find(link.id);
  if (listed == links.end()) return NimbErr::DontExist;
  // The directory comes from the cluster's record and replaces the caller's, so a stale or empty
  // `dir` cannot lead the clean-up to another directory.
  link.dir = listed->second.dir;

  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  err =
      SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::DeleteLink, 0}, link, option ? kDeleteOption : 0);
  if (err != NimbErr::OK) return err;

  const Path dir(link.dir);
  DFS::DirInfo info;
  err = dfs->Locate(dir.str(), info);
  // From here on the record is deleted. A directory that has vanished has no entry or tiering left
  // to unset, so this counts as success.
  if (err == NimbErr::DontExist) return NimbErr::OK;
  if (err != NimbErr::OK) return err;
  // A directory that still holds files keeps its link id and tiering.
  if (!dfs->CheckPathIsEmpty(info)) return NimbErr::OK;
  DFS::DirInfo parent;
  err = dfs->Locate(dir.dirname().str(), parent);
  if (err != NimbErr::OK) return err;
  err = SetDentry(cluster_map, parent, dir.back(), 0);
  if (err != NimbErr::OK) return err;
  return SetDirTiering(cluster_map, info, 0, kUnlinkTiering);
}

// Adds to `links` without clearing it, and emplace() keeps an entry that is already there. A
// caller who wants fresh records passes an empty map.
NimbErr BucketLinkOps::ListLinks(std::map<uint32_t, BucketLink>& links) {
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  const NimbErr err = SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::ListLinks, 0}, BucketLink(), 0);
  if (err != NimbErr::OK) return err;
  for (auto const& [id, listed] : rpc.resp->links) {
    if (listed.state.code != BucketLinkState::Deleted) links.emplace(id, listed);
  }
  return NimbErr::OK;
}

NimbErr BucketLinkOps::StatLink(BucketLink& link) {
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  const NimbErr err = SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::StatLink, 0}, link, 0);
  if (err != NimbErr::OK) return err;
  auto const& links = rpc.resp->links;
  Assert(links.size() == 1, "");
  // The Assert above logs an unexpected count and execution goes on, so an empty answer still has
  // to be caught before begin() is dereferenced.
  if (links.empty()) return NimbErr::DontExist;
  // Copied before the state is tested: for a Deleted link the caller gets the record together with
  // DontExist.
  link = links.begin()->second;
  return link.state.code == BucketLinkState::Deleted ? NimbErr::DontExist : NimbErr::OK;
}

NimbErr BucketLinkOps::CleanLink(BucketLink& link) {
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  return SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::CleanLink, 0}, link, 0);
}

// The whole record is sent, but the sub-operation in `op` selects which part of it the cluster
// takes over, such as Config, State or HistoryUpdate.
NimbErr BucketLinkOps::UpdateLink(BucketLink& link, BucketLinkOp op, bool force) {
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  return SendLinkOp(rpc, op, link, force ? kForceUpdate : 0);
}

// Importing becomes ImportFailed and Exporting becomes ExportFailed; a link in another state is
// refused with FatalError and nothing is sent.
NimbErr BucketLinkOps::UpdateStateToFailed(BucketLink& link) {
  uint8_t target;
  if (link.state.code == BucketLinkState::Importing) {
    target = BucketLinkState::ImportFailed;
  } else if (link.state.code == BucketLinkState::Exporting) {
    target = BucketLinkState::ExportFailed;
  } else {
    NIMB_LOG(LogTopic::s3, kLogErr, "Invalid link state={}", link.state.ToStr());
    return NimbErr::FatalError;
  }
  // The caller's record changes before the sends and stays changed if they fail. A second call
  // with the same record would then find ImportFailed or ExportFailed and return FatalError.
  link.state.ChangeTo(target, false, false);
  link.history.state.code = target;
  link.history.end_time = Now();
  // State and history are separate parts of the record and need one update each. The history
  // follows only once the state has been accepted.
  NimbErr err =
      UpdateLink(link, BucketLinkOp{BucketLinkOp::UpdateLink, BucketLinkOp::State}, false);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to update bucketlink err={}", err);
    return err;
  }
  err =
      UpdateLink(link, BucketLinkOp{BucketLinkOp::UpdateLink, BucketLinkOp::HistoryUpdate}, false);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to update bucketlink history err={}", err);
    return err;
  }
  return NimbErr::OK;
}

// `subscribe_state` is set before the send and is not taken back on an error, so after a failure
// the caller's record can differ from the cluster's.
NimbErr BucketLinkOps::SubscribeLink(BucketLink& link, bool option) {
  link.subscribe_state = 1;
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  const NimbErr err = SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::SubscribeLink, 0}, link,
                                 option ? kSubscribeOption : 0);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to subscribe bucketlink err={}", err);
  }
  return err;
}

NimbErr BucketLinkOps::UnSubscribeLink(BucketLink& link) {
  link.subscribe_state = 0;
  link.subscribe_info.clear();
  link.subscribe_mode = 0;
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  const NimbErr err = SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::UnSubscribeLink, 0}, link, 0);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to unsubscribe bucketlink err={}", err);
  }
  return err;
}

NimbErr BucketLinkOps::HistoryLink(BucketLink& link, std::deque<LinkHistory>& history,
                                   bool option) {
  LinkRpc rpc(cluster_map, BucketLinkOpRespMsg::kType);
  const NimbErr err = SendLinkOp(rpc, BucketLinkOp{BucketLinkOp::History, 0}, link, 0, option);
  if (err != NimbErr::OK) return err;
  // The answer is searched by id, since it may come back OK without the asked link. In that case
  // `link` and `history` stay untouched.
  auto found = rpc.resp->links.find(link.id);
  if (found == rpc.resp->links.end()) return NimbErr::DontExist;
  link = found->second;
  // assign() replaces what the caller's deque held before.
  history.assign(rpc.resp->histories.begin(), rpc.resp->histories.end());
  return NimbErr::OK;
}

NimbErr BucketLinkOps::SetStripSize(BucketLink& link) {
  const Path dir(link.dir);
  DFS::DirInfo info;
  NimbErr err = dfs->Locate(dir.str(), info);
  if (err != NimbErr::OK) return err;

  GetEntryInfoMsg get;
  get.entry_info = &info.entry;
  get.msgFeatureFlags = kEntryInfoFeatures;
  // `rpc` owns the answer and with it the pattern that is changed and sent back below, so it has
  // to stay in scope until the second request is done.
  RPC<GetEntryInfoRespMsg> rpc(cluster_map, GetEntryInfoRespMsg::kType);
  err = rpc.SendWithRetry(get, false, info.owner_mds, info.entry.IsMirrored());
  if (err != NimbErr::OK) return err;
  // An OK answer always carries its pattern (the decoder insists on it).
  StripePattern* pattern = rpc.resp->own_pattern.get();
  if (pattern == nullptr) return NimbErr::InternalError;
  const uint32_t old_strip = pattern->chunk_size;
  // A chunk of exactly 5 MiB (5242880 bytes) is left alone, while 5242879 bytes is raised to 64
  // MiB.
  if (old_strip >= kMinPartSize) return NimbErr::OK;

  // Just the chunk size of the pattern that was read is changed, so its other settings, such as
  // the stripe targets, go back as they came.
  pattern->chunk_size = kLinkChunkSize;
  SetDirPatternMsg set;
  set.entry_info = &info.entry;
  set.pattern = pattern;
  err = SendToOwner<SetDirPatternRespMsg>(cluster_map, set, info);
  if (err == NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Set linkroot={} old_strip={} new_strip={}", dir.str(),
             old_strip, kLinkChunkSize);
  }
  return err;
}

}  // namespace s3link
