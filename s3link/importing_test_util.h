// NamespaceFake: a metadata service with a namespace of its own, for the
// import and object-event tests. It takes over the answers of one MdsFake
// (through the peer's responders) for owner lookups, entry information,
// directory and file creation, unlinks and hot-size updates, and keeps the
// directories and files that these requests make, so that a run over many
// objects and threads is answered as a real service would, in any order.
// It records what was created (in order, repeats included), so that a test
// sees every creation and every file's object record.
//
// Every entry is owned by one metadata node (not mirrored). Paths are kept
// without a leading slash ("" is the root); directory entries have the id
// "d:<path>", files "f:<path>". Directories get the fake's stripe pattern,
// files the pattern their creation carried; a created file's data is
// recorded as lying in the object store.
//
// Used from the test's thread and the peer's connection threads; its state
// is guarded by its own mutex. Destroy it before its MdsFake.
//
// ImportCluster: the cluster of an import run of link 3 on /data/in from
// bucket configuration 1 on node 9, shared by the import tests and the
// import benchmark: the management fake keeps the link records, one
// metadata node (2, the root) keeps a NamespaceFake holding /data/in, and
// the storage fake serves the chunk requests once it is given an object
// store.
//
// StubImportCluster: an ImportCluster whose bucket configuration 1 is
// bucket "bkt" of a fault stub of the test's own, served to the storage
// fake too, with the link operations built over it and every pause of the
// run skipped.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster/cluster_map.h"
#include "cluster/mirror_mapper.h"
#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/msgs/mk_dir_resp_msg.h"
#include "cluster/msgs/mk_file_with_pattern_msg.h"
#include "cluster/node_store_servers.h"
#include "cluster/stripe_pattern.h"
#include "foundation/string_tk.h"
#include "fsclient/dfs.h"
#include "fsclient/mds_test_util.h"
#include "msgs/get_entry_info_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "msgs/locate_owner_mds_resp_msg.h"
#include "msgs/mk_dir_msg.h"
#include "msgs/set_file_hot_size_msg.h"
#include "msgs/unlink_file_msg.h"
#include "net/node.h"
#include "net/pool_test_util.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/chunk_ops_test_util.h"
#include "s3link/link_records_test_util.h"
#include "s3link/msgs/link_msg_factory.h"
#include "s3link/storage_cluster_test_util.h"
#include "testing/mds_fake.h"
#include "testing/mgmt_fake.h"
#include "testing/s3/s3_stub.h"
#include "tiering/aws_io_test_util.h"
#include "tiering/s3_store.h"

namespace import_test {

class NamespaceFake {
 public:
  struct File {
    std::string key;
    int64_t size = 0;
    std::string etag;
    uint32_t link_id = 0;
    bool on_s3 = true;
    bool async_load = false;  // the creation's asynchronous-load flag
    bool preload = false;     // the creation's preload flag
    std::shared_ptr<StripePattern const> pattern;
  };

  NamespaceFake(MdsFake& fake, uint32_t owner, std::shared_ptr<StripePattern const> pattern)
      : peer_(fake.peer()), owner_(owner), pattern_(std::move(pattern)) {
    dirs_[""] = 0;
    Serve<LocateOwnerMDSMsg>([this](LocateOwnerMDSMsg& m) { return Locate(m); });
    Serve<MkDirMsg>([this](MkDirMsg& m) { return MkDir(m); });
    Serve<GetEntryInfoMsg>([this](GetEntryInfoMsg& m) { return EntryInfoOf(m); });
    Serve<MkFileWithPatternMsg>([this](MkFileWithPatternMsg& m) { return MkFile(m); });
    Serve<UnlinkFileMsg>([this](UnlinkFileMsg& m) { return Unlink(m); });
    Serve<SetFileHotSizeMsg>([this](SetFileHotSizeMsg& m) { return HotSize(m); });
  }
  ~NamespaceFake() {
    for (uint16_t type :
         {LocateOwnerMDSMsg::kType, MkDirMsg::kType, GetEntryInfoMsg::kType,
          MkFileWithPatternMsg::kType, UnlinkFileMsg::kType, SetFileHotSizeMsg::kType}) {
      peer_.SetResponder(type, nullptr);
    }
  }
  NamespaceFake(NamespaceFake const&) = delete;
  NamespaceFake& operator=(NamespaceFake const&) = delete;

