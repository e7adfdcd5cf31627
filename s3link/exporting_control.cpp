/*
 * Exports a link's files with cooperating threads and, if the link asks for it, removes the
 * exported files afterwards. A FilesLister walks the linked directory into a bounded queue;
 * FilePutters upload each path, clean its chunks and record the result on the metadata service.
 * Once the putters have ended, DbScaners read back the link keys recorded by this run and
 * FileDeleters remove those files. Control owns the threads: Start launches them and Join must
 * follow, even after a failed start. The threads share the link record, changed under its
 * WriteGuard, and the queues' stop flags.
 */
#include "s3link/exporting_control.h"

#include <chrono>
#include <list>
#include <thread>
#include <utility>

#include "cluster/mirror_mapper.h"
#include "cluster/msgs/link_kv_resp_msg.h"
#include "cluster/rpc.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/path.h"
#include "msgs/link_kv_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "s3link/bucket_link_file_op.h"
#include "s3link/reporter.h"
#include "s3link/state_resyncer.h"
#include "s3link/worker_control.h"

namespace s3link::exporting {

namespace {

// The object-store layer of a file record.
constexpr int32_t kS3Layer = 2;
// The export scope that walks nothing.
constexpr ExportScope kScopeNone = ExportScope::None;
// The entry type of a symbolic link.
constexpr uint32_t kTypeSymlink = 3;

// Without a group mapper the list is empty, and DropKv then sends nothing and reports OK.
std::list<uint16_t> MdsGroups(BucketLinkOps const& ops) {
  std::list<uint16_t> ids;
  std::list<OsdGroup> groups;
  if (ops.cluster_map.mds_groups != nullptr)
    ops.cluster_map.mds_groups->GetMappingAsLists(ids, groups);
  return ids;
}

// Needs both the switch and mode 2. PutOne, Join and the deleters all ask this one function, so
// link keys are written exactly when a removal phase may read them.
bool RemovalOn(BucketLink const& link) {
  return link.export_removal && link.export_removal_mode == 2;
}

// Converts seconds to the milliseconds that Pause takes: 3 becomes 3000.
uint32_t Secs(int n) { return static_cast<uint32_t>(n) * 1000; }

// The loop of a putter or deleter thread: takes paths from `queue` one at a
// time while the run may go on. A thread that leaves before the queue's end
// marks it stopped, so that its writer does not wait on a full queue.
// `ended` tells whether the queue's end was reached; the thread raises the
// stop flag otherwise, after its guarded body, on every path.
template <typename Each>
void DrainPaths(BucketLinkOps const& ops, PathQueue& queue, char const* who, pthread_t id,
                bool& ended, Each each) {
  NIMB_LOG(LogTopic::s3, kLogInfo, "Start {} id={}", who, id);
  while (MayGoOn(ops)) {
    std::vector<std::string> got = queue.Fetch(1);
    // An empty fetch is the end of the queue. Leaving through the loop condition keeps `ended`
    // false, which the caller turns into the stop flag.
    if (got.empty()) {
      ended = true;
      break;
    }
    each(got.front());
  }
  NIMB_LOG(LogTopic::s3, kLogInfo, "Stop {} id={}", who, id);
}

}  // namespace

// A missing application counts as one that is ending, so without it no path is processed.
bool AppGone(BucketLinkOps const& ops) {
  AbstractApp* app = ops.cluster_map.app;
  return app == nullptr || app->GetSelfTerminate();
}

// Also honours a stop of this run alone. The retry loops in PutOne and RemoveOne ask AppGone
// instead, so a stopped run does not by itself cut off their repeats for a path already taken.
bool MayGoOn(BucketLinkOps const& ops) { return !AppGone(ops) && ops.KeepRunning(); }

// A set export_pause replaces the sleep altogether and is also told of pauses of 0 ms, which
// otherwise return at once.
void Pause(BucketLinkOps const& ops, uint32_t ms) {
  if (ops.export_pause) {
    ops.export_pause(ms);
  } else if (ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
}

// The first error wins, as several threads may report one; ExportLink turns a non-zero value into
// a failed run.
void SetExportErr(BucketLink& link, NimbErr err) {
  BucketLink::WriteGuard guard(link);
  if (link.export_err == 0) link.export_err = static_cast<uint32_t>(err);
}

// For link 3 the whole-link prefix is "3:", and that of a run started at T is "3:T:", so the first
// covers the keys of every run. The closing colon keeps "3:" from matching the keys of link 30.
std::string LinkKeyPrefix(BucketLink const& link, bool run) {
  if (!run) return fmt::format("{}:", link.id);
  return fmt::format("{}:{}:", link.id, link.history.start_time);
}

// ---- FilesLister ----

FilesLister::FilesLister(BucketLinkOps* ops, std::shared_ptr<DFS> dfs, BucketLink* link,
                         PathQueue* files)
    : PThread("s3link_list"), ops(ops), dfs(std::move(dfs)), link(link), files(files) {
  // Registered here and not in Run, so the queue knows of its writer before any putter starts.
  // FinishWrite at the end of Run is the counterpart.
  files->nr_writers.fetch_add(1);
}

void FilesLister::Run() {
  GuardedRun([this] {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Start to walk link={}", BucketLink(*link).ToStr());
    DFS::ScanDirArgs args;
    args.path = link->dir;
    // Never drop the files of a page at a full queue: a file left out of the
    // walk would be missing from a run that ends Exported.
    args.wait_when_full = true;
    DFS::ScanDirOut out;
    out.count = 0;
    out.files = files;
    // The history's running total is counted here, under the record's lock,
    // because the reporter copies the record while the walk goes on; the
    // walk counts the files it queues and those it cannot judge.
    auto on_file = [this](std::string& p) {
      const NimbErr r = OnFile(p);
      if (r == NimbErr::OK || r == DFS::kScanStatusNotClear) {
        BucketLink::WriteGuard guard(*link);
        ++link->history.total;
      }
      return r;
    };
    // With nothing in scope the walk is left out, out.count stays 0 and the run goes on to end
    // with a total of 0.
    if (link->export_cfg.scope != kScopeNone) {
      dfs->ScanDir(args, out, ops->keep_running, on_file);
    }
    uint64_t total = 0;
    {
      // The walk's own count replaces the running total, so that export_total and the history
      // agree once the walk is over.
      BucketLink::WriteGuard guard(*link);
      link->export_total = out.count;
      link->history.total = out.count;
      total = link->export_total;
    }
    NIMB_LOG(LogTopic::s3, kLogInfo, "Finished to walk link={} export_total={}", link->id, total);
  });
  // On every path, or the putters wait for the end of the queue for ever.
  files->FinishWrite();
}

// Judges one path for the walk. OK lets it be queued and Ignore leaves it out; InternalError marks
// a file that cannot be judged, which is also added to the skipped count. The counters are changed
// under the link's lock because putters and the reporter use the record at the same time.
NimbErr FilesLister::OnFile(std::string const& path) {
  DFS::FileInfo info;
  if (dfs->FillFileInfo(path, link->import_cfg.bucket_id, info) != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to fill file info ignored fpath={}", path);
    return NimbErr::Ignore;
  }
  // Decided before the scope check, so a symbolic link is counted as skipped whatever the scope
  // says.
  if (info.entry.entry_type == kTypeSymlink) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Skip symlink file={}", path);
    BucketLink::WriteGuard guard(*link);
    ++link->history.skipped;
    return NimbErr::InternalError;
  }
  const NimbErr r = ops->IsInExportScope(*link, path, info);
  switch (r) {
    case NimbErr::OK:
      return NimbErr::OK;
    case NimbErr::Ignore:
      NIMB_LOG(LogTopic::s3, kLogDbg, "File not in scope file={}", path);
      return NimbErr::Ignore;
    case NimbErr::InternalError: {
      NIMB_LOG(LogTopic::s3, kLogDbg, "File status unknown skipped file={}", path);
      BucketLink::WriteGuard guard(*link);
      ++link->history.skipped;
      return NimbErr::InternalError;
    }
    default: {
      uint64_t failed = 0;
      {
        BucketLink::WriteGuard guard(*link);
        // The file is not queued, so no putter will count it: its failure has to enter the history
        // here. The new value is copied out so that logging happens without the lock.
        failed = ++link->history.data_failed;
      }
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to check need upload file={} err={} data_failed={}",
               path, r, failed);
      return NimbErr::Ignore;
    }
  }
}

