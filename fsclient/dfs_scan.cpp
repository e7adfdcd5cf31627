/*
 * Lists directories over RPC a page at a time: CheckPathIsEmpty asks for a single entry, while
 * ScanDir walks a whole tree. ScanDir locates the directory when args does not hold it yet, passes
 * each file to on_file, and queues the accepted paths page by page. Subdirectories are gathered
 * until the listing ends, then walked recursively with the same args and out, so both change
 * during the walk. A false keep_running ends the current directory at its next entry.
 */
#include <cstdint>
#include <limits>
#include <list>
#include <string>
#include <utility>

#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/rpc.h"
#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "fsclient/dfs.h"
#include "msgs/list_dir_from_offset_msg.h"

namespace {

// With this value in args.cold, ScanDir skips the test for a full file queue and goes straight on
// to Add.
constexpr uint64_t kColdNeverTestsQueue = std::numeric_limits<uint64_t>::max();
// Entry types of the listing: 1 is a directory, 2 to 7 are files.
constexpr uint8_t kTypeDir = 1;
constexpr uint8_t kTypeLastFile = 7;

}  // namespace

bool DFS::CheckPathIsEmpty(DirInfo& dir) {
  ListDirFromOffsetMsg req;
  req.msgFeatureFlags = ListDirFromOffsetMsg::kFeatureOptions;
  req.entry_info = &dir.entry;
  req.offset = 0;
  req.max_count = 1;
  req.flag = true;
  req.value8 = 0;
  req.flag2 = false;
  RPC<ListDirFromOffsetRespMsg> rpc(cluster_map, ListDirFromOffsetRespMsg::kType);
  const NimbErr err = rpc.SendWithRetry(req, false, dir.owner_mds, dir.entry.IsMirrored());
  // A failed listing also gives false, so an unreachable directory is not mistaken for an empty
  // one.
  return err == NimbErr::OK && rpc.resp->names.empty();
}

NimbErr DFS::ScanDir(ScanDirArgs& args, ScanDirOut& out, std::atomic<bool>& keep_running,
                     std::function<NimbErr(std::string&)> on_file) {
  if (!args.located) {
    DirInfo d;
    NimbErr err = Locate(args.path, d);
    // Taken once the first Locate has returned, so the time that call spent does not shorten the
    // retry window.
    const uint64_t first_failed_at = now_ms();
    for (uint32_t retried = 1;
         err == NimbErr::RpcSendFailed && now_ms() - first_failed_at < kScanLocateRetryMs;
         ++retried) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to locate path={} err={} retried={}", args.path, err,
               retried);
      err = Locate(args.path, d);
      pause(1);
    }
    args.owner_mds = d.owner_mds;
    args.entry = d.entry;
    if (err != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to locate path={} err={}", args.path, err);
      return err;
    }
    args.located = true;
  }
  Assert(args.owner_mds != 0, "");
  NIMB_LOG(LogTopic::s3, kLogDbg, "Start to list dir={} offset={}", args.path, args.offset);

  std::list<std::string> subdirs;
  uint64_t dir_files = 0;  // files counted in this directory
  auto count_file = [&]() {
    ++out.count;
    if (out.extra_count != nullptr) ++*out.extra_count;
    ++dir_files;
  };
  for (;;) {
    ListDirFromOffsetMsg req;
    req.msgFeatureFlags =
        ListDirFromOffsetMsg::kFeatureOptions | ListDirFromOffsetMsg::kFeatureHotSize;
    req.entry_info = &args.entry;
    req.offset = args.offset;
    req.max_count = list_page_size;
    req.flag = true;
    req.value8 = args.list_option & 0xff;
    req.flag2 = false;
    req.value64 = 0;
    req.hot_size = static_cast<int64_t>(args.hot_size);
    // Only the low 32 bits are sent: 0x100000005 goes out as 5.
    req.cold = static_cast<int32_t>(static_cast<uint32_t>(args.cold));
    RPC<ListDirFromOffsetRespMsg> rpc(cluster_map, ListDirFromOffsetRespMsg::kType);
    rpc.timeout_cfg = RpcTimeoutCfg{kScanListTimeoutMs, false, true};
    const NimbErr err = rpc.SendWithRetry(req, false, args.owner_mds, args.entry.IsMirrored());
    if (err != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogErr, "Failed to send list msg owner_mds={} err={}", args.owner_mds,
               err);
      return err;
    }
    ListDirFromOffsetRespMsg const& page = *rpc.resp;
    args.offset = page.next_offset;

    // The decoder makes the four lists equally long.
    std::list<std::string> batch;
    auto type = page.entry_types.begin();
    auto value_1 = page.values_1.begin();
    auto value_2 = page.values_2.begin();
    for (std::string const& name : page.names) {
      const uint8_t entry_type = *type++;
      const uint64_t v1 = *value_1++;
      const uint64_t v2 = *value_2++;
      std::string path = args.path + "/" + name;
      NIMB_LOG(LogTopic::s3, kLogDbg, "Scanned path={} offset={}", path, args.offset);
      // Returning here drops the page's batch: paths accepted from this page are not queued, while
      // those of earlier pages already are.
      if (!keep_running.load()) return NimbErr::Interrupted;
      if (entry_type == kTypeDir) {
        subdirs.push_back(std::move(path));
        continue;
      }
      if (entry_type == 0 || entry_type > kTypeLastFile) continue;
      const NimbErr answer = on_file(path);
      if (answer == NimbErr::Ignore) {
        NIMB_LOG(LogTopic::s3, kLogDbg, "Scanned fpath={} is ignored", path);
        continue;
      }
      if (answer == kScanStatusNotClear) {
        NIMB_LOG(LogTopic::s3, kLogDbg, "Scanned fpath={} status not clear", path);
        count_file();
        continue;
      }
      if (answer == NimbErr::OK) {
        NIMB_LOG(LogTopic::s3, kLogDbg, "Scanned fpath={} need to be uploaded", path);
        batch.push_back(std::move(path));
        count_file();
      }
      NIMB_LOG(LogTopic::s3, kLogDbg, "Scanned files count={}", out.count);
      // Reached for OK and for answers not handled above. Those other answers record the values
      // but neither queue nor count the file.
      if (out.entry_values_1 != nullptr) out.entry_values_1->push_back(v1);
      if (out.entry_values_2 != nullptr) out.entry_values_2->push_back(v2);
    }

    if (out.files != nullptr) {
      if (!args.wait_when_full && args.cold != kColdNeverTestsQueue &&
          static_cast<long>(out.files->size()) >= out.files->capacity()) {
        // The consumers are behind: leave the rest of this directory.
        return NimbErr::OK;
      }
      out.files->Add(batch);
    }
    // A short page is the last. A directory with exactly list_page_size entries costs one more
    // request, which returns none.
    if (page.names.size() != list_page_size) break;
  }

  if (out.dirs != nullptr) {
    // With queue_leaf_dirs set, only a directory with at least one counted file and no
    // subdirectory is queued.
    if (!args.queue_leaf_dirs) {
      out.dirs->Add(subdirs);
    } else if (dir_files > 0 && subdirs.empty()) {
      std::string own = args.path;
      out.dirs->Add(own);
    }
  }
  // args is reused, so on return it describes the last directory visited. Clearing located makes
  // the nested call look up the new owner. Its result is not checked: a subdirectory that cannot
  // be listed does not stop its siblings or change the OK returned here.
  for (std::string const& sub : subdirs) {
    args.path = sub;
    args.owner_mds = 0;
    args.located = false;
    args.offset = 0;
    ScanDir(args, out, keep_running, on_file);
  }
  return NimbErr::OK;
}