  // Adds a directory (and the missing ones above it) of project `project`.
  void AddDir(std::string const& path, uint64_t project = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string at;
    for (std::string const& part : Parts(path)) {
      at += (at.empty() ? "" : "/") + part;
      dirs_.emplace(at, project);
    }
    dirs_[at] = project;
  }
  void AddFile(std::string const& path, File file) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file.pattern == nullptr) file.pattern = pattern_;
    files_[Canon(path)] = std::move(file);
  }
  // Removes a directory and everything below it, behind any cache.
  void RemoveDir(std::string const& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string dir = Canon(path);
    auto below = [&dir](std::string const& p) { return p == dir || p.rfind(dir + "/", 0) == 0; };
    std::erase_if(dirs_, [&](auto const& d) { return below(d.first); });
    std::erase_if(files_, [&](auto const& f) { return below(f.first); });
  }

  // Results that the next file creations answer instead of creating.
  void FailMkFile(std::vector<NimbErr> const& results) {
    std::lock_guard<std::mutex> lock(mutex_);
    mkfile_failures_.insert(mkfile_failures_.end(), results.begin(), results.end());
  }

  // Directories and files created through requests, in creation order.
  std::vector<std::string> CreatedDirs() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_dirs_;
  }
  std::vector<std::string> CreatedFiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_files_;
  }
  std::map<std::string, File> Files() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return files_;
  }
  bool HasDir(std::string const& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dirs_.count(Canon(path)) != 0;
  }
  std::vector<std::string> Unlinked() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlinked_;
  }
  // Hot sizes set, by file path.
  std::map<std::string, int64_t> HotSizes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return hot_sizes_;
  }
  // Called with the request type after each answer is made, before it is
  // sent; set it before the requests it watches.
  std::function<void(uint16_t)> on_answer;

  // Number of requests of `type` answered.
  size_t Answered(uint16_t type) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = answered_.find(type);
    return it == answered_.end() ? 0 : it->second;
  }

 private:
  static std::vector<std::string> Parts(std::string const& path) {
    std::vector<std::string> parts;
    StringTk::explode(path, '/', &parts);
    return parts;
  }
  static std::string Join(std::vector<std::string> const& parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n && i < parts.size(); ++i) out += (i == 0 ? "" : "/") + parts[i];
    return out;
  }
  static std::string Canon(std::string const& path) {
    auto parts = Parts(path);
    return Join(parts, parts.size());
  }
  static std::string LastPart(std::string const& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
  }
  static std::string PathOfId(std::string const& id) {
    if (id == "vard") return "";
    return id.size() > 2 ? id.substr(2) : std::string("\x01");  // names nothing
  }
  static std::string Child(std::string const& parent, std::string const& name) {
    return parent.empty() ? name : parent + "/" + name;
  }

  ::EntryInfo EntryOf(std::string const& path, bool dir) const {
    ::EntryInfo e;
    e.owner_node_id = owner_;
    e.entry_id = (dir ? "d:" : "f:") + path;
    e.file_name = LastPart(path);
    e.entry_type = dir ? ::EntryInfo::kTypeDirectory : ::EntryInfo::kTypeRegularFile;
    return e;
  }

  template <typename Req>
  void Serve(std::function<WirePeer::Action(Req&)> handle) {
    peer_.SetResponder(Req::kType, [this, handle](WirePeer::Received const& m) {
      Req req;
      NetMessageHeader h;
      std::memcpy(&h.msgFeatureFlags, m.frame.data() + 4, 2);
      req.msgFeatureFlags = h.msgFeatureFlags;
      if (m.frame.size() < NetMessage::kHeaderSize ||
          !req.DecodePayload(m.frame.data() + NetMessage::kHeaderSize,
                             m.frame.size() - NetMessage::kHeaderSize)) {
        return WirePeer::Action::Close();
      }
      std::lock_guard<std::mutex> lock(mutex_);
      ++answered_[Req::kType];
      WirePeer::Action answer = handle(req);
      if (on_answer) on_answer(Req::kType);
      return answer;
    });
  }

  WirePeer::Action Locate(LocateOwnerMDSMsg& m) {
    auto parts = Parts(m.own_path.str());
    const std::string want = Join(parts, m.search_depth);
    const bool dir = dirs_.count(want) != 0;
    const bool found = dir || files_.count(want) != 0;
    LocateOwnerMDSRespMsg resp(found ? NimbErr::OK : NimbErr::DontExist);
    if (found) resp.entry = EntryInfoWithDepth(EntryOf(want, dir), m.search_depth);
    return WirePeer::Action::Reply(resp);
  }

  WirePeer::Action MkDir(MkDirMsg& m) {
    const std::string parent = PathOfId(m.own_parent_info.entry_id);
    const std::string path = Child(parent, std::string(m.name, m.name_len));
    const bool taken = dirs_.count(path) != 0 || files_.count(path) != 0;
    const NimbErr r = taken                      ? NimbErr::AlreadyExist
                      : dirs_.count(parent) == 0 ? NimbErr::DontExist
                                                 : NimbErr::OK;
    MkDirRespMsg resp(r);
    if (taken) resp.entry = EntryOf(path, dirs_.count(path) != 0);
    if (r == NimbErr::OK) {
      dirs_[path] = dirs_[parent];
      created_dirs_.push_back(path);
      resp.entry = EntryOf(path, true);
    }
    return WirePeer::Action::Reply(resp);
  }

  WirePeer::Action EntryInfoOf(GetEntryInfoMsg& m) {
    const std::string& id = m.own_entry_info.entry_id;
    const std::string path = PathOfId(id);
    const bool is_file_id = id.rfind("f:", 0) == 0;
    auto dir = dirs_.find(path);
    auto file = files_.find(path);
    const bool found = is_file_id ? file != files_.end() : dir != dirs_.end();
    GetEntryInfoRespMsg resp(found ? NimbErr::OK : NimbErr::DontExist);
    if (!found) return WirePeer::Action::Reply(resp);
    if (!is_file_id) {
      resp.pattern = pattern_.get();
      resp.project_id = dir->second;
    } else {
      File const& f = file->second;
      resp.pattern = f.pattern.get();
      resp.s3_state = f.on_s3 ? 2 : 0;
      resp.size = f.size;
      resp.link_id = f.link_id;
      resp.s3_key = f.key;
      resp.etag = f.etag;
      const size_t slash = path.rfind('/');
      resp.parent_entry_id = "d:" + (slash == std::string::npos ? "" : path.substr(0, slash));
    }
    return WirePeer::Action::Reply(resp);
  }

  WirePeer::Action MkFile(MkFileWithPatternMsg& m) {
    const std::string parent = PathOfId(m.own_parent_info.entry_id);
    const std::string path = Child(parent, std::string(m.name, m.name_len));
    NimbErr r = NimbErr::OK;
    if (!mkfile_failures_.empty()) {
      r = mkfile_failures_.front();
      mkfile_failures_.erase(mkfile_failures_.begin());
    } else if (dirs_.count(parent) == 0) {
      r = NimbErr::DontExist;
    } else if (files_.count(path) != 0 || dirs_.count(path) != 0) {
      r = NimbErr::AlreadyExist;
    } else {
      File f;
      f.key = m.object_key;
      f.size = m.object_size;
      f.etag = m.etag;
      f.link_id = m.link_id;
      f.async_load = (m.msgFeatureFlags & kAsyncLoadFlag) != 0;
      f.preload = (m.msgFeatureFlags & kPreloadFlag) != 0;
      f.pattern =
          m.own_pattern ? std::shared_ptr<StripePattern const>(m.own_pattern->clone()) : pattern_;
      files_[path] = std::move(f);
      created_files_.push_back(path);
    }
    return WirePeer::Action::Reply(MkFileWithPatternRespMsg(r));
  }

  WirePeer::Action Unlink(UnlinkFileMsg& m) {
    const std::string path = Child(PathOfId(m.own_parent_info.entry_id), m.name);
    NimbErr r = NimbErr::DontExist;
    if (files_.erase(path) != 0) {
      r = NimbErr::OK;
      unlinked_.push_back(path);
    }
    return WirePeer::Action::Reply(UnlinkFileRespMsg(r));
  }

  WirePeer::Action HotSize(SetFileHotSizeMsg& m) {
    const std::string path = PathOfId(m.own_entry_info.entry_id);
    NimbErr r = NimbErr::DontExist;
    if (files_.count(path) != 0) {
      hot_sizes_[path] = m.hot_size;
      r = NimbErr::OK;
    }
    return WirePeer::Action::Reply(SetFileHotSizeRespMsg(r));
  }

 public:
  // The feature bits of a file creation's asynchronous-load and preload
  // flags.
  static constexpr uint16_t kAsyncLoadFlag = 0x2;
  static constexpr uint16_t kPreloadFlag = 0x4;

 private:
  WirePeer& peer_;
  const uint32_t owner_;
  std::shared_ptr<StripePattern const> pattern_;
  mutable std::mutex mutex_;
  std::map<std::string, uint64_t> dirs_;  // path -> project id
  std::map<std::string, File> files_;
  std::vector<std::string> created_dirs_;
  std::vector<std::string> created_files_;
  std::vector<std::string> unlinked_;
  std::map<std::string, int64_t> hot_sizes_;
  std::map<uint16_t, size_t> answered_;
  std::vector<NimbErr> mkfile_failures_;
};

