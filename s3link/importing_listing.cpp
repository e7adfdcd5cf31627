/*
 * Walks a bucket's listing page by page and hands each object that passes the time filter to the
 * stage's callback, which either adds to the link's progress total or queues the object for the
 * file creators. Both stages run the same loop and differ in the callback and in what giving up on
 * transient failures does. The link's figures are written under its lock, taken for each update
 * and not held across a request or a queue operation. The lister ends its writing of the queue
 * only after its walk.
 */
#include "s3link/importing_listing.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "foundation/logger.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/importing_control.h"
#include "s3link/importing_object_file.h"
#include "tiering/context.h"
#include "tiering/list_objects_context.h"
#include "tiering/s3_io.h"

namespace s3link::importing {

namespace {

bool IsDirectoryKey(std::string const& key) { return key.empty() || key.back() == '/'; }

// The run's threads read the link's one-shot flag while the caller's
// thread may clear it after a run.
bool ImportsAll(BucketLink* link) {
  return std::atomic_ref<bool>(link->import_cfg.import_all).load();
}

}  // namespace

// filter_time is a copy made at construction, so a lister that stores a newer time at its end does
// not change what a counter still walking lets through.
ListingStage::ListingStage(std::string name, BucketLinkOps* ops,
                           std::shared_ptr<tiering::S3IO> s3io, BucketLink* link,
                           bool give_up_fails_run)
    : PThread(std::move(name)),
      ops(ops),
      s3io(std::move(s3io)),
      link(link),
      filter_time(static_cast<int64_t>(std::atomic_ref<uint64_t>(link->import_filter_time).load())),
      give_up_fails_run_(give_up_fails_run) {}

void ListingStage::SetImportErr(NimbErr err) {
  BucketLink::WriteGuard guard(*link);
  link->import_err = static_cast<uint32_t>(err);
}

// take is called without the link's lock, as both callbacks take it themselves. ctx lives for the
// whole walk, since each request continues from what the last one left in it.
bool ListingStage::Walk(char const* verb, std::function<void(tiering::ObjectMeta&)> const& take) {
  tiering::ListObjectsContext ctx;
  ctx.bcfg = s3io->bucket_cfg;
  if (link->import_cfg.scope == ImportScope::Prefix) ctx.prefix = link->import_cfg.prefix;
  ctx.batch = kPageKeys;
  ctx.truncated = false;
  NIMB_LOG(LogTopic::s3, kLogInfo, "Start to {} objects link={}", verb, LinkText(*link));

  int retried = 0;  // for the whole walk
  while (StageMayGoOn(ops)) {
    const tiering::Status st = s3io->ListObjects(ctx);
    if (st.code == tiering::Status::S3RetryLater || st.code == tiering::Status::S3Timeout) {
      NIMB_LOG(LogTopic::s3, kLogWarn,
               "Failed to {} objects by communication bcfg={} err={} retried={}", verb,
               ctx.bcfg.ToStr(), st.ToStr(), retried);
      // Failures 1 to 15 pause and ask again with the same ctx; the 16th gives up. A page that
      // succeeds does not reset the count.
      if (++retried <= kMaxListRetries) {
        Pause(ops, 1);
        continue;
      }
      NIMB_LOG(LogTopic::s3, kLogWarn, "Stop retry to {} objects bcfg={} err={}", verb,
               ctx.bcfg.ToStr(), st.ToStr());
      if (give_up_fails_run_) {
        // What was not listed is not imported: the run must not end as if
        // the bucket had been read whole.
        SetImportErr(st.ToNimbErr());
      } else {
        uint64_t total = 0;
        {
          BucketLink::WriteGuard guard(*link);
          total = link->import_total;
        }
        NIMB_LOG(LogTopic::s3, kLogWarn, "The count of objects stays at import_total={} link={}",
                 total, link->id);
      }
      return false;
    }
    if (st.code != tiering::Status::Ok) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to {} objects bcfg={} err={}", verb,
               ctx.bcfg.ToStr(), st.ToStr());
      // This marks the run failed for the counter too, whatever give_up_fails_run_ says; the
      // store's own status is only logged.
      SetImportErr(NimbErr::DontExist);
      return false;
    }
    const bool all = ImportsAll(link);
    for (tiering::ObjectMeta& object : ctx.objects) {
      // Strictly older: with a filter time of 5000, 4999 is skipped and 5000 is taken again, so an
      // object written in the same millisecond as the newest one seen is not lost.
      if (!all && object.last_modified_ms < filter_time) {
        NIMB_LOG(LogTopic::s3, kLogDbg,
                 "This object is already imported last_modify_time={} filter_time={} key={}",
                 object.last_modified_ms, filter_time, object.key);
        continue;
      }
      take(object);
    }
    if (!ctx.truncated) {
      NIMB_LOG(LogTopic::s3, kLogInfo, "Finished {} objects link={}", verb, LinkText(*link));
      return true;
    }
  }
  return false;
}

