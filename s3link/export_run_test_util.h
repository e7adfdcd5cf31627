// The namespace of the export-run tests and benchmarks: directories and
// files under the linked directory "/l" that a metadata fake serves through
// responders (owner lookups, entry information, listings, the link's file
// operations, hot sizes, object-store records, link keys, unlinks and
// directory removals), recording what the run changed.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/list_dir_from_offset_resp_msg.h"
#include "cluster/stripe_pattern.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/link_kv_msg.h"
#include "msgs/list_dir_from_offset_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/rm_dir_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/set_file_s3_info_msg.h"
#include "msgs/unlink_file_msg.h"
#include "s3link/msgs/bucket_link_file_op_msg.h"
#include "testing/mds_fake.h"
#include "testing/wire_peer.h"

namespace export_run_test {

constexpr uint32_t kDir = EntryInfo::kTypeDirectory;
constexpr uint32_t kFile = EntryInfo::kTypeRegularFile;
// The link whose directory "/l" the namespace holds.
constexpr uint32_t kLinkId = 3;

// A namespace of directories and files that the metadata fake serves:
// entry ids are the paths, every entry lives on the root node.
class Namespace {
 public:
  // One node of the tree, keyed by its full path in entries_. The defaults describe an empty
  // regular file of link 3 that is neither in the bucket nor in use.
  struct Entry {
    uint32_t type = kFile;
    int64_t size = 0;
    // Info turns this into s3_state 2, or 0 when it is false.
    bool on_s3 = false;
    uint32_t link = kLinkId;
    // Makes FileOp answer InUse to kOpCheckUnused; the other operations ignore it.
    bool in_use = false;
    // Entry-information answers before every further one fails (IoError);
    // negative: no limit.
    int info_answers = -1;
  };
  // What a SetFileS3InfoMsg recorded.
  struct S3Record {
    int32_t layer = 0;
    std::string etag;
    std::string s3_key;
    std::string key;
    // The feature flags as they arrived with the message, so that a test can tell which optional
    // fields the sender announced.
    uint16_t features = 0;
  };

  explicit Namespace(std::shared_ptr<StripePattern const> pattern) : pattern_(std::move(pattern)) {
    // The linked directory exists from the start, so a walk of an otherwise empty namespace finds
    // a directory instead of DontExist.
    entries_["/l"] = Entry{kDir};
  }