// ---- DbScaner ----

DbScaner::DbScaner(BucketLinkOps* ops, BucketLink* link, PathQueue* queue, unsigned mirror_group_id)
    : PThread("linkkv_scan"), ops(ops), link(link), queue(queue), mirror_group_id(mirror_group_id) {
  // Counted at construction, so that a deleter that starts before this scaner already finds a
  // writer registered. Each scaner accounts for one FinishWrite, which Join supplies for those
  // that could not start.
  queue->nr_writers.fetch_add(1);
}

// Pages through one metadata group's link keys and queues the paths stored under them. `last` is
// the cursor; it moves on after a page has been queued, so a failed request is repeated for the
// same page.
void DbScaner::Run() {
  GuardedRun([this] {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Start DbScaner id={} mds={}", GetID(), mirror_group_id);
    // The run's own prefix limits the removal to files whose keys this run recorded; keys of other
    // runs are not listed.
    const std::string prefix = LinkKeyPrefix(*link, true);
    std::string last;
    int failures = 0;
    while (MayGoOn(*ops)) {
      LinkKvMsg req;
      req.op = LinkKvMsg::kOpList;
      req.size = static_cast<int32_t>(page_size);
      req.key = last;
      req.prefix = prefix;
      RPC<LinkKvRespMsg> rpc(ops->cluster_map, LinkKvRespMsg::kType);
      const NimbErr err = rpc.SendWithRetry(req, false, mirror_group_id, true);
      if (err != NimbErr::OK) {
        NIMB_LOG(LogTopic::s3, kLogWarn, "Failed list kv from mds ={} link={} err={}",
                 mirror_group_id, link->id, err);
        // A group that keeps failing would hold the run for ever: its files
        // stay in place and the run fails.
        if (++failures >= ops->link_kv_attempts) {
          NIMB_LOG(LogTopic::s3, kLogErr, "Give up listing kv from mds ={} link={} err={}",
                   mirror_group_id, link->id, err);
          SetExportErr(*link, err);
          break;
        }
        // Reached while attempts remain: with link_kv_attempts at 3, the first two failures in a
        // row pause and the third gives up.
        Pause(*ops, ops->link_kv_pause_ms);
        continue;
      }
      // Only failures in a row count towards giving up, so a long listing survives scattered
      // errors.
      failures = 0;
      LinkKvRespMsg const& page = *rpc.resp;
      NIMB_LOG(LogTopic::s3, kLogDbg, "DbScaner list={} mds={} last={}", page.entries.size(),
               mirror_group_id, last);
      for (std::string entry : page.entries) {
        NIMB_LOG(LogTopic::s3, kLogCtx, "DbScaner path={}", entry);
        queue->Add(entry);
      }
      last = page.last_key;
      // A short page is the last one. If page_size were 100, 250 records would take pages of 100,
      // 100 and 50, while 200 records would need a third, empty page to end.
      if (page.entries.size() < page_size) break;
    }
    NIMB_LOG(LogTopic::s3, kLogInfo, "End DbScaner id={} mds={}", GetID(), mirror_group_id);
  });
  // On every path, or the deleters wait for the end of the queue for ever.
  queue->FinishWrite();
}

