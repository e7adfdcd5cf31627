#include "s3link/importing_file_stages.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cluster/rpc.h"
#include "foundation/logger.h"
#include "fsclient/dfs.h"
#include "msgs/set_file_hot_size_msg.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/importing_control.h"
#include "s3link/importing_object_file.h"
#include "tiering/aws_s3_client_pool.h"
#include "tiering/context.h"
#include "tiering/s3_io.h"

namespace s3link::importing {

namespace {

bool Transient(NimbErr err) { return err == NimbErr::RpcSendFailed || err == NimbErr::RpcTimedout; }

// Whether a file creation that ended with `err` would end so on every run:
// the file system refuses the name (too long, invalid), or an entry of the
// other kind holds the path (NotDir, CreateOneMeta). Anything else (the
// services unreachable, a quota, no space, a directory gone meanwhile) may
// pass.
bool PathRefusedForGood(NimbErr err) {
  return err == NimbErr::NameTooLong || err == NimbErr::InvalidArgument || err == NimbErr::NotDir;
}

// Whether a HEAD that answered S3RetryLater found no client to send it
// with: the pool holds none for the run's bucket configuration, as none
// could be built. No request reached the store, so the object did not
// fail.
bool NoClient(BucketLinkOps const& ops, tiering::S3IO const& io) {
  if (ops.client_pool == nullptr) return true;
  if (!ops.client_pool->Reference(io.bucket_cfg, false)) return true;
  ops.client_pool->Release(io.bucket_cfg, false);
  return false;
}

// Whether a preload that ended with `err` was kept from the object by
// this node's state: a quota stop, or the storage services (or, through
// them, the store) that could not be reached or asked to retry later.
bool PreloadHeldByTheNode(NimbErr err) { return err == NimbErr::QuotaExceeded || Transient(err); }

// Whether the file at `path`, whose preload ended with `err`, is gone.
// SaveError and DontExist are what a file removed meanwhile answers, but
// the chunk operation answers them too with the file still there (a
// storage target that failed to save, an entry it did not find): only a
// lookup of the file that finds nothing says it is gone. A lookup that
// fails itself says nothing.
bool FileRemoved(DFS& dfs, std::string const& path, uint32_t bucket_id, NimbErr err) {
  if (err != NimbErr::SaveError && err != NimbErr::DontExist) return false;
  DFS::FileInfo info;
  return dfs.FillFileInfo(path, bucket_id, info) == NimbErr::DontExist;
}

}  // namespace

FileCreator::FileCreator(int index, BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io,
                         std::shared_ptr<DFS> dfs, BucketLink* link,
                         ManyWriteManyReadQueue<tiering::ObjectMeta>* objects, PreloadQueue* paths,
                         std::shared_ptr<MissedObjects> missed)
    : PThread("s3link_io" + std::to_string(index)),
      ops(ops),
      s3io(std::move(s3io)),
      dfs(std::move(dfs)),
      link(link),
      objects(objects),
      paths(paths),
      missed(std::move(missed)) {}

void FileCreator::Run() {
  bool input_ended = false;
  GuardedRun([this, &input_ended] {
    while (StageMayGoOn(ops)) {
      std::vector<tiering::ObjectMeta> got = objects->Fetch(1);
      if (got.empty()) {
        input_ended = true;
        return;
      }
      const NimbErr r = CreateOne(got.front());
      FileCreateRecord(r);
      if (r == NimbErr::QuotaExceeded) {
        NIMB_LOG(LogTopic::s3, kLogInfo,
                 "Stop creating file, because project quota inode limit reached");
        objects->stopped.store(true);
        ops->SetRuntimeErr(NimbErr::QuotaExceeded);
        return;
      }
    }
  });
  // The lister must not wait on a full queue that nobody reads any more.
  if (!input_ended) objects->stopped.store(true);
  paths->FinishWrite();
}

NimbErr FileCreator::CreateOne(tiering::ObjectMeta& meta) {
  NimbErr result = NimbErr::InvalidArgument;
  // What keeps the object out when a later run may import it (`held`), or
  // why no later run can (`for_good`); both empty when nothing needs saying.
  std::string held;
  std::string for_good;
  // The object's HEAD failed: held back until it has failed for too long.
  bool head_failed = false;
  if (AppStopping(ops)) return NimbErr::RpcSendFailed;
  // No request for a key that can never be a path, whatever the store
  // would answer for it.
  if (RefusedKey(*link, meta.key)) return result;
  const PreloadMode preload = link->import_cfg.preload;
  for (int i = 0;; ++i) {
    meta.create_flag_1 = preload == PreloadMode::DataAsync;
    meta.create_flag_2 = preload == PreloadMode::MetaData;
    tiering::Context ctx;
    ctx.s3_key = meta.key;
    const tiering::Status st = s3io->HeadObject(ctx, false);
    if (st.code == tiering::Status::S3NotFound) {
      // Gone from the bucket since the listing, or not yet seen by the
      // replica that answered: the next run lists it only if it exists.
      NIMB_LOG(LogTopic::s3, kLogDbg, "S3 file={} was deleted, so ignore this create. link={}",
               meta.key, LinkText(*link));
      held = "HEAD" + st.ToStr();
      head_failed = true;
      break;
    }
    if (st.code != tiering::Status::Ok) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to head object, file={} link={} err={}", meta.key,
               LinkText(*link), st.ToStr());
      // Even a refusal may pass: reading an object takes another right
      // than listing it, and a policy, a key or a clock is mended by an
      // operator, after whom the next run must import the object. Only
      // until it has failed for too long, though (MissedObjects): one
      // denied on purpose must not make every later run list again all
      // that was written after it. A HEAD that found no client never
      // reached the store and holds the object back without an end.
      held = "HEAD" + st.ToStr();
      head_failed = st.code != tiering::Status::S3RetryLater || !NoClient(*ops, *s3io);
      break;
    }
    missed->Passed(MissedObjects::Request::Head);
    // Only transient errors lead to another attempt, so the cache is used
    // on every attempt but after a missing directory.
    result = CreateOneMeta(meta, result != NimbErr::DontExist);
    if (Transient(result)) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Create meta failed link={} obj={} err={} retried={}",
               LinkText(*link), meta.key, result, i);
      if (i == kMaxAttempts - 1) {
        NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to create meta link={} obj={} err={}",
                 LinkText(*link), meta.key, result);
        held = NimbErrToStr(result);
        break;
      }
      Pause(ops, static_cast<uint32_t>(std::min(i + 1, 10)));
      if (AppStopping(ops)) return NimbErr::RpcSendFailed;
      continue;
    }
    if (result == NimbErr::AlreadyExist) {
      NIMB_LOG(LogTopic::s3, kLogInfo, "File already exist link={} obj={}", LinkText(*link),
               meta.key);
    } else if (result == NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogDbg, "Successed to import file={}, link={}", meta.key,
               LinkText(*link));
    } else {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to create meta link={} obj={} err={}",
               LinkText(*link), meta.key, result);
      (PathRefusedForGood(result) ? for_good : held) = NimbErrToStr(result);
    }
    break;
  }
  if (!for_good.empty()) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Object left out for good obj={} reason={} link={}",
             KeyLogText(meta.key), for_good, link->id);
  } else if (head_failed) {
    missed->AddFailed(MissedObjects::Request::Head, meta.key, meta.last_modified_ms,
                      std::move(held));
  } else if (!held.empty()) {
    missed->Add(meta.key, meta.last_modified_ms, std::move(held));
  }
  if (AppStopping(ops)) return NimbErr::RpcSendFailed;
  if (result != NimbErr::OK && result != NimbErr::AlreadyExist) return result;
  if (preload != PreloadMode::MetaData) {
    missed->Imported(meta.key);
    return result;
  }
  PreloadItem item{ObjectFilePath(*link, meta.key), meta.key, meta.last_modified_ms};
  // Dropped at a full, stopped queue: no preloader takes it.
  if (!paths->Add(item)) missed->Add(meta.key, meta.last_modified_ms, "NotPreloaded");
  return result;
}

