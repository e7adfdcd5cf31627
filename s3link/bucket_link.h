// s3link::BucketLink: the record of one bucket link, a file-system directory
// bound to an S3 bucket: its state, agent, import and export settings,
// subscription, progress counters, the history of the current or last run
// and its clean settings. The cluster keeps one record per link; every node
// that works on a link holds a copy, changes it locally and sends it back in
// a BucketLinkOpMsg. With the record: its state (BucketLinkState), the
// operation code of a link request (BucketLinkOp) and the history record of
// one run (LinkHistory).
//
// A record belongs to the thread that created it, except while a run's
// threads update the progress and history counters under `lock` held
// exclusively; a copy holds the source's lock shared while it copies.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "foundation/shared_mutex.h"

namespace s3link {

// A link's state, one byte on the wire.
struct BucketLinkState {
  enum : uint8_t {
    Invalid = 0,
    New = 1,
    Importing = 2,
    Imported = 3,
    ImportedAlias = 4,  // prints and behaves like Imported
    Exporting = 5,
    Exported = 6,
    Deleting = 7,
    Deleted = 8,
    ImportFailed = 9,
    ExportFailed = 10,
  };

  // The state's name; "Unexpected" for codes 11 and above.
  std::string ToStr() const;

  // Whether the link may go from this state to `target`: New only from
  // Invalid; a run (Importing, Exporting) from New or a settled state, and
  // with `force` also from itself; its end (Imported/ImportFailed,
  // Exported/ExportFailed) only from the running state; Deleting from
  // Invalid, New or Exported, with `force` from every state; Deleted only
  // from Deleting. Invalid, ImportedAlias and unknown codes are never
  // reached. Every call is logged; an allowed change is made unless
  // `dry_run`.
  bool ChangeTo(uint8_t target, bool dry_run, bool force);

  uint8_t code = Invalid;
};

// The operation of a bucket-link request: `op`, and `sub` for the
// UpdateLink (7) and admin (8) operations.
struct BucketLinkOp {
  enum : uint8_t {
    Nop = 0,
    CreateLink = 1,
    DeleteLink = 2,
    StatLink = 3,
    ListLinks = 4,
    ImportLink = 5,
    ExportLink = 6,
    UpdateLink = 7,
    Admin = 8,
    SubscribeLink = 9,
    UnSubscribeLink = 10,
    History = 13,
    CleanLink = 14,
  };
  // Sub-codes of UpdateLink.
  enum : uint8_t {
    Heartbeat = 1,
    State = 2,
    ImportProgress = 3,
    ExportProgress = 4,
    Config = 5,
    SubscribeProgress = 7,
    HistoryUpdate = 8,
  };
  // Sub-codes of the admin operation.
  enum : uint8_t {
    ListFiles = 1,
    ExportFile = 2,
  };

  // "CreateLink", "UpdateLink.State", "AdminListFiles", ...; for a code
  // without a name it reports the broken expectation "Wrong bucket link op"
  // and gives "Err".
  std::string ToStr() const;

  uint8_t op = Nop;
  uint8_t sub = 0;
};

enum class ImportScope : uint8_t { All = 1, Pattern = 2, Prefix = 3, None = 4 };
enum class PreloadMode : uint8_t { Meta = 1, MetaData = 2, DataAsync = 3 };
enum class ExportScope : uint8_t {
  None = 1,
  All = 2,
  DirtyOnly = 3,
  Pattern = 4,
  Prefix = 5,
  DirtyWithPattern = 6,
  DirtyWithPrefix = 7,
};
enum class NameRule : uint8_t { Same = 1, Suffix = 2 };

// What an import takes from the bucket.
struct ImportConfig {
  // "All", "Pattern=<pattern>", "Prefix=<prefix>", "None"; else "Invalid".
  std::string ScopeToStr() const;
  // "Meta", "Meta+Data", "DataAsync"; else "Invalid".
  std::string PreloadToStr() const;

  uint32_t bucket_id = 0;  // the bucket configuration's id
  ImportScope scope = ImportScope::All;
  std::string prefix;
  std::string pattern;
  PreloadMode preload = PreloadMode::Meta;
  bool import_all = false;
};

// What an export puts into the bucket.
struct ExportConfig {
  enum class ETagScope : uint8_t { DontCheckETag = 0, CheckETag = 1 };

  std::string ScopeToStr() const;
  std::string NameToStr() const;
  std::string ETagScopeToStr() const;