class ImportCluster {
 protected:
  static constexpr char kMdsAddr[] = "127.0.0.2";
  static constexpr uint64_t kMiB = 1 << 20;

  ImportCluster(uint32_t threads, s3link::PreloadMode preload)
      : env_({}, 4),
        mds_fake_({kMdsAddr}),
        records_(mgmt_),
        ns_(mds_fake_, 2,
            std::make_shared<Raid0Pattern>(kMiB, 0, 2, std::vector<uint16_t>{101, 102})),
        master_(std::make_shared<Node>("mgr1", 1, 0, mgmt_.port(), pool_test::Nics({"127.0.0.1"}),
                                       nullptr)),
        node_("me", 9, 0) {
    env_.app().msg_factory = &factory_;
    master_->type = NodeType::mgr;
    env_.app().master_mgmt = [this](int) { return master_; };
    mds_test::BuildMdsCluster(mds_, mirrors_, mds_fake_.port(), 10, {{2, kMdsAddr}});
    map_ = storage_.map;
    map_.app = &env_.app();
    map_.mds_groups = &mirrors_;
    map_.mds_nodes = &mds_;
    dfs_ = std::make_shared<DFS>(map_, 64, 8, 100);
    ns_.AddDir("data/in");
    link_.id = 3;
    link_.dir = "/data/in";
    link_.state.code = s3link::BucketLinkState::New;
    link_.threads = threads;
    link_.import_cfg.bucket_id = 1;
    link_.import_cfg.scope = s3link::ImportScope::All;
    link_.import_cfg.preload = preload;
  }