// ---- FilePutter ----

FilePutter::FilePutter(int index, BucketLinkOps* ops, BucketLink* link,
                       BucketLinkExportHint const& hint, PathQueue* files, std::shared_ptr<DFS> dfs)
    : PThread("s3link_put" + std::to_string(index)),
      ops(ops),
      link(link),
      single_file(hint.single_file),
      skip_upload(hint.skip_upload),
      update_state(hint.update_state),
      path(hint.path),
      files(files),
      dfs(std::move(dfs)) {}

void FilePutter::Run() {
  bool ended = false;
  GuardedRun([this, &ended] {
    DrainPaths(*ops, *files, "FilePutter", GetID(), ended,
               [this](std::string const& f) { PutOne(f); });
  });
  if (!ended) files->stopped.store(true);
}

// Takes one file through the whole export: check that it is unused, upload, find its owner, clean
// its chunks, and record it as lying in the object store. That record comes last, so a file that
// fails earlier does not get it. Each way out reports through FileExportRecord exactly once, which
// keeps export_done in step with the paths handled; a new return has to do the same.
void FilePutter::PutOne(std::string const& fpath) {
  NimbErr r = dfs->CheckFileUnused(fpath);
  if (r != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "File is in use f={}", fpath);
    FileExportRecord(r);
    return;
  }

  std::string new_etag;
  std::string new_key;
  DFS::FileInfo info;
  // Only a failed or timed-out RPC is worth another try; any other result, good or bad, ends the
  // loop at once.
  for (int i = 0;; ++i) {
    r = ExportOne(fpath, new_etag, new_key, info);
    if (r != NimbErr::RpcSendFailed && r != NimbErr::RpcTimedout) break;
    NIMB_LOG(LogTopic::s3, kLogWarn, "Export failed link={} f={} err={} retried={}", link->id,
             fpath, r, i);
    // Tested before the pause, so the last failure is not followed by a useless wait.
    if (i == kAttempts - 1) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to export link={} f={} err={}", link->id, fpath,
               r);
      break;
    }
    // Waits 1 s after the first failure, 2 s after the second, and so on up to 10 s.
    Pause(*ops, Secs(std::min(i + 1, 10)));
    if (AppGone(*ops)) {
      // An ending application leaves the file unfinished, so it is reported as failed even if the
      // upload itself went through.
      FileExportRecord(NimbErr::RpcSendFailed);
      return;
    }
  }
  if (AppGone(*ops)) {
    FileExportRecord(NimbErr::RpcSendFailed);
    return;
  }
  if (r != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to export link={} f={} err={}", link->id, fpath, r);
    FileExportRecord(r);
    return;
  }

  DFS::DirInfo owner;
  // Looked up before the clean-up, so that a file whose owner cannot be found does not reach
  // CleanOne. SetS3Info needs the result to address its request.
  r = dfs->Locate(fpath, owner);
  if (r != NimbErr::OK) {
    FileExportRecord(r);
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to locate fpath={} err={}", fpath, r);
    return;
  }
  NIMB_LOG(LogTopic::s3, kLogDbg, "fpath={}, new_etag={}", fpath, new_etag);

  std::string link_key;
  if (RemovalOn(*link)) {
    // The key starts with the run's prefix, which is how DbScaner finds it. For link 3, start time
    // T, entry E1, parent P1 and name a it reads "3:T:E1#P1#a". With removal off it stays empty
    // and no key is recorded.
    link_key = fmt::format("{}{}#{}#{}", LinkKeyPrefix(*link, true), info.entry.entry_id,
                           info.entry.parent_entry_id, info.entry.file_name);
  }

  // Remembers the state from before the upload. The metadata still says "not in the bucket" when
  // CleanOne reads it again, because the new record is written only at the end.
  const bool was_not_in_bucket = info.s3_info.ons3 == 0;
  NimbErr c = NimbErr::OK;
  for (int j = 0;;) {
    if (AppGone(*ops)) {
      FileExportRecord(NimbErr::RpcSendFailed);
      return;
    }
    c = CleanOne(fpath, was_not_in_bucket);
    if (c == NimbErr::OK || c == NimbErr::DontExist) break;
    // The refusal to drop the only copy of a file's data depends on the
    // file alone: no repeat can change it.
    if (c == NimbErr::NoDataAvailable) break;
    // The counter is still 0 after the first failure, so the first repeat comes at once, then
    // after 1 s, 2 s, up to 10 s.
    Pause(*ops, Secs(std::min(j, 10)));
    NIMB_LOG(LogTopic::s3, kLogWarn, "Delete failed f={} link={} err={} retried={}", fpath,
             link->id, c, j);
    if (++j == kAttempts) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to delete f={} link={} err={}", fpath, link->id,
               c);
      break;
    }
  }
  if (AppGone(*ops)) {
    FileExportRecord(NimbErr::RpcSendFailed);
    return;
  }
  if (c != NimbErr::OK) {
    FileExportRecord(c);
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to CleanOne fpath={} err={}", fpath, c);
    return;
  }

  // The upload and the clean-up have both succeeded by now. The link key travels in this same
  // request, so a file without the record has no key for the removal phase to find.
  r = SetS3Info(owner, fpath, new_etag, new_key, link_key);
  if (r != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to set file layer=S3 link={} f={} err={}", link->id,
             fpath, r);
  }
  FileExportRecord(r);
}

