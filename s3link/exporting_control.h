// s3link::exporting: the stages of an export run. Control builds and runs
// them: a FilesLister walks the linked directory into a queue of paths,
// FilePutter threads export each queued file to the bucket, drop the need
// to upload its chunks and record it in the object-store layer; when the
// link removes what it exported, a DbScaner per metadata mirror group lists
// the files recorded under this run's link keys and FileDeleter threads
// unlink them and the directories they leave empty. A single-file run has
// one putter and no lister, reporter or removal phase.
//
// Control is owned by the run (BucketLinkOps::ExportLink); the stages point
// at its link and queues, which outlive them. Counters of the link change
// under the link's lock held exclusively.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/many_write_many_read_queue.h"
#include "foundation/nimb_err.h"
#include "foundation/pthread.h"
#include "fsclient/dfs.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"

namespace s3link {

class Reporter;
class StateResyncer;

namespace exporting {

using PathQueue = ManyWriteManyReadQueue<std::string>;

// The prefix of every link key of `link` ("<id>:"), or with `run` of the
// keys of its current run ("<id>:<history start time>:").
std::string LinkKeyPrefix(BucketLink const& link, bool run);

// Walks the linked directory and queues each file that belongs to the
// export; a registered writer of `files` until the walk ends.
class FilesLister : public PThread {
 public:
  FilesLister(BucketLinkOps* ops, std::shared_ptr<DFS> dfs, BucketLink* link, PathQueue* files);
  ~FilesLister() override = default;

  void Run() override;
  // The answer for one file of the walk: OK exports it, InternalError (1)
  // counts it only, Ignore passes it over.
  NimbErr OnFile(std::string const& path);

  BucketLinkOps* ops;
  std::shared_ptr<DFS> dfs;
  BucketLink* link;
  PathQueue* files;
};

// Lists the paths recorded under the run's link keys on one metadata mirror
// group into the removal queue; a registered writer of it until the end.
class DbScaner : public PThread {
 public:
  static constexpr uint32_t kPageSize = 1000;

  DbScaner(BucketLinkOps* ops, BucketLink* link, PathQueue* queue, unsigned mirror_group_id);
  ~DbScaner() override = default;

  void Run() override;

  BucketLinkOps* ops;
  BucketLink* link;
  PathQueue* queue;
  uint32_t page_size = kPageSize;
  uint32_t mirror_group_id;
};

// Exports the queued files one at a time.
class FilePutter : public PThread {
 public:
  // Attempts of a file's export and of its clean-up.
  static constexpr int kAttempts = 16;

  FilePutter(int index, BucketLinkOps* ops, BucketLink* link, BucketLinkExportHint const& hint,
             PathQueue* files, std::shared_ptr<DFS> dfs);
  ~FilePutter() override = default;

  void Run() override;
  // Exports the file's data; with `skip_upload` OK at once.
  NimbErr ExportOne(std::string path, std::string& new_etag, std::string& new_key,
                    DFS::FileInfo& info);
  // Drops the need to upload the exported file's chunks; in a single-file
  // run also its hot size and, when its data is in the bucket, its local
  // data.
  NimbErr CleanOne(std::string path, bool was_not_in_bucket);
  // Counts one file's outcome; in a single-file run keeps it in `result`.
  void FileExportRecord(NimbErr result);

  BucketLinkOps* ops;
  BucketLink* link;
  bool single_file;
  bool skip_upload;
  bool update_state;
  std::string path;
  PathQueue* files;
  std::shared_ptr<DFS> dfs;
  // The outcome of the last file of a single-file run; may be null.
  std::atomic<uint32_t>* result = nullptr;

 private:
  // Handles one path; false when the application is gone.
  void PutOne(std::string const& path);
  NimbErr CleanSingle(std::string const& path);
  NimbErr SetS3Info(DFS::DirInfo const& owner, std::string const& path, std::string const& etag,
                    std::string const& key, std::string const& link_key);
};

// Unlinks the files the removal queue names and the directories they leave
// empty, up to and not including the linked directory.
class FileDeleter : public PThread {
 public:
  static constexpr int kAttempts = 16;

  FileDeleter(int index, BucketLinkOps* ops, BucketLink* link, BucketLinkExportHint const& hint,
              PathQueue* queue, std::shared_ptr<DFS> dfs);
  ~FileDeleter() override = default;

  void Run() override;
  NimbErr DeleteFile(std::string path);
  NimbErr DeleteDir(std::string path);

  BucketLinkOps* ops;
  BucketLink* link;
  bool single_file;
  bool skip_upload;
  bool update_state;
  std::string path;
  PathQueue* queue;
  std::shared_ptr<DFS> dfs;

 private:
  void RemoveOne(std::string const& path);
};

// Runs one export: Start() starts the stages, Join() waits for them, runs
// the removal phase when the link asks for it and stops the chunk workers.
class Control {
 public:
  static constexpr int kQueueCapacity = 100000;

  Control(BucketLinkOps* ops, BucketLink* link, BucketLinkExportHint const& hint, int threads);
  ~Control();
  Control(Control const&) = delete;
  Control& operator=(Control const&) = delete;

  // Starts the stages. When a thread cannot be started, none after it is,
  // the run is stopped so that the started ones end, and the start's error
  // is returned; a failed drop of the link's keys is returned too. Join()
  // is still called.
  NimbErr Start();
  // Waits for the stages, runs the removal phase and stops the chunk
  // workers; the result is Start()'s thread-start error or the removal
  // phase's failed key drop.
  NimbErr Join();
  // Deletes the link's link-key records (`all`) or those of this run on
  // every metadata mirror group. A group that keeps failing is given up
  // after `link_kv_attempts` sends and fails the run (`export_err`).
  NimbErr DropKv(bool all);

  // The outcome of the file of a single-file run.
  NimbErr FileResult() const { return static_cast<NimbErr>(file_result.load()); }

  BucketLinkOps* ops;
  BucketLink* link;
  BucketLinkExportHint hint;
  PathQueue files;
  int threads;
  std::unique_ptr<Reporter> reporter;
  std::unique_ptr<FilesLister> lister;
  std::unique_ptr<StateResyncer> resyncer;
  std::vector<std::unique_ptr<FilePutter>> putters;
  std::vector<std::unique_ptr<FileDeleter>> deleters;
  std::atomic<uint32_t> file_result{0};
  // The error of a thread of the run that could not be started.
  NimbErr start_err = NimbErr::OK;
};

// Whether a stage of the run may go on.
bool MayGoOn(BucketLinkOps const& ops);
// Whether the application is missing or asked to stop.
bool AppGone(BucketLinkOps const& ops);
// Pauses a stage for `ms` milliseconds (the link operations' export_pause).
void Pause(BucketLinkOps const& ops, uint32_t ms);
// Records `err` as the run's export error unless one is recorded.
void SetExportErr(BucketLink& link, NimbErr err);

}  // namespace exporting
}  // namespace s3link