NimbErr FileCreator::CreateOneMeta(tiering::ObjectMeta& meta, bool use_cache) {
  bool file_sent = false;
  const NimbErr result = CreateObjectFile(*dfs, *link, meta, use_cache, &file_sent);
  if (result != NimbErr::AlreadyExist) return result;
  // Before the file's creation, a name of the path is held by a file.
  if (!file_sent) return NimbErr::NotDir;
  // The file's name is held: by the object's file (an earlier run, or
  // another creator of this one), or by a directory. When the lookup fails
  // the entry counts as the file, as the service's answer says.
  bool is_file = true;
  if (dfs->IsFile(ObjectFilePath(*link, meta.key), is_file) == NimbErr::OK && !is_file) {
    return NimbErr::NotDir;
  }
  return NimbErr::AlreadyExist;
}

void FileCreator::FileCreateRecord(NimbErr result) {
  BucketLink::WriteGuard guard(*link);
  if (result == NimbErr::OK) {
    ++link->import_created;
    ++link->history.succeeded;
  } else if (result == NimbErr::AlreadyExist) {
    ++link->import_created;
    ++link->history.skipped;
  } else {
    ++link->history.failed;
  }
}

FilePreloader::FilePreloader(int index, BucketLinkOps* ops, BucketLink* link,
                             std::shared_ptr<DFS> dfs, PreloadQueue* paths,
                             std::shared_ptr<MissedObjects> missed)
    : PThread("s3link_preload" + std::to_string(index)),
      ops(ops),
      link(link),
      dfs(std::move(dfs)),
      paths(paths),
      missed(std::move(missed)) {}