NimbErr FilePutter::SetS3Info(DFS::DirInfo const& owner, std::string const& fpath,
                              std::string const& etag, std::string const& key,
                              std::string const& link_key) {
  SetFileS3InfoMsg req;
  // Points into `owner`, which has to live until the send has returned.
  req.entry_info = &owner.entry;
  req.layer = kS3Layer;
  req.etag = etag;
  req.s3_key = key;
  req.key = link_key;
  req.path = fpath;
  // The flags announce which optional fields the message carries: the path in every case, the key
  // only when there is one.
  req.msgFeatureFlags = SetFileS3InfoMsg::kFeaturePath;
  if (!link_key.empty()) req.msgFeatureFlags |= SetFileS3InfoMsg::kFeatureKey;
  RPC<SetFileS3InfoRespMsg> rpc(ops->cluster_map, SetFileS3InfoRespMsg::kType);
  return rpc.SendWithRetry(req, false, owner.owner_mds, owner.entry.IsMirrored());
}

// Runs once per attempt and reads the file's information afresh each time. `info` is also an
// output: PutOne later takes the entry ids for the link key and the earlier bucket state from it.
NimbErr FilePutter::ExportOne(std::string fpath, std::string& new_etag, std::string& new_key,
                              DFS::FileInfo& info) {
  if (skip_upload) return NimbErr::OK;
  NimbErr r = dfs->FillFileInfo(fpath, link->import_cfg.bucket_id, info);
  if (r != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to fill file info, fpath={}", fpath);
    return r;
  }
  // A file that belongs to another link is refused; NotSupported is not an RPC error, so PutOne
  // does not repeat it.
  if (info.s3_info.link != link->id) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Invalid linkid={} path={}", info.ToStr(), fpath);
    return NimbErr::NotSupported;
  }
  return ops->ExportFile(*link, fpath, info, new_etag, new_key);
}