ObjectsCounter::ObjectsCounter(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io,
                               BucketLink* link)
    : ListingStage("s3link_cnt", ops, std::move(s3io), link, false) {}

void ObjectsCounter::Run() {
  GuardedRun([this] {
    if (link->import_cfg.scope == ImportScope::Pattern) {
      BucketLink::WriteGuard guard(*link);
      link->import_total = 1;
      return;
    }
    {
      BucketLink::WriteGuard guard(*link);
      link->import_total = 0;
    }
    Walk("count", [this](tiering::ObjectMeta& object) { TakeObject(object); });
  });
}

void ObjectsCounter::TakeObject(tiering::ObjectMeta& object) {
  if (IsDirectoryKey(object.key)) return;
  {
    BucketLink::WriteGuard guard(*link);
    ++link->import_total;
  }
  NIMB_LOG(LogTopic::s3, kLogDbg, "Try to import file={} link={}", object.key, LinkText(*link));
}

// newest_ starts at the filter time, so a run that lists only older objects cannot move it back:
// from 5000, a newest object of 4000 leaves 5000.
ObjectsLister::ObjectsLister(BucketLinkOps* ops, std::shared_ptr<tiering::S3IO> s3io,
                             BucketLink* link, ManyWriteManyReadQueue<tiering::ObjectMeta>* objects,
                             std::shared_ptr<MissedObjects> missed)
    : ListingStage("s3link_list", ops, std::move(s3io), link, true),
      objects(objects),
      missed(std::move(missed)),
      newest_(filter_time),
      clock_ms_(ClockMs()) {
  // Counted here and not in Run(), so a creator cannot find the queue without a writer while this
  // stage has yet to start.
  objects->nr_writers.fetch_add(1);
}

void ObjectsLister::Run() {
  GuardedRun([this] {
    if (link->import_cfg.scope == ImportScope::Pattern) {
      HeadPattern();
      return;
    }
    // After a partial walk the time stays as it was, or unlisted objects older than newest_ would
    // be filtered out of the next run.
    if (Walk("list", [this](tiering::ObjectMeta& object) { TakeObject(object); })) {
      // Under the lock too: the reporter copies the record meanwhile.
      BucketLink::WriteGuard guard(*link);
      std::atomic_ref<uint64_t>(link->import_filter_time).store(static_cast<uint64_t>(newest_));
    }
  });
  objects->FinishWrite();
}

void ObjectsLister::TakeObject(tiering::ObjectMeta& object) {
  newest_ = std::max(newest_, object.last_modified_ms);
  if (object.last_modified_ms > clock_ms_ && !named_ahead_) {
    named_ahead_ = true;
    NIMB_LOG(LogTopic::s3, kLogWarn,
             "Object dated after this node's clock key={} last_modify_time={} clock={} link={}",
             KeyLogText(object.key), object.last_modified_ms, clock_ms_, link->id);
  }
  if (IsDirectoryKey(object.key)) {
    NIMB_LOG(LogTopic::s3, kLogInfo, "Invalid obj path={} link={}", object.key, LinkText(*link));
    return;
  }
  NIMB_LOG(LogTopic::s3, kLogDbg, "Try to import file={}, link={}", object.key, LinkText(*link));
  Queue(object);
}

void ObjectsLister::Queue(tiering::ObjectMeta& object) {
  {
    // The lock is released before Add, which can block on a full queue while the creators need the
    // lock to count their outcomes.
    BucketLink::WriteGuard guard(*link);
    ++link->history.total;
  }
  // One that was queued is either taken by a creator or found left in the
  // queue by the controller at the end of the run.
  if (!objects->Add(object)) missed->Add(object.key, object.last_modified_ms, "NotQueued");
}

// The filter time is not consulted: the object is queued whatever its age. When the HEAD fails,
// nothing is queued and no import error is set here.
void ObjectsLister::HeadPattern() {
  tiering::Context ctx;
  ctx.s3_key = link->import_cfg.pattern;
  if (s3io->HeadObject(ctx, false) != tiering::Status::Ok || ctx.s3_key.empty()) return;
  tiering::ObjectMeta meta;
  meta.key = link->import_cfg.pattern;
  meta.size = static_cast<int64_t>(ctx.size);
  meta.last_modified_ms = ctx.last_modified_ms;
  meta.etag = ctx.etag;
  Queue(meta);
}

}  // namespace s3link::importing