void FilePreloader::Run() {
  bool input_ended = false;
  GuardedRun([this, &input_ended] {
    while (StageMayGoOn(ops)) {
      std::vector<PreloadItem> got = paths->Fetch(1);
      if (got.empty()) {
        input_ended = true;
        return;
      }
      const NimbErr r = PreloadOne(got.front().path);
      if (r != NimbErr::OK && r != NimbErr::Ignore) {
        NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to preload one path={} err={}", got.front().path,
                 NimbErrToStr(r));
      }
      FilePreloadRecord(r);
      FilePreloadMissed(got.front(), r);
      if (r == NimbErr::QuotaExceeded) return;
    }
  });
  // No creator may wait on a full queue that nobody reads any more.
  if (!input_ended) paths->stopped.store(true);
}

NimbErr FilePreloader::PreloadOne(std::string& path) {
  DFS::FileInfo info;
  NimbErr err = dfs->FillFileInfo(path, link->import_cfg.bucket_id, info);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to fill file info link={} fpath={} err={}",
             LinkText(*link), path, err);
    return err;
  }
  if (info.s3_info.ons3 == 0) {
    NIMB_LOG(LogTopic::s3, kLogDbg, "Ignore fpath link={} fpath={} fileinfo={}", LinkText(*link),
             path, info.ToStr());
    return NimbErr::Ignore;
  }

  int i = 0;
  NimbErr last = NimbErr::OK;
  DFS::DirInfo owner;
  for (;;) {
    if (AppStopping(ops)) {
      // Nothing was loaded: a stop before the first attempt is no success.
      if (last == NimbErr::OK) return NimbErr::RpcSendFailed;
      NIMB_LOG(LogTopic::s3, kLogWarn, "File preload failed link={} fpath={} err={}",
               LinkText(*link), path, last);
      return last;
    }
    const NimbErr r = ops->ImportFile(*link, path, info);
    last = r;
    if (Transient(r)) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "File preload failed link={} fpath={} err={} retried={}",
               LinkText(*link), path, r, i);
      if (++i > kMaxRetries) {
        NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to preload fpath={} link={} err={}", path,
                 LinkText(*link), r);
        return r;
      }
      Pause(ops, static_cast<uint32_t>(std::min(i, 10)));
      continue;
    }
    if (r == NimbErr::QuotaExceeded) {
      NIMB_LOG(LogTopic::s3, kLogInfo,
               "Stop preloading, because project quota space limit reached err={}", r);
      paths->stopped.store(true);
      ops->SetRuntimeErr(NimbErr::QuotaExceeded);
      return r;
    }
    if (r == NimbErr::SaveError) {
      NIMB_LOG(LogTopic::s3, kLogInfo, "File is deleted during preload link={} fpath={} err={}",
               LinkText(*link), path, r);
      return r;
    }
    if (r != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "File preload failed link={} fpath={} err={}",
               LinkText(*link), path, r);
      return r;
    }
    err = dfs->Locate(path, owner);
    if (err == NimbErr::OK) break;
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to locate fpath={} err={} retried={}", path, err, i);
    if (!Transient(err) || i + 1 > kMaxRetries) return err;
    last = err;
    ++i;
    Pause(ops, 10);
  }

  SetFileHotSizeMsg msg;
  msg.entry_info = &info.entry;
  msg.hot_size = info.hot_size;
  RPC<SetFileHotSizeRespMsg> rpc(ops->cluster_map, SetFileHotSizeRespMsg::kType);
  err = rpc.SendWithRetry(msg, false, owner.owner_mds, owner.entry.IsMirrored());
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to set hotsize link={} f={} hot_size={}, err={}",
             LinkText(*link), path, info.hot_size, err);
  }
  return err;
}

void FilePreloader::FilePreloadMissed(PreloadItem const& item, NimbErr result) {
  if (result == NimbErr::OK) missed->Passed(MissedObjects::Request::Preload);
  if (result == NimbErr::OK || result == NimbErr::Ignore) missed->Imported(item.key);
  if (result == NimbErr::OK || result == NimbErr::Ignore ||
      FileRemoved(*dfs, item.path, link->import_cfg.bucket_id, result)) {
    return;
  }
  std::string err = "Preload(" + NimbErrToStr(result) + ")";
  if (PreloadHeldByTheNode(result)) {
    missed->Add(item.key, item.last_modified_ms, std::move(err));
  } else {
    missed->AddFailed(MissedObjects::Request::Preload, item.key, item.last_modified_ms,
                      std::move(err));
  }
}

void FilePreloader::FilePreloadRecord(NimbErr result) {
  if (result == NimbErr::Ignore) return;
  BucketLink::WriteGuard guard(*link);
  ++link->import_preloaded;
  if (result == NimbErr::OK) {
    ++link->history.data_succeeded;
  } else {
    ++link->history.data_failed;
  }
}

}  // namespace s3link::importing