// Tells the file's chunks that they need no upload any more. A single-file export goes further and
// gives up the local data, see CleanSingle.
NimbErr FilePutter::CleanOne(std::string fpath, bool was_not_in_bucket) {
  if (single_file) return CleanSingle(fpath);
  DFS::FileInfo info;
  NimbErr r = dfs->FillFileInfo(fpath, link->import_cfg.bucket_id, info);
  if (r != NimbErr::OK) return r;
  // Changes this local copy alone: the upload has just succeeded but is not yet in the metadata,
  // so the chunk operation would otherwise be given the old state.
  if (was_not_in_bucket) info.s3_info.ons3 = 1;
  BucketLinkFileOp op(FileOpCode::SetDontUpload);
  // Starts from "no problem found"; after the chunk operation, op.err is the only field read back.
  op.any_dirty = false;
  op.all_exported = true;
  op.err = NimbErr::OK;
  ops->OperateFileChunks(*link, info, op, was_not_in_bucket);
  return op.err;
}

// Frees the local data of one exported file. The steps run from check to loss: the bucket state is
// verified, the hot size is set to 0, the chunks are marked, and the data is dropped at the end. A
// failure before the last steps returns with the data still in place.
NimbErr FilePutter::CleanSingle(std::string const& fpath) {
  DFS::DirInfo owner;
  NimbErr r = dfs->Locate(fpath, owner);
  if (r != NimbErr::OK) return r;
  DFS::FileInfo info;
  r = dfs->FillFileInfo(fpath, link->import_cfg.bucket_id, info);
  if (r != NimbErr::OK) return r;
  // The local data is the only copy of a file whose data is not in the
  // bucket: it stays, and so does its hot size.
  if (info.s3_info.ons3 == 0) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Keep local data of a file not in the bucket fpath={} fi={}",
             fpath, info.ToStr());
    return NimbErr::NoDataAvailable;
  }
  SetFileHotSizeMsg req;
  req.entry_info = &owner.entry;
  req.hot_size = 0;
  RPC<SetFileHotSizeRespMsg> rpc(ops->cluster_map, SetFileHotSizeRespMsg::kType);
  // A mirrored entry is addressed through its mirror group, as in SetS3Info.
  r = rpc.SendWithRetry(req, false, owner.owner_mds, owner.entry.IsMirrored());
  if (r != NimbErr::OK) return r;
  BucketLinkFileOp op(FileOpCode::SetDontUpload);
  ops->OperateFileChunks(*link, info, op, false);
  return dfs->DropFileData(fpath);
}