  // Replaces an entry already at `path`. Parents are not created: for a walk to reach "/l/a/f",
  // "/l/a" has to be added as a directory too, since List reports stored entries alone.
  void Add(std::string const& path, Entry e) {
    std::lock_guard<std::mutex> lock(mu_);
    entries_[path] = e;
  }
  bool Has(std::string const& path) const {
    std::lock_guard<std::mutex> lock(mu_);
    return entries_.count(path) != 0;
  }
  // Returns a copy taken under the lock, so a test may look at it while the run is still changing
  // the original. The other getters below do the same.
  std::set<std::string> dropped() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dropped_;
  }
  std::set<std::string> hot_zeroed() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hot_zeroed_;
  }
  std::map<std::string, S3Record> s3_records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return s3_records_;
  }
  std::map<std::string, std::string> kv() const {
    std::lock_guard<std::mutex> lock(mu_);
    return kv_;
  }

  // The responders capture `this`, so the namespace has to outlive the fake's use of them. Each
  // handler takes mu_ itself, which makes one request atomic against the others and against the
  // test's own calls.
  void Serve(MdsFake& fake) {
    WirePeer& peer = fake.peer();
    peer.SetResponder(LocateOwnerMDSMsg::kType, [this](auto const& m) { return Locate(m); });
    peer.SetResponder(GetEntryInfoMsg::kType, [this](auto const& m) { return Info(m); });
    peer.SetResponder(ListDirFromOffsetMsg::kType, [this](auto const& m) { return List(m); });
    peer.SetResponder(s3link::BucketLinkFileOpMsg::kType,
                      [this](auto const& m) { return FileOp(m); });
    peer.SetResponder(SetFileHotSizeMsg::kType, [this](auto const& m) { return HotSize(m); });
    peer.SetResponder(SetFileS3InfoMsg::kType, [this](auto const& m) { return S3Info(m); });
    peer.SetResponder(LinkKvMsg::kType, [this](auto const& m) { return Kv(m); });
    peer.SetResponder(UnlinkFileMsg::kType, [this](auto const& m) { return Unlink(m); });
    peer.SetResponder(RmDirMsg::kType, [this](auto const& m) { return RmDir(m); });
  }

 private:
  // Parent("/l/a") is "/l" and Parent("/l") is the empty string; Name("/l/a") is "a".
  static std::string Parent(std::string const& path) { return path.substr(0, path.rfind('/')); }
  static std::string Name(std::string const& path) { return path.substr(path.rfind('/') + 1); }
  bool HasChildren(std::string const& dir) const {
    // Paths sharing a prefix are adjacent in the ordered map, so looking at the first key after
    // "/l/a/" is enough. The slash keeps a sibling such as "/l/ab" from counting as a child of
    // "/l/a".
    auto it = entries_.upper_bound(dir + "/");
    return it != entries_.end() && it->first.starts_with(dir + "/");
  }
  template <typename Resp>
  static WirePeer::Action Result(NimbErr r) {
    return WirePeer::Action::Reply(Resp(r));
  }

  // Resolves a path in one step: the answer repeats the requested search depth, as if the whole
  // path had been walked on this node.
  WirePeer::Action Locate(WirePeer::Received const& m) {
    MdsFake::Request<LocateOwnerMDSMsg> r;
    // A message that does not decode closes the connection instead of getting an answer; the other
    // handlers treat it the same way.
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::string path = r.msg->own_path.str();
    // Keys begin with a slash, so "l/a" is looked up as "/l/a".
    if (!path.starts_with("/")) path = "/" + path;
    std::lock_guard<std::mutex> lock(mu_);
    MdsFake::LocateAnswer a;
    auto it = entries_.find(path);
    if (it == entries_.end()) {
      a.result = NimbErr::DontExist;
      return MdsFake::LocateReply(a);
    }
    a.entry.owner_node_id = 2;
    a.entry.entry_id = path;
    a.entry.parent_entry_id = Parent(path);
    a.entry.file_name = Name(path);
    a.entry.entry_type = it->second.type;
    a.depth = r.msg->search_depth;
    return MdsFake::LocateReply(a);
  }

  WirePeer::Action Info(WirePeer::Received const& m) {
    MdsFake::Request<GetEntryInfoMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    auto it = entries_.find(r.msg->own_entry_info.entry_id);
    if (it == entries_.end()) return Result<GetEntryInfoRespMsg>(NimbErr::DontExist);
    // The budget is tested before it is reduced: with info_answers 2, two requests succeed and the
    // third and later ones get IoError. A negative value passes both tests and stays unchanged.
    if (it->second.info_answers == 0) return Result<GetEntryInfoRespMsg>(NimbErr::IoError);
    if (it->second.info_answers > 0) --it->second.info_answers;
    GetEntryInfoRespMsg resp;
    // A plain pointer; pattern_ shares ownership so that the pattern stays alive as long as the
    // namespace.
    resp.pattern = pattern_.get();
    resp.s3_state = it->second.on_s3 ? 2 : 0;
    resp.parent_entry_id = Parent(it->first);
    resp.size = it->second.size;
    resp.link_id = it->second.link;
    return WirePeer::Action::Reply(resp);
  }

  // Serves one page of a directory. The offset is a position among the children in path order,
  // worked out anew for each request, so entries added or removed between two pages shift the
  // positions that follow.
  WirePeer::Action List(WirePeer::Received const& m) {
    MdsFake::Request<ListDirFromOffsetMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    const std::string dir = r.msg->own_entry_info.entry_id;
    std::vector<MdsFake::DirEntry> children;
    for (auto const& [path, e] : entries_) {
      // The prefix also matches deeper paths such as "/l/a/b" when listing "/l"; comparing the
      // parent leaves the direct children.
      if (path.starts_with(dir + "/") && Parent(path) == dir) {
        children.push_back(MdsFake::DirEntry{Name(path), static_cast<uint8_t>(e.type)});
      }
    }
    MdsFake::ListAnswer a;
    // Clamping keeps the iterators in range. With 5 children, offset 3 and max_count 4, `from` is
    // 3, `n` is 2 and next_offset is 5; asking again at 5 gives an empty page.
    const size_t from = std::min<size_t>(static_cast<size_t>(r.msg->offset), children.size());
    const size_t n = std::min<size_t>(r.msg->max_count, children.size() - from);
    a.entries.assign(children.begin() + static_cast<long>(from),
                     children.begin() + static_cast<long>(from + n));
    a.next_offset = static_cast<int64_t>(from + n);
    return MdsFake::ListReply(a);
  }

  WirePeer::Action FileOp(WirePeer::Received const& m) {
    using Op = s3link::BucketLinkFileOpMsg;
    MdsFake::Request<Op> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    // The request names the parent by entry id, and ids are paths here, so joining it with the
    // name gives the map key.
    const std::string path = r.msg->own_parent_info.entry_id + "/" + r.msg->file_name;
    auto it = entries_.find(path);
    if (it == entries_.end()) return Result<s3link::BucketLinkFileOpRespMsg>(NimbErr::DontExist);
    if (r.msg->op == Op::kOpCheckUnused && it->second.in_use) {
      return Result<s3link::BucketLinkFileOpRespMsg>(NimbErr::InUse);
    }
    // The drop is recorded and nothing else changes: the entry and its size stay as they were.
    if (r.msg->op == Op::kOpDropLocalData) dropped_.insert(path);
    return Result<s3link::BucketLinkFileOpRespMsg>(NimbErr::OK);
  }

  WirePeer::Action HotSize(WirePeer::Received const& m) {
    MdsFake::Request<SetFileHotSizeMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    // A non-zero size is acknowledged without a trace, and the entry is not looked up, so an
    // unknown id is answered OK as well.
    if (r.msg->hot_size == 0) hot_zeroed_.insert(r.msg->own_entry_info.entry_id);
    return Result<SetFileHotSizeRespMsg>(NimbErr::OK);
  }

  WirePeer::Action S3Info(WirePeer::Received const& m) {
    MdsFake::Request<SetFileS3InfoMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    SetFileS3InfoMsg const& q = *r.msg;
    // A repeated message for the same path overwrites the earlier record, so tests see the last
    // one.
    s3_records_[q.path] = S3Record{q.layer, q.etag, q.s3_key, q.key, r.feature_flags};
    // This is what fills the link keys that Kv lists later. A message without a key leaves kv_
    // alone, so the empty string is not a stored key.
    if (!q.key.empty()) kv_[q.key] = q.path;
    return Result<SetFileS3InfoRespMsg>(NimbErr::OK);
  }

  // Serves link keys: a delete erases every key with the prefix, whatever the requested size, and
  // any other operation is answered as a list.
  WirePeer::Action Kv(WirePeer::Received const& m) {
    MdsFake::Request<LinkKvMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    LinkKvMsg const& q = *r.msg;
    MdsFake::LinkKvAnswer a;
    if (q.op == LinkKvMsg::kOpDelete) {
      std::erase_if(kv_, [&](auto const& kv) { return kv.first.starts_with(q.prefix); });
      return MdsFake::LinkKvReply(a);
    }
    a.last_key = q.key;
    // Starts strictly after the given key, so an empty key starts at the beginning and passing
    // back last_key goes on without repeats. With keys a, b, c and size 2, the first page ends at
    // b and the second holds c.
    for (auto it = kv_.upper_bound(q.key); it != kv_.end(); ++it) {
      if (static_cast<int32_t>(a.entries.size()) >= q.size) break;
      if (!it->first.starts_with(q.prefix)) continue;
      // The page carries the stored paths, while last_key carries the key, which is the cursor for
      // the next request.
      a.entries.push_back(it->second);
      a.last_key = it->first;
    }
    return MdsFake::LinkKvReply(a);
  }

  WirePeer::Action Unlink(WirePeer::Received const& m) {
    MdsFake::Request<UnlinkFileMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = r.msg->own_parent_info.entry_id + "/" + r.msg->name;
    // erase returns the number of removed entries, 0 or 1, so a second unlink of the same path
    // answers DontExist.
    return Result<UnlinkFileRespMsg>(entries_.erase(path) ? NimbErr::OK : NimbErr::DontExist);
  }

  WirePeer::Action RmDir(WirePeer::Received const& m) {
    MdsFake::Request<RmDirMsg> r;
    if (!MdsFake::Decode(m, r)) return WirePeer::Action::Close();
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = r.msg->own_parent_info.entry_id + "/" + r.msg->name;
    auto it = entries_.find(path);
    // The order of the checks sets the answer: a missing path, then a file in place of a
    // directory, then a directory that still has children. The entry is erased after all three
    // pass.
    if (it == entries_.end()) return Result<RmDirRespMsg>(NimbErr::DontExist);
    if (it->second.type != kDir) return Result<RmDirRespMsg>(NimbErr::NotDir);
    if (HasChildren(path)) return Result<RmDirRespMsg>(NimbErr::NotEmpty);
    entries_.erase(it);
    return Result<RmDirRespMsg>(NimbErr::OK);
  }

  std::shared_ptr<StripePattern const> pattern_;
  // Guards the containers below, including the info_answers counters inside the entries; mutable
  // so that the const getters can lock it.
  mutable std::mutex mu_;
  // The ordering matters: HasChildren relies on neighbouring prefixes and List on a stable order
  // of children.
  std::map<std::string, Entry> entries_;
  std::set<std::string> dropped_;
  std::set<std::string> hot_zeroed_;
  std::map<std::string, S3Record> s3_records_;
  // Maps a link key to the file's path; Kv pages through it in key order.
  std::map<std::string, std::string> kv_;
};

}  // namespace export_run_test
