// s3link::importing::ObjectsCounter and ObjectsLister: the two listing
// stages of an import run. Both walk the listing of the run's import bucket
// (pages of 1000 keys, from the import prefix when the scope is Prefix)
// and pass over the objects last modified before the link's filter time,
// unless the link imports everything. The counter ("s3link_cnt") only
// counts the objects to import into the link's `import_total`, a progress
// figure; the lister ("s3link_list") queues each of them for the file
// creators and adds it to the history's total, and after a complete walk
// records the newest modification time it saw as the link's filter time
// (the run's end keeps the next filter time behind this node's clock, so an
// object dated ahead of it, which the lister names once a run, moves
// nothing past the objects written after it). With the scope Pattern the
// single object is read with a HEAD instead.
//
// Both are owned by the run's controller, which starts and joins them. The
// lister is a writer of the objects queue from its construction and ends
// its writing when its walk ends, whatever ended it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/many_write_many_read_queue.h"
#include "foundation/nimb_err.h"
#include "foundation/pthread.h"
#include "s3link/importing_missed_objects.h"
#include "tiering/object_meta.h"

namespace tiering {
class S3IO;
}

namespace s3link {

class BucketLink;
class BucketLinkOps;

namespace importing {

// The listing walk both stages share; what a stage does with an object to
// import is its own. Adds no virtual operation to PThread's.
class ListingStage : public PThread {
 public:
  // Transient listing failures retried per walk, one second apart.
  static constexpr int kMaxListRetries = 15;
  static constexpr uint32_t kPageKeys = 1000;

 protected:
  // `give_up_fails_run`: a walk that gives up on transient failures marks
  // the run failed (the lister, which decides what is imported); otherwise
  // it only ends (the counter, whose total is a progress figure).
  ListingStage(std::string name, BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io,
               BucketLink* link, bool give_up_fails_run);

  // Walks the listing, handing `take` each object of a page that is to be
  // imported (not older than the filter time, or the link imports
  // everything); `verb` ("count" or "list") names the stage in its log
  // lines. True when the walk reached the last page.
  bool Walk(char const* verb, std::function<void(tiering::ObjectMeta&)> const& take);
  // Marks the run failed with `err`.
  void SetImportErr(NimbErr err);

 public:
  BucketLinkOps* ops;  // not owned
  std::shared_ptr<tiering::S3IO> s3io;
  BucketLink* link;  // not owned
  // The filter time the link carried when the run was set up.
  const int64_t filter_time;

 private:
  const bool give_up_fails_run_;
};

class ObjectsCounter : public ListingStage {
 public:
  ObjectsCounter(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io, BucketLink* link);
  ~ObjectsCounter() override = default;

  void Run() override;

 private:
  void TakeObject(tiering::ObjectMeta& object);
};

class ObjectsLister : public ListingStage {
 public:
  // `missed` is the run's record of the objects it did not import; by
  // default the lister keeps one of its own.
  ObjectsLister(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io, BucketLink* link,
                ManyWriteManyReadQueue<tiering::ObjectMeta>* objects,
                std::shared_ptr<MissedObjects> missed = std::make_shared<MissedObjects>());
  ~ObjectsLister() override = default;

  void Run() override;

  ManyWriteManyReadQueue<tiering::ObjectMeta>* objects;  // not owned
  std::shared_ptr<MissedObjects> missed;

 private:
  void TakeObject(tiering::ObjectMeta& object);
  // Counts the object in the history's total and queues it. An object
  // that a full, stopped queue dropped is taken by no creator: it is
  // reported to `missed`.
  void Queue(tiering::ObjectMeta& object);
  // Scope Pattern: queues the one object when it can be read.
  void HeadPattern();

  int64_t newest_;            // the newest modification time of the objects taken
  const int64_t clock_ms_;    // this node's clock when the run was set up
  bool named_ahead_ = false;  // an object dated after clock_ms_ was logged
};

}  // namespace importing
}  // namespace s3link