// Reports the end of one file. A single-file run stores the code where Control::FileResult can
// hand it to the caller and leaves the link's counters alone. Otherwise export_done grows for
// failures too, so it measures progress and the history splits it into good and bad.
void FilePutter::FileExportRecord(NimbErr r) {
  if (single_file) {
    if (result != nullptr) result->store(static_cast<uint32_t>(r));
    return;
  }
  BucketLink::WriteGuard guard(*link);
  ++link->export_done;
  if (r == NimbErr::OK) {
    ++link->history.data_succeeded;
  } else {
    ++link->history.data_failed;
  }
}

// ---- FileDeleter ----

FileDeleter::FileDeleter(int index, BucketLinkOps* ops, BucketLink* link,
                         BucketLinkExportHint const& hint, PathQueue* queue,
                         std::shared_ptr<DFS> dfs)
    : PThread("s3link_delete" + std::to_string(index)),
      ops(ops),
      link(link),
      single_file(hint.single_file),
      skip_upload(hint.skip_upload),
      update_state(hint.update_state),
      path(hint.path),
      queue(queue),
      dfs(std::move(dfs)) {}

void FileDeleter::Run() {
  bool ended = false;
  GuardedRun([this, &ended] {
    DrainPaths(*ops, *queue, "FileDeleter", GetID(), ended,
               [this](std::string const& f) { RemoveOne(f); });
  });
  // One deleter that leaves early stops the queue for all, so the scaners do not block on it when
  // it is full.
  if (!ended) queue->stopped.store(true);
}

// Removes an exported file and then tries the directory step for its path. Giving up is only
// logged and sets no export error, so a file that cannot be removed does not fail the run.
void FileDeleter::RemoveOne(std::string const& fpath) {
  int k = 0;
  for (;;) {
    if (AppGone(*ops)) return;
    const NimbErr r = DeleteFile(fpath);
    // A file that is already gone is as good as removed, which makes a repeat after a lost answer
    // harmless.
    if (r == NimbErr::OK || r == NimbErr::DontExist) break;
    Pause(*ops, Secs(std::min(k, 5)));
    NIMB_LOG(LogTopic::s3, kLogWarn, "Delete failed f={} link={} err={} retried={}", fpath,
             link->id, r, k);
    if (++k >= kAttempts) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to delete f={} link={} err={}", fpath, link->id,
               r);
      break;
    }
  }
  for (;;) {
    if (AppGone(*ops)) return;
    const NimbErr r = DeleteDir(fpath);
    // NotEmpty is a normal end: a directory that still holds entries has to stay, and repeating
    // would not change that.
    if (r == NimbErr::OK || r == NimbErr::DontExist || r == NimbErr::NotEmpty) return;
    Pause(*ops, Secs(std::min(k, 5)));
    NIMB_LOG(LogTopic::s3, kLogWarn, "Delete failed f={} link={} err={} retried={}", fpath,
             link->id, r, k);
    if (++k > kAttempts - 1) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to delete f={} link={} err={}", fpath, link->id,
               r);
      return;
    }
  }
}

// With removal off it reports OK without touching the file. A path outside the linked directory
// gets DontExist, which RemoveOne takes as finished, so such a path is not retried.
NimbErr FileDeleter::DeleteFile(std::string fpath) {
  if (!RemovalOn(*link)) return NimbErr::OK;
  // The paths come from the metadata services' link-key records: only a
  // file below the linked directory is the run's to remove.
  if (!DFS::IsBelow(link->dir, fpath)) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Unexpected file={} link={}", fpath, link->dir);
    return NimbErr::DontExist;
  }
  return dfs->UnlinkFile(std::move(fpath), false);
}

