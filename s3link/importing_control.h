// s3link::importing::Control: the controller of one import run. It owns the
// run's pipeline: the objects counter and lister, which walk the bucket
// listing (the lister queues every object to import in `objects`), the file
// creators, which take the objects and create their files (passing the
// paths to preload on in `paths`), the file preloaders, which load the
// files' data, and the run's progress reporter and state resyncer.
//
// BucketLinkOps::ImportLink creates the controller, calls Start(), then
// Join(), then drops it, all on its own thread. The controller does not own
// the link operations nor the link record; it owns its threads and the two
// queues, and every thread has been joined before it is destroyed (threads
// first, in the reverse order of the members below, then the queues).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/many_write_many_read_queue.h"
#include "foundation/nimb_err.h"
#include "s3link/importing_file_stages.h"
#include "s3link/importing_missed_objects.h"
#include "tiering/object_meta.h"

namespace tiering {
class S3IO;
}

namespace s3link {

class BucketLink;
class BucketLinkOps;
class Reporter;
class StateResyncer;

namespace importing {

class ObjectsCounter;
class ObjectsLister;

// Whether a stage of a run may go on: the application object exists, it has
// not been asked to stop, and the run has not been stopped.
bool StageMayGoOn(BucketLinkOps const* ops);
// Whether the application object is missing or has been asked to stop.
bool AppStopping(BucketLinkOps const* ops);
// The text of a link record that a run's threads update: taken from a copy,
// made under the record's shared lock.
std::string LinkText(BucketLink const& link);
// This node's clock: milliseconds since the Unix epoch.
int64_t ClockMs();
// The clock of the import runs of `ops`: its `import_clock` when a test
// set one, else ClockMs().
int64_t RunClockMs(BucketLinkOps const* ops);
// Sleeps `secs` seconds between two attempts, through the link operations'
// pause when a test installed one.
void Pause(BucketLinkOps const* ops, uint32_t secs);

class Control {
 public:
  static constexpr int kQueueCapacity = 100000;

  // Empties the file-system facade's directory cache, sets the created and
  // preloaded counters to 0 and builds every stage (with `threads` creators
  // and as many preloaders), none started, all reporting to `run_missed`.
  Control(BucketLinkOps* ops, BucketLink* link, std::shared_ptr<tiering::S3IO> s3io, int threads,
          std::shared_ptr<MissedObjects> run_missed = std::make_shared<MissedObjects>());
  ~Control();
  Control(Control const&) = delete;
  Control& operator=(Control const&) = delete;

  // Starts the chunk workers, then the counter, the lister, the reporter,
  // the resyncer, the creators and the preloaders. When a thread cannot be
  // started, none after it is, the run is stopped so that the started ones
  // end, and the start's error is returned; Join() is still called.
  NimbErr Start();
  // Waits for the counter, the lister, the creators and the preloaders to
  // end, reports the objects left in the queues (that no creator or no
  // preloader took) to `missed`, then stops the reporter, the resyncer and
  // the chunk workers; the result is Start()'s.
  NimbErr Join();

  BucketLinkOps* ops;  // not owned
  BucketLink* link;    // not owned
  // Shared with the lister, the creators and the preloaders; the caller
  // keeps a reference to settle and read once the run has ended.
  std::shared_ptr<MissedObjects> missed;
  ManyWriteManyReadQueue<tiering::ObjectMeta> objects{kQueueCapacity};
  PreloadQueue paths{kQueueCapacity};
  std::unique_ptr<ObjectsCounter> counter;
  std::unique_ptr<ObjectsLister> lister;
  std::unique_ptr<Reporter> reporter;
  std::unique_ptr<StateResyncer> resyncer;
  std::vector<std::unique_ptr<FileCreator>> creators;
  std::vector<std::unique_ptr<FilePreloader>> preloaders;
  NimbErr start_err = NimbErr::OK;
};

}  // namespace importing
}  // namespace s3link
