// s3link::importing::FileCreator and FilePreloader: the worker stages of an
// import run. A creator ("s3link_io<i>") takes the objects the lister
// queued, reads each object's metadata from the bucket and creates its
// file, with every missing directory, through the file-system facade; when
// the link preloads data (Meta+Data) it passes the new file's path on to the
// preloaders. A preloader ("s3link_preload<i>") has the storage services
// load the file's chunks from the bucket and records the file's hot size on
// its metadata service. Each outcome is counted in the link's progress and
// history figures, under the link's lock. An object whose file or data did
// not come in is reported to the run's record of missed objects, so that
// the next run lists it again.
//
// The run's controller owns the stages, registers each creator as a writer
// of `paths` and starts and joins them. A creator always ends its writing of
// `paths`; a stage that leaves before its input has ended stops its input
// queue, so that no producer stays blocked on a full queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/many_write_many_read_queue.h"
#include "foundation/nimb_err.h"
#include "foundation/pthread.h"
#include "s3link/importing_missed_objects.h"
#include "tiering/object_meta.h"

class DFS;
namespace tiering {
class S3IO;
}

namespace s3link {

class BucketLink;
class BucketLinkOps;

namespace importing {

// A file to preload, with the object it was made for: a preload that fails
// holds that object back.
struct PreloadItem {
  std::string path;
  std::string key;
  int64_t last_modified_ms = 0;
};
using PreloadQueue = ManyWriteManyReadQueue<PreloadItem>;

class FileCreator : public PThread {
 public:
  // Attempts at creating one file while the metadata services cannot be
  // reached, with pauses of min(n, 10) seconds.
  static constexpr int kMaxAttempts = 16;

  // `missed` is the run's record of the objects it did not import; by
  // default the creator keeps one of its own.
  FileCreator(int index, BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io,
              std::shared_ptr<DFS> dfs, BucketLink* link,
              ManyWriteManyReadQueue<tiering::ObjectMeta>* objects, PreloadQueue* paths,
              std::shared_ptr<MissedObjects> missed = std::make_shared<MissedObjects>());
  ~FileCreator() override = default;

  void Run() override;
  // Imports one object, with retries. A key that cannot be a path is
  // refused before any request. An object that is neither created nor
  // present is reported to `missed`, unless no later run could import it
  // either: the file system refuses its name, or an entry of the other kind
  // holds its path; such an object is named in a WARN line with the reason.
  // A HEAD that fails otherwise holds the object back, one answered "not
  // found" included (a gateway or a replica behind the listing may answer
  // so; an object truly deleted is not listed again), as a failure of the
  // object (MissedObjects::AddFailed), unless no client could be sent it.
  // An object created or present comes in (MissedObjects::Imported) here,
  // or when its data is preloaded.
  NimbErr CreateOne(tiering::ObjectMeta& meta);
  // One attempt at creating the directories and the file. NotDir when an
  // entry of the other kind holds the path: a file holds a directory's
  // name, or a directory the file's (found with one lookup after the
  // service answered that the name exists).
  NimbErr CreateOneMeta(tiering::ObjectMeta& meta, bool use_cache);
  // Counts one creation outcome.
  void FileCreateRecord(NimbErr result);

  BucketLinkOps* ops;  // not owned
  std::shared_ptr<tiering::S3IO> s3io;
  std::shared_ptr<DFS> dfs;
  BucketLink* link;                                      // not owned
  ManyWriteManyReadQueue<tiering::ObjectMeta>* objects;  // not owned: input
  PreloadQueue* paths;                                   // not owned: output
  std::shared_ptr<MissedObjects> missed;
};

class FilePreloader : public PThread {
 public:
  // Attempts at the chunk operation (and the lookup after it) while the
  // services cannot be reached.
  static constexpr int kMaxRetries = 15;

  // `missed` as for FileCreator.
  FilePreloader(int index, BucketLinkOps* ops, BucketLink* link, std::shared_ptr<DFS> dfs,
                PreloadQueue* paths,
                std::shared_ptr<MissedObjects> missed = std::make_shared<MissedObjects>());
  ~FilePreloader() override = default;

  void Run() override;
  // Preloads one file, with retries; Ignore when its data is not in the
  // object store.
  NimbErr PreloadOne(std::string& path);
  // Counts one preload outcome (Ignore counts nothing).
  void FilePreloadRecord(NimbErr result);
  // Reports the object of a preload that ended with `result` to `missed`:
  // come in when it succeeded or did not apply; else held back, unless the
  // file was removed meanwhile (a later run would make it again). A quota
  // stop, or storage services that could not be reached, hold it back
  // without an end; any other failure is the object's
  // (MissedObjects::AddFailed).
  void FilePreloadMissed(PreloadItem const& item, NimbErr result);

  BucketLinkOps* ops;  // not owned
  BucketLink* link;    // not owned
  std::shared_ptr<DFS> dfs;
  PreloadQueue* paths;  // not owned: input
  std::shared_ptr<MissedObjects> missed;
};

}  // namespace importing
}  // namespace s3link
