/*
 * Applies object changes to files under the link's directory. CreateOne leaves the path and its
 * missing directories to CreateObjectFile and repeats the call once without the cache when a
 * directory has vanished; DeleteOne builds the path itself and asks what is there before it
 * unlinks.
 */
#include "s3link/subscribe_file_processor.h"

#include <string>

#include "foundation/logger.h"
#include "fsclient/dfs.h"
#include "s3link/bucket_link.h"
#include "s3link/importing_object_file.h"

namespace s3link::subscribe {

FileProcessor::FileProcessor(DFS* dfs, BucketLink* link) : dfs(dfs), link(link) {}

NimbErr FileProcessor::CreateOne(tiering::ObjectMeta& meta, bool use_cache) {
  if (meta.key.empty() || meta.key.back() == '/') {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Invalid obj path={} link={}", meta.key, link->ToStr());
    return NimbErr::NotSupported;
  }
  bool file_sent = false;
  const NimbErr r = CreateObjectFile(*dfs, *link, meta, use_cache, &file_sent);
  // An error with file_sent still false returns here, without the warning or the retry below.
  if (r == NimbErr::OK || !file_sent) return r;
  NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to create file={} err={} use_cache={}", meta.key, r,
           use_cache);
  // The file's directory was removed behind the cache: every level is
  // located afresh and its record replaced.
  if (r == NimbErr::DontExist && use_cache) return CreateOne(meta, false);
  return r;
}

NimbErr FileProcessor::DeleteOne(tiering::ObjectMeta& meta) {
  // Checked before ObjectFilePath, since the path is built from the key: under /l, a/f becomes
  // /l/a/f.
  if (KeyCannotBePath(meta.key)) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Refused obj path={} link={}", KeyLogText(meta.key),
             link->ToStr());
    return NimbErr::InvalidArgument;
  }
  const std::string full_path = ObjectFilePath(*link, meta.key);
  bool is_file = false;
  NimbErr err = dfs->IsFile(full_path, is_file);
  if (err != NimbErr::OK) return err;
  // A key can name a directory, which stays in place.
  if (!is_file) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "fpath={} not a file. not subscribe it.", full_path);
    return NimbErr::NotSupported;
  }
  err = dfs->UnlinkFile(full_path, true);
  if (err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "UnlinkFile failed f={} err={}", full_path, err);
    return err;
  }
  return NimbErr::OK;
}

}  // namespace s3link::subscribe