  pool_test::Env env_;
  s3link::LinkMsgFactory factory_;
  MgmtFake mgmt_;
  MdsFake mds_fake_;
  LinkRecordsFake records_;
  NamespaceFake ns_;
  chunk_test::StorageCluster storage_;
  NodeStoreServers mds_{NodeType::mds};
  MirrorMapper mirrors_;
  std::shared_ptr<Node> master_;
  Node node_;
  ClusterMap map_;
  std::shared_ptr<DFS> dfs_;
  s3link::BucketLink link_;
};

class StubImportCluster : protected ImportCluster {
 protected:
  StubImportCluster(uint32_t threads, s3link::PreloadMode preload)
      : ImportCluster(threads, preload) {
    dfs_->pause = [](uint32_t) {};
  }

  // Starts the stub and builds the link operations over it; false, with
  // the reason in *error, when the stub does not start.
  bool StartStub(std::string* error) {
    stub_ = S3Stub::Start(error);
    if (stub_ == nullptr) return false;
    h_.Build(stub_->endpoint(), 5 * kMiB, 8 * kMiB, 5 * kMiB);
    S3BucketCfg cfg = h_.Cfg(stub_->endpoint().HostPort());
    store_.AddS3BucketCfg(1, cfg);
    h_.io->bucket_cfg = cfg;
    object_store_ = std::make_unique<chunk_test::CurlObjectStore>(
        stub_->endpoint(), std::map<uint32_t, std::string>{{1, "bkt"}});
    storage_.fake.ServeChunkOps(object_store_.get());
    ops_ = std::make_unique<s3link::BucketLinkOps>(dfs_, &node_, &store_, h_.pool.get(), map_);
    ops_->import_pause = [](uint32_t) {};
    ops_->report_interval = 1;
    ops_->chunk_op_timeout = chunk_test::kWait;
    records_.Put(link_);
    return true;
  }

  std::unique_ptr<S3Stub> stub_;
  aws_io_test::Harness h_;
  S3Store store_;
  std::unique_ptr<chunk_test::CurlObjectStore> object_store_;
  std::unique_ptr<s3link::BucketLinkOps> ops_;
};

}  // namespace import_test