NimbErr FileDeleter::DeleteDir(std::string fpath) {
  if (!RemovalOn(*link)) return NimbErr::OK;
  // The linked directory itself is kept. Both sides are compared in Path's string form, and the
  // answer DontExist ends the caller's loop.
  if (fpath.empty() || Path(fpath).str() == Path(link->dir).str()) return NimbErr::DontExist;
  // Only a path below the linked directory: "/lx/y" is not below "/l".
  if (DFS::IsBelow(link->dir, fpath)) {
    return dfs->UnlinkDir(link->dir, std::move(fpath));
  }
  NIMB_LOG(LogTopic::s3, kLogErr, "Unexpected dir={} link={}", fpath, link->dir);
  return NimbErr::DontExist;
}

// ---- Control ----

Control::Control(BucketLinkOps* ops, BucketLink* link, BucketLinkExportHint const& hint,
                 int threads)
    : ops(ops), link(link), hint(hint), files(kQueueCapacity), threads(threads) {
  {
    BucketLink::WriteGuard guard(*link);
    // The counters of the previous run would otherwise be added to, as the putters only increment
    // them.
    if (link->export_done != 0 || link->export_total != 0) {
      NIMB_LOG(LogTopic::s3, kLogInfo, "Last export done={} total={} link={}", link->export_done,
               link->export_total, link->id);
      link->export_done = 0;
      link->export_total = 0;
    }
    // Every run, a single file's too, starts without the error of an
    // earlier one.
    link->export_err = 0;
  }
  // Directories may have changed since an earlier run on the same DFS object, so nothing cached
  // then is used for this one.
  ops->dfs->ClearDirCache();
  if (hint.single_file) {
    // A single file needs one putter and neither lister nor reporter; these two pointers stay
    // null, which is why Start and Join test hint.single_file before using them.
    putters.push_back(std::make_unique<FilePutter>(0, ops, link, hint, &files, ops->dfs));
    putters.back()->result = &file_result;
  } else {
    reporter = std::make_unique<Reporter>(
        ops, link, BucketLinkOp{BucketLinkOp::UpdateLink, BucketLinkOp::ExportProgress},
        ops->report_interval);
    // Built before any thread is started, so the lister is registered as a writer of `files` by
    // the time a putter fetches from it.
    lister = std::make_unique<FilesLister>(ops, ops->dfs, link, &files);
    for (int i = 0; i < threads; ++i) {
      putters.push_back(std::make_unique<FilePutter>(i, ops, link, hint, &files, ops->dfs));
    }
  }
  resyncer = std::make_unique<StateResyncer>(ops, link, ops->report_interval);
}

// Defined here, where reporter.h and state_resyncer.h are included, so that the owning pointers
// delete complete types.
Control::~Control() = default;

// Clears the link's old keys, then starts the threads one after another; after the first failure
// nothing more is started. The caller has to call Join in either case. A failure to clear the keys
// does not hold the start back: DropKv has noted it in export_err, and it is returned at the end.
NimbErr Control::Start() {
  const NimbErr dropped = DropKv(true);
  auto start = [this](PThread& thread) { return ops->StartRunThread(thread); };
  // The workers come first, as the putters' object and chunk work depends on them.
  start_err = ops->worker_control->StartWorkers(start);
  if (hint.single_file) {
    // Stands in for the lister: the one path is queued before its putter starts.
    files.Add(hint.path);
  } else {
    if (start_err == NimbErr::OK) start_err = start(*reporter);
    if (start_err == NimbErr::OK) start_err = start(*lister);
  }
  if (start_err == NimbErr::OK) start_err = start(*resyncer);
  for (auto& p : putters) {
    if (start_err == NimbErr::OK) start_err = start(*p);
  }
  if (start_err != NimbErr::OK) {
    // Threads already running must leave instead of waiting for partners that were not started;
    // the queue's stop flag is handed over so that it is raised as well.
    ops->StopPartlyStartedRun("export", start_err, link->id, {&files.stopped});
    return start_err;
  }
  return dropped;
}