  uint32_t bucket_id = 0;
  ExportScope scope = ExportScope::DirtyOnly;
  std::string prefix;
  std::string pattern;
  NameRule name = NameRule::Same;
  std::string suffix;
  ETagScope etag_scope = ETagScope::DontCheckETag;
};

// The record of one run.
struct LinkHistory {
  // Restarts the record for a new run: state Invalid, start time now, end
  // time "--", counters 0; `agent` stays.
  void Init();

  BucketLinkState state;
  std::string start_time;  // local time, "%Y-%m-%d %H:%M:%S"
  std::string end_time;    // same form; "--" until set
  uint64_t total = 0;
  uint64_t succeeded = 0;
  uint64_t failed = 0;
  uint64_t data_succeeded = 0;
  uint64_t data_failed = 0;
  uint64_t skipped = 0;
  uint32_t agent = 0;
};

// The administrator's request to BucketLinkOps::AdminLink: list the files
// of a link's directory (sub ListFiles: at most `max_files` paths into
// `files`, with the two values the listing gives for each file), or export
// the one file of `files` at once (sub ExportFile).
struct BucketLinkAdminOp {
  uint8_t op = BucketLinkOp::Admin;  // anything else is not supported
  uint8_t sub = 0;
  uint64_t hot_size = 0;  // sent with the listing
  int32_t cold = 0;       // sent with the listing; -1 lists without a fill test
  uint32_t max_files = 0;
  std::list<uint64_t> first_values;
  std::list<uint64_t> second_values;
  std::vector<std::string> files;
};

class BucketLink {
 public:
  // The record version this system writes.
  static constexpr uint32_t kVersion = 7;

  BucketLink() = default;
  // Copies every member but the lock (a copy has a fresh one) and the
  // version (a copy is always version 7), holding the source's lock shared.
  BucketLink(BucketLink const& other);
  BucketLink& operator=(BucketLink const& other);

  // "(ver=.. id=.. dir=.. threads=.. state=.. agent=.. icfg=(..) ecfg=(..)
  // iprog=(..) eprog=../.. clean=(..) subject_to_s3=..)"
  std::string ToStr() const;

  // Merges into this record the members of `other` that the update `op`
  // carries: UpdateLink.State, ImportProgress, ExportProgress, Config,
  // SubscribeProgress (added, not copied), History, SubscribeLink and
  // UnSubscribeLink. Any other operation changes nothing and is logged.
  void Update(BucketLink const& other, BucketLinkOp const& op);

  // Records the node working on the link; 0 is reported as a broken
  // expectation and stored all the same.
  void SetWorkingAgent(uint32_t agent_id);
  void UnsetWorkingAgent() { agent = 0; }

  // Held by a run's threads while they change the progress and history
  // counters: `BucketLink::WriteGuard guard(link);`.
  using WriteGuard = OwnerWriteGuard<BucketLink>;

 private:
  friend WriteGuard;
  SharedMutex& guarded_lock() const NIMB_RETURN_CAPABILITY(lock) { return lock; }

  // Guards the progress counters while a run's threads update them; a
  // copy is made under the source's shared lock and gets a fresh lock.
  mutable SharedMutex lock;

 public:
  uint32_t ver = kVersion;
  uint32_t id = 0;
  std::string dir;
  BucketLinkState state;
  bool owned_by_agent = false;
  uint32_t agent = 0;
  ImportConfig import_cfg;
  ExportConfig export_cfg;
  std::string subscribe_info;
  uint32_t subscribe_state = 0;  // 0 not subscribed, 1 subscribed
  uint32_t subscribe_mode = 0;
  std::string subscribe_param_first;
  std::string subscribe_param_second;
  bool export_removal = false;
  uint8_t export_removal_mode = 2;
  uint64_t import_total = 0;
  uint64_t import_created = 0;
  uint64_t import_preloaded = 0;
  std::string marker;
  uint64_t import_filter_time = 0;  // ms since the epoch
  uint32_t import_err = 0;          // NimbErr of the import run; never sent
  uint64_t export_total = 0;
  uint64_t export_done = 0;
  uint32_t export_err = 0;  // NimbErr of the export run; never sent
  uint64_t subscribe_progress[2] = {0, 0};
  LinkHistory history;
  uint32_t threads = 0;  // per stage; 0 = the number of online CPUs
  int64_t cold_time = 0;
  std::string timer;
  bool subject_to_s3 = false;

 private:
  void CopyFrom(BucketLink const& other);
};

}  // namespace s3link
