#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "foundation/many_write_many_read_queue.h"
#include "foundation/nimb_assert.h"
#include "s3link/bucket_link_ops.h"

namespace s3link {

namespace {

// Lists the files of the link's directory tree into `op.files`.
NimbErr ListFiles(DFS& dfs, BucketLink const& link, BucketLinkAdminOp& op) {
  const int max_files = op.max_files > INT_MAX ? INT_MAX : static_cast<int>(op.max_files);
  ManyWriteManyReadQueue<std::string> files(max_files);
  // Nothing takes paths from the queue while the walk runs. Marked stopped,
  // the queue never makes the walk wait for room (a page that finds it full
  // is dropped, also when the walk does not test its fill level) and still
  // hands out what it holds.
  files.stopped.store(true);
  files.nr_writers.fetch_add(1);

  DFS::ScanDirArgs args;
  args.path = link.dir;
  args.owner_mds = 0;
  args.queue_leaf_dirs = false;
  args.located = false;
  args.offset = 0;
  args.list_option = 0;
  args.hot_size = op.hot_size;
  args.cold = static_cast<uint64_t>(static_cast<int64_t>(op.cold));
  args.reserved = 0;
  DFS::ScanDirOut out;
  out.count = 0;
  out.extra_count = nullptr;
  out.files = &files;
  out.dirs = nullptr;
  out.entry_values_1 = &op.first_values;
  out.entry_values_2 = &op.second_values;
  std::atomic<bool> keep_running{true};
  const NimbErr err =
      dfs.ScanDir(args, out, keep_running, [](std::string&) { return NimbErr::OK; });
  files.FinishWrite();
  if (err != NimbErr::OK) return err;
  std::vector<std::string> paths = files.Fetch(max_files);
  op.files.assign(paths.begin(), paths.end());
  return NimbErr::OK;
}

}  // namespace

NimbErr BucketLinkOps::AdminLink(BucketLink& link, BucketLinkAdminOp& op) {
  if (op.op != BucketLinkOp::Admin) return NimbErr::NotSupported;
  if (op.sub == BucketLinkOp::ListFiles) return ListFiles(*dfs, link, op);
  if (op.sub == BucketLinkOp::ExportFile) {
    Assert(op.files.size() == 1, link.ToStr());
    if (op.files.empty()) return NimbErr::InvalidArgument;
    BucketLinkExportHint hint;
    hint.single_file = true;
    hint.skip_upload = true;
    hint.update_state = false;
    hint.path = op.files.front();
    return ExportLink(link, hint, true);
  }
  Assert(false, "Unsuported admin op");
  return NimbErr::NotSupported;
}

}  // namespace s3link
