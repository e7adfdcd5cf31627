/*
 * Creates and removes directories and files by sending typed requests to the metadata owner of the
 * parent directory. CreateAndCacheDir tries the cache, then takes the path's lock, locates the
 * directory, creates it if needed, fetches its stripe pattern and caches the record, whose pattern
 * CreateFile later sends. UnlinkDir and UnlinkFile locate the parent and remove the entry by name.
 * The requests point to locals and arguments of the sending method, which must stay alive until
 * SendWithRetry returns.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/mk_dir_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/rpc.h"
#include "cluster/stripe_pattern.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "foundation/path.h"
#include "foundation/pthread.h"
#include "fsclient/dfs.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/mk_dir_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/unlink_file_msg.h"

namespace {

// Audit event codes of the file events sent along.
constexpr uint32_t kAuditMkDir = 5;
constexpr uint32_t kAuditUnlink = 9;

constexpr uint16_t kMkDirFlagOption = 0x40;
constexpr uint16_t kMkFileFlagAsyncLoad = 0x2;
constexpr uint16_t kMkFileFlagPreload = 0x4;
constexpr uint16_t kRmDirFlags = 0x20;
constexpr uint16_t kUnlinkFlags = 0x18;
constexpr uint16_t kGetEntryInfoFlags = 0x2a;

// Holds a path's lock exclusively; on release it also drops the path's
// entry from the lock factory.
class CreationLock {
 public:
  CreationLock(LockFactory& factory, std::string& path)
      : factory_(factory), path_(path), lock_(factory.GetLock(path)) {
    lock_->lock();
  }
  ~CreationLock() {
    lock_->unlock();
    factory_.RemoveLock(path_);
  }
  CreationLock(CreationLock const&) = delete;
  CreationLock& operator=(CreationLock const&) = delete;

 private:
  LockFactory& factory_;
  // A reference, not a copy: the string must outlive this object and keep its text, since the
  // destructor uses it to find the entry to remove.
  std::string const& path_;
  // Shared ownership keeps the mutex alive for this holder even after its entry has left the
  // factory.
  std::shared_ptr<std::shared_mutex> lock_;
};

// The log level of a failed directory lookup: a missing one is expected.
LogLevel LocateFailureLevel(NimbErr err) { return err == NimbErr::DontExist ? kLogInfo : kLogWarn; }

}  // namespace

NimbErr DFS::CreateDir(uint32_t parent_mds, const EntryInfo* parent, std::string path,
                       EntryInfo& out, uint32_t extra_id, uint32_t link_id) {
  if (parent == nullptr) return NimbErr::InvalidArgument;
  // Kept in a local because the request stores only a raw pointer and a length.
  const std::string name = Path(path).back();
  std::vector<uint16_t> ids;
  if (extra_id != 0) ids.push_back(static_cast<uint16_t>(extra_id));
  MkDirMsg req;
  req.msgFeatureFlags = kMkDirFlagOption | MkDirMsg::kFeatureAudit;
  req.uid = 0;
  req.gid = 0;
  req.mode = kDirMode;
  req.umask = 0;
  req.parent_info = parent;
  req.name = name.c_str();
  req.name_len = static_cast<uint32_t>(name.size());
  req.ids = &ids;
  req.audit.event_type = kAuditMkDir;
  req.audit.path = path;
  req.audit.has_second_path = false;
  // The feature flag and the field are set together; without a link id the request announces none.
  if (link_id != 0) {
    req.msgFeatureFlags |= MkDirMsg::kFeatureLinkId;
    req.link_id = link_id;
  }
  RPC<MkDirRespMsg> rpc(cluster_map, MkDirRespMsg::kType);
  const NimbErr err = rpc.SendWithRetry(req, false, parent_mds, parent->IsMirrored());
  // Copied whatever the result is: after AlreadyExist, CreateAndCacheDir reads the type of the
  // entry that holds the name from here.
  if (rpc.resp != nullptr) out = rpc.resp->entry;
  return err;
}

NimbErr DFS::CreateFile(DirInfo& dir, std::string name, std::string key, uint32_t link_id,
                        int64_t size, std::string etag, bool async_load, bool preload,
                        std::string path) {
  // The request carries the directory's pattern; a record that was not made
  // by CreateAndCacheDir has none.
  if (dir.pattern == nullptr) return NimbErr::InvalidArgument;
  MkFileWithPatternMsg req;
  req.msgFeatureFlags = MkFileWithPatternMsg::kFeatureEtag;
  if (async_load) req.msgFeatureFlags |= kMkFileFlagAsyncLoad;
  if (preload) req.msgFeatureFlags |= kMkFileFlagPreload;
  if (!path.empty()) {
    req.msgFeatureFlags |= MkFileWithPatternMsg::kFeatureText;
    req.text = std::move(path);
  }
  req.name = name.c_str();
  req.name_len = static_cast<uint32_t>(name.size());
  req.uid = 0;
  req.gid = 0;
  req.mode = kFileMode;
  req.mask = 0;
  req.parent_info = &dir.entry;
  // The pattern belongs to the cached record and is deleted with it, so the caller must hold that
  // record until the send returns.
  req.pattern = dir.pattern;
  req.object_key = std::move(key);
  req.link_id = link_id;
  req.object_size = size;
  req.etag = std::move(etag);
  RPC<MkFileWithPatternRespMsg> rpc(cluster_map, MkFileWithPatternRespMsg::kType);
  return rpc.SendWithRetry(req, false, dir.owner_mds, dir.entry.IsMirrored());
}

std::pair<NimbErr, std::shared_ptr<DFS::DirInfo>> DFS::CreateAndCacheDir(
    const EntryInfo* parent, uint32_t parent_mds, std::string path, bool use_cache,
    uint64_t project_id, uint32_t extra_id, uint32_t link_id) {
  using Result = std::pair<NimbErr, std::shared_ptr<DirInfo>>;
  // The usual hit is answered here without touching the path's lock.
  if (use_cache) {
    if (std::shared_ptr<DirInfo> hit = SearchDirInfo(path)) return {NimbErr::OK, hit};
  }
  // Held until the method returns, so the record is in the cache before the next thread waiting on
  // this lock searches again.
  CreationLock creation(lock_factory, path);
  if (use_cache) {
    // Another thread may have cached it while this one waited.
    if (std::shared_ptr<DirInfo> hit = SearchDirInfo(path)) return {NimbErr::OK, hit};
  }

  auto locate_failed = [&path](NimbErr e) {
    NIMB_LOG(LogTopic::s3, LocateFailureLevel(e), "Failed to locate dir={} err={}", path, e);
    return Result{e, nullptr};
  };
  DirInfo d;
  NimbErr err = Locate(path, d);
  // Creation needs a missing path and a parent with a known owner. Without such a parent,
  // DontExist falls to the branch below and is returned.
  if (parent != nullptr && parent->owner_node_id != 0 && err == NimbErr::DontExist) {
    AbstractApp* app = PThread::GetCurrentApp();
    // Asked before anything is sent, so a project over its quota creates nothing. A project id of
    // 0 or a thread without an application skips the test.
    if (project_id != 0 && app != nullptr && app->IsExceededInodeProjQuota(project_id)) {
      NIMB_LOG(LogTopic::s3, kLogDbg, "Failed to create dir={} parent_mds={} project_id={} err={}",
               path, parent_mds, project_id, NimbErr::QuotaExceeded);
      return Result{NimbErr::QuotaExceeded, nullptr};
    }
    // The entry now in `d` holds the name; its owner is still 0.
    err = CreateDir(parent_mds, parent, path, d.entry, extra_id, link_id);
    // AlreadyExist is no failure yet: the path's lock does not hold back other clients, which may
    // have created the same directory since the lookup. The type test below decides.
    if (err != NimbErr::OK && err != NimbErr::AlreadyExist) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to create dir={} parent_mds={}", path, parent_mds);
      return Result{err, nullptr};
    }
  } else if (err != NimbErr::OK) {
    return locate_failed(err);
  }
  // Serves both ways here: an entry found by the first lookup and one reported by CreateDir. A
  // file under this name gives AlreadyExist even though the lookup succeeded.
  if (d.entry.entry_type != EntryInfo::kTypeDirectory)
    return Result{NimbErr::AlreadyExist, nullptr};

  if (d.owner_mds == 0) {
    // Just created, or found taken by a directory: look it up for its owner.
    err = Locate(path, d);
    // If the directory was removed again in the meantime, DontExist goes to the caller; it is not
    // created a second time.
    if (err != NimbErr::OK) return locate_failed(err);
    // The name may have changed hands since; only a directory is cached.
    if (d.entry.entry_type != EntryInfo::kTypeDirectory) {
      return Result{NimbErr::AlreadyExist, nullptr};
    }
  }
  GetEntryInfoMsg req;
  req.msgFeatureFlags = kGetEntryInfoFlags;
  req.entry_info = &d.entry;
  RPC<GetEntryInfoRespMsg> rpc(cluster_map, GetEntryInfoRespMsg::kType);
  err = rpc.SendWithRetry(req, false, d.owner_mds, d.entry.IsMirrored());
  // An OK answer always carries its pattern (the decoder insists on it).
  if (err == NimbErr::OK && rpc.resp->pattern == nullptr) err = NimbErr::InternalError;
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to get ei path={} owner={} err={}", path, d.owner_mds,
             err);
    return Result{err, nullptr};
  }
  // A DirInfo outside the cache does not free its pattern, so no return may come between this
  // clone and AddDirInfo, which takes it over.
  d.pattern = rpc.resp->pattern->clone();
  d.project_id = rpc.resp->project_id;
  // `use_cache` doubles as `skip_lookup`: when set, the search under the lock has just missed.
  // When not set, nothing was searched, and an older cached record is replaced by this fresh one.
  return Result{NimbErr::OK, AddDirInfo(path, d, use_cache)};
}

bool DFS::IsBelow(std::string const& dir, std::string const& path) {
  const std::string d = Path(dir).str();
  const std::string p = Path(path).str();
  // When `dir` normalises to empty text, every path that does not is below it.
  if (d.empty()) return !p.empty();
  // The slash test keeps siblings out: with `d` "/l", the character at index 2 is "/" in "/l/a"
  // but "x" in "/lx/a".
  return p.size() > d.size() && p.starts_with(d) && p[d.size()] == '/';
}

NimbErr DFS::UnlinkDir(std::string stop_dir, std::string path) {
  // Both normalised: a "//" or a trailing "/" in either would make the walk
  // miss the stop directory and send a removal with an empty name.
  const std::string stop = Path(stop_dir).str();
  std::string cur = Path(path).str();
  // For stop "/l" and path "/l/a/b", the rounds remove "b" from "/l/a", then "a" from "/l", and
  // the third finds `cur` equal to `stop` and ends with OK.
  for (;;) {
    NIMB_LOG(LogTopic::s3, kLogDbg, "Try to rmdir {}", cur);
    // A path without a slash ends here, so the rfind below always finds one.
    if (cur == stop || cur.empty() || cur.find('/') == std::string::npos) return NimbErr::OK;
    if (!IsBelow(stop, cur)) return NimbErr::OK;
    const size_t slash = cur.rfind('/');
    std::string parent = cur.substr(0, slash);
    // "/l" has its last slash at index 0, which leaves an empty parent.
    if (parent.empty()) return NimbErr::OK;  // nothing is removed at the top level
    DirInfo d;
    // The parent is located, not `cur`, because its owner carries out the removal.
    NimbErr err = Locate(parent, d);
    // Without its parent `cur` cannot exist either, so the walk moves up without sending a
    // removal.
    if (err == NimbErr::DontExist) {
      cur = std::move(parent);
      continue;
    }
    if (err != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogDbg, "Deleted dir={} err={}", cur, err);
      return err;
    }
    RmDirMsg req;
    req.msgFeatureFlags = kRmDirFlags;
    req.name = cur.substr(slash + 1);
    req.parent_info = &d.entry;
    RPC<RmDirRespMsg> rpc(cluster_map, RmDirRespMsg::kType);
    // Directories already gone or still in use are normal outcomes of this walk, so the send is
    // told not to log them.
    rpc.log_dont_exist = false;
    rpc.log_not_empty = false;
    err = rpc.SendWithRetry(req, false, d.owner_mds, d.entry.IsMirrored());
    if (err == NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogInfo, "Deleted dir={}", cur);
    } else if (err != NimbErr::DontExist) {
      // NotEmpty leaves here as well: a directory with entries keeps all those above it from being
      // empty.
      NIMB_LOG(LogTopic::s3, kLogDbg, "Deleted dir={} err={}", cur, err);
      return err;
    }
    // OK and DontExist both arrive here, so a directory removed by someone else does not stop the
    // cleanup of those above it.
    cur = std::move(parent);
  }
}

NimbErr DFS::LocateParent(std::string const& path, DirInfo& dir, std::string& name) {
  // "/a/b.txt" has its last slash at index 2: the directory is "/a" and the name "b.txt". For "/f"
  // the directory is empty text.
  const size_t slash = path.rfind('/');
  Assert(slash != std::string::npos, path);
  const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  return Locate(directory, dir);
}

NimbErr DFS::UnlinkFile(std::string path, bool with_event) {
  DirInfo d;
  std::string name;
  NimbErr err = LocateParent(path, d, name);
  if (err != NimbErr::OK) return err;
  UnlinkFileMsg req;
  req.msgFeatureFlags = kUnlinkFlags;
  req.name = std::move(name);
  req.parent_info = &d.entry;
  if (with_event) {
    req.msgFeatureFlags |= UnlinkFileMsg::kFeatureAudit;
    req.audit.event_type = kAuditUnlink;
    // The event carries the full path, while the request itself names only the last component
    // within the parent.
    req.audit.path = path;
    req.audit.has_second_path = false;
  }
  RPC<UnlinkFileRespMsg> rpc(cluster_map, UnlinkFileRespMsg::kType);
  rpc.log_dont_exist = false;
  err = rpc.SendWithRetry(req, false, d.owner_mds, d.entry.IsMirrored());
  // A file the service no longer finds is already in the wanted state, so repeating an unlink
  // succeeds.
  return err == NimbErr::DontExist ? NimbErr::OK : err;
}
