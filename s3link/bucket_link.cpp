/*
 * Decides which state changes a link may make, merges updates into a link and renders links,
 * states and ops as log text. An update carries a whole link record plus an op, and the op picks
 * the fields that are taken over; the rest of the target stays as it is. A state update copies the
 * state without asking ChangeTo, so the transition check is a separate step for the caller.
 * Copying a link reads the source under its reader lock, while the update, state and text methods
 * take no lock themselves.
 */
#include "s3link/bucket_link.h"

#include <fmt/format.h>

#include <chrono>

#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "foundation/string_tk.h"

namespace s3link {

// Imported and ImportedAlias give the same text, so a log line cannot tell them apart. A code
// outside the list yields "Unexpected" instead of failing, which lets ChangeTo log any target it
// is handed.
std::string BucketLinkState::ToStr() const {
  switch (code) {
    case Invalid:
      return "Invalid";
    case New:
      return "New";
    case Importing:
      return "Importing";
    case Imported:
    case ImportedAlias:
      return "Imported";
    case Exporting:
      return "Exporting";
    case Exported:
      return "Exported";
    case Deleting:
      return "Deleting";
    case Deleted:
      return "Deleted";
    case ImportFailed:
      return "ImportFailed";
    case ExportFailed:
      return "ExportFailed";
    default:
      return "Unexpected";
  }
}

// Works out from the current code and the target whether the step is allowed, and stores the
// target only when it is and dry_run is off. With dry_run the result is the same but the link
// stays untouched. For example, New to Importing passes, New to Imported is refused because only a
// running import can finish, and Importing to Importing passes only with force.
bool BucketLinkState::ChangeTo(uint8_t target, bool dry_run, bool force) {
  const uint8_t cur = code;
  // The states from which a new import or export may start: no run is under way and no deletion
  // has begun. Invalid is left out, so a link must become New first.
  const bool settled = cur == New || cur == Imported || cur == ImportedAlias || cur == Exported ||
                       cur == ImportFailed || cur == ExportFailed;
  bool ok = false;
  switch (target) {
    case Invalid:
      break;
    case New:
      ok = cur == Invalid;
      break;
    case Importing:
      // Force lets a run be started again while the link still says Importing. It does not open
      // the other states: from Exporting or Deleting an import is refused even with force.
      ok = settled || (force && cur == Importing);
      break;
    case Imported:
    case ImportFailed:
      ok = cur == Importing;
      break;
    case Exporting:
      ok = settled || (force && cur == Exporting);
      break;
    case Exported:
    case ExportFailed:
      ok = cur == Exporting;
      break;
    case Deleting:
      // Without force, a link that is Imported or whose last run failed cannot go to Deleting.
      // Force lifts the check altogether, also for a link that is importing, exporting or already
      // Deleting.
      ok = force || cur == Invalid || cur == New || cur == Exported;
      break;
    case Deleted:
      ok = cur == Deleting;
      break;
    // ImportedAlias counts as a current state above but cannot be reached through this method; ok
    // stays false for it.
    default:  // ImportedAlias and codes without a state
      Assert(false, "Wont reach here");
      break;
  }
  const BucketLinkState to{target};
  NIMB_LOG(LogTopic::s3, kLogInfo, "Check change state {}=>{} ok={} dry_run={}", ToStr(),
           to.ToStr(), ok, dry_run);
  if (!ok) return false;
  if (dry_run) return true;
  // Logged before the assignment, since ToStr() reads code and would otherwise print the new state
  // on both sides of the arrow.
  NIMB_LOG(LogTopic::s3, kLogInfo, "Changed state {}=>{}", ToStr(), to.ToStr());
  code = target;
  return true;
}

// UpdateLink and Admin are named by their sub as well. A sub they do not know leaves the inner
// choice and ends at the Assert below, just like an unknown op.
std::string BucketLinkOp::ToStr() const {
  switch (op) {
    case Nop:
      return "Nop";
    case CreateLink:
      return "CreateLink";
    case DeleteLink:
      return "DeleteLink";
    case StatLink:
      return "StatLink";
    case ListLinks:
      return "ListLinks";
    case ImportLink:
      return "ImportLink";
    case ExportLink:
      return "ExportLink";
    case UpdateLink:
      switch (sub) {
        case Heartbeat:
          return "UpdateLink.Heartbeat";
        case State:
          return "UpdateLink.State";
        case ImportProgress:
          return "UpdateLink.ImportProgress";
        case ExportProgress:
          return "UpdateLink.ExportProgress";
        case Config:
          return "UpdateLink.Config";
        case SubscribeProgress:
          return "UpdateLink.SubscribeProgress";
        case HistoryUpdate:
          return "UpdateLink.History";
        default:
          break;
      }
      break;
    case Admin:
      if (sub == ListFiles) return "AdminListFiles";
      if (sub == ExportFile) return "AdminExportFile";
      break;
    case SubscribeLink:
      return "SubscribeLink";
    case UnSubscribeLink:
      return "UnSubscribeLink";
    case History:
      return "History";
    case CleanLink:
      return "CleanLink";
    default:
      break;
  }
  Assert(false, "Wrong bucket link op");
  return "Err";
}

std::string ImportConfig::ScopeToStr() const {
  switch (scope) {
    case ImportScope::All:
      return "All";
    case ImportScope::Pattern:
      return "Pattern=" + pattern;
    case ImportScope::Prefix:
      return "Prefix=" + prefix;
    case ImportScope::None:
      return "None";
  }
  // Reached only when scope holds a number that is none of the enumerators. The switch has no
  // default, so a compiler that checks enum switches can point out an enumerator added later.
  return "Invalid";
}

std::string ImportConfig::PreloadToStr() const {
  switch (preload) {
    case PreloadMode::Meta:
      return "Meta";
    case PreloadMode::MetaData:
      return "Meta+Data";
    case PreloadMode::DataAsync:
      return "DataAsync";
  }
  return "Invalid";
}

std::string ExportConfig::ScopeToStr() const {
  switch (scope) {
    case ExportScope::None:
      return "None";
    case ExportScope::All:
      return "All";
    case ExportScope::DirtyOnly:
      return "DirtyOnly";
    case ExportScope::Pattern:
      return "Pattern=" + pattern;
    case ExportScope::Prefix:
      return "Prefix=" + prefix;
    case ExportScope::DirtyWithPattern:
      return "DirtyWithPattern=" + pattern;
    case ExportScope::DirtyWithPrefix:
      return "DirtyWithPrefix=" + prefix;
  }
  return "Invalid";
}

std::string ExportConfig::NameToStr() const {
  switch (name) {
    case NameRule::Same:
      return "Same";
    case NameRule::Suffix:
      return "Suffix=" + suffix;
  }
  return "Invalid";
}

std::string ExportConfig::ETagScopeToStr() const {
  switch (etag_scope) {
    case ETagScope::DontCheckETag:
      return "DontCheckETag";
    case ETagScope::CheckETag:
      return "CheckETag";
  }
  return "Invalid";
}

// Starts the record of a new run: the counters go to zero, the start time is now, and "--" stands
// in for the end time until one is set.
void LinkHistory::Init() {
  state = BucketLinkState{};
  start_time = StringTk::ToStr(std::chrono::system_clock::now());
  end_time = "--";
  total = 0;
  succeeded = 0;
  failed = 0;
  data_succeeded = 0;
  data_failed = 0;
  skipped = 0;
}

BucketLink::BucketLink(BucketLink const& other) { CopyFrom(other); }

BucketLink& BucketLink::operator=(BucketLink const& other) {
  // The test for self-assignment also keeps a link from taking its own lock just to copy itself.
  if (this != &other) CopyFrom(other);
  return *this;
}

// Fields are copied one by one, so a field added to BucketLink has to be added here too, or copies
// will miss it. The lock itself is not copied; each link keeps its own.
void BucketLink::CopyFrom(BucketLink const& other) {
  ReaderLock guard(other.lock);
  // A copy is stamped with the version of this code, not with the one the source carries.
  ver = kVersion;
  id = other.id;
  dir = other.dir;
  state = other.state;
  owned_by_agent = other.owned_by_agent;
  agent = other.agent;
  import_cfg = other.import_cfg;
  export_cfg = other.export_cfg;
  subscribe_info = other.subscribe_info;
  subscribe_state = other.subscribe_state;
  subscribe_mode = other.subscribe_mode;
  subscribe_param_first = other.subscribe_param_first;
  subscribe_param_second = other.subscribe_param_second;
  export_removal = other.export_removal;
  export_removal_mode = other.export_removal_mode;
  import_total = other.import_total;
  import_created = other.import_created;
  import_preloaded = other.import_preloaded;
  marker = other.marker;
  import_filter_time = other.import_filter_time;
  import_err = other.import_err;
  export_total = other.export_total;
  export_done = other.export_done;
  subscribe_progress[0] = other.subscribe_progress[0];
  subscribe_progress[1] = other.subscribe_progress[1];
  history = other.history;
  threads = other.threads;
  cold_time = other.cold_time;
  timer = other.timer;
  subject_to_s3 = other.subject_to_s3;
}

// Each branch takes only the fields its op stands for and returns; whatever falls out of the
// switches changes nothing and is logged as ignored. Most values replace the old ones, so
// repeating such an update does no harm, but subscribe progress is added up.
void BucketLink::Update(BucketLink const& other, BucketLinkOp const& op) {
  switch (op.op) {
    case BucketLinkOp::UpdateLink:
      switch (op.sub) {
        case BucketLinkOp::State:
          state = other.state;
          owned_by_agent = other.owned_by_agent;
          threads = other.threads;
          return;
        case BucketLinkOp::ImportProgress:
          // An update without a marker keeps the position already stored, while the counters are
          // replaced in any case.
          if (!other.marker.empty()) marker = other.marker;
          import_total = other.import_total;
          import_created = other.import_created;
          import_preloaded = other.import_preloaded;
          history = other.history;
          return;
        case BucketLinkOp::ExportProgress:
          export_total = other.export_total;
          export_done = other.export_done;
          history = other.history;
          return;
        case BucketLinkOp::Config:
          import_cfg = other.import_cfg;
          export_cfg = other.export_cfg;
          export_removal = other.export_removal;
          export_removal_mode = other.export_removal_mode;
          cold_time = other.cold_time;
          timer = other.timer;
          subject_to_s3 = other.subject_to_s3;
          return;
        case BucketLinkOp::SubscribeProgress:
          // These are increments, not totals: a stored 5 and an incoming 2 give 7, and applying
          // the same update twice would count it twice.
          subscribe_progress[0] += other.subscribe_progress[0];
          subscribe_progress[1] += other.subscribe_progress[1];
          return;
        case BucketLinkOp::HistoryUpdate:
          history = other.history;
          // The filter time moves with every settled import: a run's filter
          // time is held at the oldest object it still has to import, so it
          // passes over no file that a later run could bring in, whatever
          // the run counted as failed.
          if (state.code == BucketLinkState::Imported ||
              state.code == BucketLinkState::ImportedAlias) {
            // The state tested is this link's own, not the one in the update. A state update to
            // Imported must therefore be applied before the history update, or the filter time
            // stays where it was.
            import_filter_time = other.import_filter_time;
          }
          return;
        default:
          break;
      }
      break;
    case BucketLinkOp::SubscribeLink:
    case BucketLinkOp::UnSubscribeLink:
      subscribe_info = other.subscribe_info;
      subscribe_state = other.subscribe_state;
      subscribe_mode = other.subscribe_mode;
      subscribe_param_first = other.subscribe_param_first;
      subscribe_param_second = other.subscribe_param_second;
      return;
    default:
      break;
  }
  NIMB_LOG(LogTopic::s3, kLogWarn, "Ignore invalid update={} link={}", op.ToStr(), ToStr());
}

// Zero is not a valid agent id and trips the Assert.
void BucketLink::SetWorkingAgent(uint32_t agent_id) {
  if (agent_id == 0) Assert(false, "");
  agent = agent_id;
}

std::string BucketLink::ToStr() const {
  std::string icfg = fmt::format("(bucket_id={} scope={} preload={})", import_cfg.bucket_id,
                                 import_cfg.ScopeToStr(), import_cfg.PreloadToStr());
  std::string ecfg =
      fmt::format("(scope={} name={} etag_scope={} bucketid={})", export_cfg.ScopeToStr(),
                  export_cfg.NameToStr(), export_cfg.ETagScopeToStr(), export_cfg.bucket_id);
  // Import progress reads created_preloaded/total: 3 created and 2 preloaded out of 10 print as
  // "3_2/10", followed by the marker.
  std::string iprog =
      fmt::format("({}_{}/{} marker={})", import_created, import_preloaded, import_total, marker);
  std::string eprog = fmt::format("{}/{}", export_done, export_total);
  std::string clean = fmt::format("(cold_time={} timer={})", cold_time, timer);
  return fmt::format(
      "(ver={} id={} dir={} threads={} state={} agent={} icfg={} ecfg={} iprog={} eprog={} "
      "clean={} subject_to_s3={})",
      ver, id, dir, threads, state.ToStr(), agent, icfg, ecfg, iprog, eprog, clean, subject_to_s3);
}

}  // namespace s3link