// Ends the run in the order of its data flow: lister, putters, the optional removal phase,
// reporter, resyncer, and the workers last. The reporter therefore still runs during the removal.
// The first error met is the one returned.
NimbErr Control::Join() {
  // A thread that was not started is only marked joined.
  if (!hint.single_file) lister->Join();
  for (auto& p : putters) p->Join();

  NimbErr result = start_err;
  // Entered after all putters have been joined, so no further key of this run can appear while the
  // scaners read.
  if (RemovalOn(*link) && !hint.single_file && start_err == NimbErr::OK) {
    // Local to this block, so the scaners and deleters that point to it must be gone before it is.
    // The scaners are declared after it and are destroyed first; the deleters are a member and are
    // cleared by hand below.
    PathQueue removal(kQueueCapacity);
    std::vector<std::unique_ptr<DbScaner>> scaners;
    // One scaner per metadata group, because each group is asked for its own keys.
    for (uint16_t id : MdsGroups(*ops)) {
      scaners.push_back(std::make_unique<DbScaner>(ops, link, &removal, id));
    }
    for (int i = 0; i < threads; ++i) {
      deleters.push_back(std::make_unique<FileDeleter>(i, ops, link, hint, &removal, ops->dfs));
    }
    NimbErr started = NimbErr::OK;
    for (auto& s : scaners) {
      if (started == NimbErr::OK) started = ops->StartRunThread(*s);
      // A scaner that never ran never ends its writing.
      if (started != NimbErr::OK) removal.FinishWrite();
    }
    for (auto& d : deleters) {
      if (started == NimbErr::OK) started = ops->StartRunThread(*d);
    }
    if (started != NimbErr::OK) {
      ops->StopPartlyStartedRun("export removal", started, link->id, {&removal.stopped});
      // ExportLink reads start_err after Join, so a removal phase that could not start fails the
      // run just like a failed Start.
      start_err = started;
      result = started;
    }
    for (auto& s : scaners) s->Join();
    for (auto& d : deleters) d->Join();
    deleters.clear();
    // The deleters are done with this run's keys; they are dropped under the run's prefix alone.
    const NimbErr dropped = DropKv(false);
    if (result == NimbErr::OK) result = dropped;
  }

  if (!hint.single_file) {
    // Raised before the Join, as this is how the reporter learns that no more progress will come;
    // the resyncer below ends the same way.
    reporter->finished.store(true);
    reporter->Join();
  }
  resyncer->finished.store(true);
  resyncer->Join();
  NIMB_LOG(LogTopic::s3, kLogInfo, "Stop the dynamic work after export");
  ops->worker_control->StopWorkers();
  return result;
}

// Deletes link keys on every metadata group: those of all runs when `all` is set, otherwise those
// of this run. A group that fails for good does not keep the others from being tried; the returned
// error is that of the last such group, while export_err keeps the first.
NimbErr Control::DropKv(bool all) {
  LinkKvMsg req;
  req.op = LinkKvMsg::kOpDelete;
  req.size = 1000;
  req.key = "";
  // The argument is inverted: `all` asks for the short prefix "3:", its absence for the run's
  // "3:T:".
  req.prefix = LinkKeyPrefix(*link, !all);
  NimbErr result = NimbErr::OK;
  for (uint16_t id : MdsGroups(*ops)) {
    for (int attempt = 1;; ++attempt) {
      // Leaves this group without an error; the remaining groups reach the same test and end at
      // once.
      if (AppGone(*ops)) break;
      RPC<LinkKvRespMsg> rpc(ops->cluster_map, LinkKvRespMsg::kType);
      const NimbErr err = rpc.SendWithRetry(req, false, id, true);
      if (err == NimbErr::OK) break;
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed DeletRange kv from mds ={} link={} err={}", id,
               link->id, err);
      // Records left behind would be found again by a later removal phase
      // of the same prefix: give the group up and fail the run.
      if (attempt >= ops->link_kv_attempts) {
        NIMB_LOG(LogTopic::s3, kLogErr, "Give up deleting kv from mds ={} link={} err={}", id,
                 link->id, err);
        SetExportErr(*link, err);
        result = err;
        break;
      }
      // Reached while attempts remain: with link_kv_attempts at 3, a failing group gets three
      // requests with two pauses between them.
      Pause(*ops, ops->link_kv_pause_ms);
    }
  }
  return result;
}

}  // namespace s3link::exporting
