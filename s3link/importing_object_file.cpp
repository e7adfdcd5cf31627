/*
 * Turns an object's key into a file below the link's directory: it refuses keys that cannot be a
 * path, creates or finds each directory from the top down, checks the inode quota and then sends
 * the file's creation. The first failure ends the attempt, and directories made before it are not
 * removed here.
 */
#include "s3link/importing_object_file.h"

#include <memory>
#include <vector>

#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/pthread.h"
#include "foundation/string_tk.h"
#include "fsclient/dfs.h"
#include "s3link/bucket_link.h"

namespace s3link {

bool KeyCannotBePath(std::string const& key) {
  // A C-string reader of the name would see another name than the key's.
  if (key.find('\0') != std::string::npos) return true;
  std::vector<std::string> parts;
  StringTk::explode(key, '/', &parts);
  // Whole parts only: "a/../b" is refused, "a..b" is not.
  for (std::string const& part : parts) {
    if (part == "." || part == "..") return true;
  }
  return false;
}

namespace {

void LogRefused(BucketLink const& link, std::string const& key) {
  NIMB_LOG(LogTopic::s3, kLogWarn, "Refused obj path={} link={}", KeyLogText(key), link.id);
}

}  // namespace

bool RefusedKey(BucketLink const& link, std::string const& key) {
  if (!KeyCannotBePath(key)) return false;
  LogRefused(link, key);
  return true;
}

std::string KeyLogText(std::string const& key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    // Written as two visible characters, so that a C-string reader of the log line does not stop
    // at the key's null byte.
    if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

std::string ObjectFilePath(BucketLink const& link, std::string const& key) {
  return link.dir + "/" + key;
}

NimbErr CreateObjectFile(DFS& dfs, BucketLink const& link, tiering::ObjectMeta const& meta,
                         bool use_cache, bool* file_sent) {
  // Cleared first and set just before CreateFile, so a caller can tell a failure of the file's own
  // creation from one before it.
  if (file_sent != nullptr) *file_sent = false;
  const std::string full_path = ObjectFilePath(link, meta.key);
  std::vector<std::string> parts;
  StringTk::explode(full_path, '/', &parts);
  // Checked before the loop below, so a refused key leaves no directories behind.
  if (RefusedKey(link, meta.key)) return NimbErr::InvalidArgument;
  if (parts.empty()) {
    LogRefused(link, meta.key);
    return NimbErr::InvalidArgument;
  }
  const std::string name = parts.back();
  parts.pop_back();

  // Each level's record is the parent of the next; the first level, which
  // has no parent, is looked up and never created.
  EntryInfo parent;
  uint32_t parent_owner = 0;
  uint64_t project_id = 0;
  std::string dir_path;
  // For the path "d/a/f" the name is f and dir_path goes "d", "d/", "d/a", "d/a/"; the last slash
  // is taken off before the lookup.
  for (std::string const& part : parts) {
    dir_path += part;
    auto [err, dir] =
        dfs.CreateAndCacheDir(&parent, parent_owner, dir_path, use_cache, project_id, 0, link.id);
    if (err != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to create and cache dir={} err={}", dir_path, err);
      return err;
    }
    parent = dir->entry;
    parent_owner = dir->owner_mds;
    project_id = dir->project_id;
    dir_path += "/";
  }

  AbstractApp* app = PThread::GetCurrentApp();
  // project_id is that of the last directory, the one to hold the file; 0, or a thread without an
  // app, skips the check.
  if (project_id != 0 && app != nullptr && app->IsExceededInodeProjQuota(project_id)) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to create file={} project_id={} err={}", meta.key,
             project_id, NimbErr::QuotaExceeded);
    return NimbErr::QuotaExceeded;
  }

  if (!dir_path.empty()) dir_path.pop_back();
  // Looked up anew by its path, as the directory can be removed after the loop passed it.
  std::shared_ptr<DFS::DirInfo> dir = dfs.SearchDirInfo(dir_path);
  if (dir == nullptr) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "SearchDirInfo failed maybe deleted dir={} key={}", dir_path,
             meta.key);
    return NimbErr::DontExist;
  }
  if (file_sent != nullptr) *file_sent = true;
  return dfs.CreateFile(*dir, name, meta.key, link.id, meta.size, meta.etag, meta.create_flag_1,
                        meta.create_flag_2, full_path);
}

}  // namespace s3link
