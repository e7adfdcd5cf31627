#include "fsclient/dfs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/msgs/get_entry_info_resp_msg.h"
#include "cluster/stripe_pattern.h"
#include "foundation/named_exception.h"
#include "fsclient/dfs_test_util.h"
#include "msgs/get_entry_info_msg.h"

namespace {

using dfs_test::Answer;
using dfs_test::At;
using dfs_test::CountLogged;
using dfs_test::DFSTest;
using dfs_test::kA2;
using dfs_test::kA3;
using dfs_test::kGroup;

TEST_F(DFSTest, LocateAndIsFile) {
  // /d is a mirrored directory of group 10; /d/f a file behind it.
  fake_.AnswerLocate(kA2, {At(1, kGroup, EntryInfo::kFlagMirrored, 1)});
  DFS::DirInfo dir;
  ASSERT_EQ(dfs_.Locate("//d/", dir), NimbErr::OK);
  EXPECT_EQ(dir.owner_mds, kGroup);
  EXPECT_EQ(dir.entry.entry_id, "e1");
  EXPECT_EQ(fake_.LocateRequests().back().path, "/d");

  fake_.AnswerLocate(kA2, {At(1, kGroup, EntryInfo::kFlagMirrored, 1)});
  fake_.AnswerLocate(kA3, {At(2, 3, 0, 2)});
  bool is_file = false;
  ASSERT_EQ(dfs_.IsFile("/d/f", is_file), NimbErr::OK);
  EXPECT_TRUE(is_file);

  fake_.AnswerLocate(kA2, {At(1, 2, 0, 1)});
  ASSERT_EQ(dfs_.IsFile("/d", is_file), NimbErr::OK);
  EXPECT_FALSE(is_file);

  // A missing path: no retry, a WARN line, `is_file` as it was.
  fake_.AnswerLocate(kA2, {At(0, 2, 0, 1, NimbErr::DontExist)});
  is_file = true;
  const size_t sent = fake_.LocateRequests().size();
  EXPECT_EQ(dfs_.IsFile("/nope", is_file), NimbErr::DontExist);
  EXPECT_TRUE(is_file);
  EXPECT_EQ(fake_.LocateRequests().size(), sent + 1);
  EXPECT_TRUE(Logged("Failed to locate fpath=/nope err="));
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(DFSTest, FillFileInfoFromTheOwnersAnswer) {
  // /f is owned by mirror group 10: the entry request goes to its master 3.
  fake_.AnswerLocate(kA2, {At(1, kGroup, EntryInfo::kFlagMirrored, 2)});
  Raid0Pattern pattern(1 << 16, 0, 2, {5, 6});
  GetEntryInfoRespMsg answer;
  answer.pattern = &pattern;
  answer.s3_state = 2;
  answer.aux_2 = 12;
  answer.project_id = 77;
  answer.aux_1 = 11;
  answer.parent_entry_id = "pe";
  answer.size = 5000;
  answer.link_id = 4;
  answer.s3_key = "dir/f";
  answer.etag = "abc";
  answer.aux_3 = 13;
  fake_.peer().ScriptOn(kA3, GetEntryInfoMsg::kType, {WirePeer::Action::Reply(answer)});

  DFS::FileInfo info;
  info.hot_size = 99;
  info.s3_info.s3_offset = 42;
  info.pattern = new Raid0Pattern(4096);  // replaced by the refill
  ASSERT_EQ(dfs_.FillFileInfo("/f", 8, info), NimbErr::OK);
  EXPECT_EQ(info.entry.entry_id, "e1");
  EXPECT_EQ(info.owner_mds_id, kGroup);
  ASSERT_NE(info.pattern, nullptr);
  EXPECT_EQ(info.pattern->chunk_size, 1u << 16);
  EXPECT_EQ(info.s3_info.bucket_id, 8u);
  EXPECT_EQ(info.s3_info.ons3, 1u);
  EXPECT_EQ(info.s3_info.link, 4u);
  EXPECT_EQ(info.s3_info.strip, 1u << 16);
  EXPECT_EQ(info.s3_info.key, "dir/f");
  EXPECT_EQ(info.s3_info.etag, "abc");
  EXPECT_EQ(info.s3_info.s3_offset, 42);  // not the answer's
  EXPECT_EQ(info.hot_size, 99);
  EXPECT_EQ(info.peid, "pe");
  EXPECT_EQ(info.size, 5000);
  EXPECT_EQ(info.project_id, 77u);
  EXPECT_EQ(info.aux_1, 11u);
  EXPECT_EQ(info.aux_2, 12u);
  EXPECT_EQ(info.aux_3, 13u);
  EXPECT_NE(info.ToStr().find(" eid=e1 peid=pe pattern=" + pattern.TypeToStr() +
                              " size=5000 hot_size=99 project_id=77 owner_mds_id=10)"),
            std::string::npos)
      << info.ToStr();

  // The request carried the located entry and the feature flags 0xaa.
  std::vector<WirePeer::Received> reqs;
  for (auto const& m : fake_.peer().Messages()) {
    if (m.type == GetEntryInfoMsg::kType) reqs.push_back(m);
  }
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].local_addr, kA3);
  uint16_t flags = 0;
  std::memcpy(&flags, reqs[0].frame.data() + 4, 2);
  EXPECT_EQ(flags, 0xaa);
  GetEntryInfoMsg sent;
  ASSERT_TRUE(sent.DecodePayload(reqs[0].frame.data() + 40, reqs[0].frame.size() - 40));
  EXPECT_EQ(sent.own_entry_info.str(), "(owner=10 peid= eid=e1 f= type=2m)");

  // An error answer: logged, returned, `info` as it was.
  fake_.AnswerLocate(kA2, {At(1, kGroup, EntryInfo::kFlagMirrored, 2)});
  fake_.peer().ScriptOn(kA3, GetEntryInfoMsg::kType,
                        {WirePeer::Action::Reply(GetEntryInfoRespMsg(NimbErr::DontExist))});
  EXPECT_EQ(dfs_.FillFileInfo("/f", 9, info), NimbErr::DontExist);
  EXPECT_EQ(info.s3_info.bucket_id, 8u);
  EXPECT_EQ(info.size, 5000);
  EXPECT_TRUE(Logged("Failed to send to mds mds_id=10 bucket_id=9 fpath=/f"));

  // A path that does not exist.
  fake_.AnswerLocate(kA2, {At(0, 2, 0, 1, NimbErr::DontExist)});
  EXPECT_EQ(dfs_.FillFileInfo("/g", 9, info), NimbErr::DontExist);
  EXPECT_TRUE(Logged("Failed to locate path bucket_id=9 fpath=/g, err="));
  EXPECT_EQ(info.size, 5000);
}

TEST_F(DFSTest, UnreachableServiceTakesFifteenAttempts) {
  // Nothing listens at node 2's address: every attempt fails to connect.
  fake_.peer().StopListening(kA2);
  DFS::DirInfo dir;
  EXPECT_EQ(dfs_.Locate("/a", dir), NimbErr::RpcSendFailed);
  const std::vector<uint32_t> want = {1, 2, 3, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_EQ(pauses_, want);
  const std::string log = env_.log.Contents();
  EXPECT_EQ(CountLogged(log, "Failed to find dir=/a err=RpcSendFailed retry="), 15u);
  EXPECT_EQ(CountLogged(log, "retry=15"), 1u);
  EXPECT_EQ(CountLogged(log, "retry=16"), 0u);
  EXPECT_TRUE(fake_.LocateRequests().empty());

  // A stop request ends the retries after the current pause, and a stopping
  // application makes no attempt.
  pauses_.clear();
  dfs_.pause = [this](uint32_t secs) {
    pauses_.push_back(secs);
    env_.app().SelfTerminate();
  };
  EXPECT_EQ(dfs_.Locate("/b", dir), NimbErr::RpcSendFailed);
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(dfs_.Locate("/c", dir), NimbErr::RpcSendFailed);
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(CountLogged(env_.log.Contents(), "Failed to find dir=/c"), 0u);
  env_.app().ResetSelfTerminate();
}

// Every recency element views the key of a cached entry, one per entry.
void ExpectLruMatchesCache(DFS& dfs) {
  ASSERT_EQ(dfs.lru.size(), dfs.dir_cache.size());
  std::set<std::string> seen;
  for (std::string_view v : dfs.lru) {
    auto it = dfs.dir_cache.find(std::string(v));
    ASSERT_NE(it, dfs.dir_cache.end()) << v;
    EXPECT_EQ(it->first.data(), v.data());  // a view of the key itself
    seen.insert(std::string(v));
  }
  EXPECT_EQ(seen.size(), dfs.dir_cache.size());
}

TEST_F(DFSTest, CacheEvictsTheLeastRecentlyUsedInBatches) {
  for (const char* p : {"/a", "/b", "/c", "/d"}) {
    DFS::DirInfo d;
    d.owner_mds = 2;
    d.entry.entry_id = p;
    d.pattern = new Raid0Pattern(1 << 20);
    dfs_.AddDirInfo(p, d, false);
    EXPECT_EQ(d.pattern, nullptr);  // taken over
  }
  ASSERT_NE(dfs_.SearchDirInfo("/a"), nullptr);  // now the most recent
  std::shared_ptr<DFS::DirInfo> held_b = dfs_.SearchDirInfo("/b");
  ASSERT_NE(held_b, nullptr);
  ASSERT_NE(dfs_.SearchDirInfo("/a"), nullptr);  // order: a b d c

  DFS::DirInfo e;
  e.entry.entry_id = "/e";
  dfs_.AddDirInfo("/e", e, false);
  // capacity 4, batch 2: c and d went, capacity - batch + 1 remain.
  EXPECT_EQ(dfs_.DirCacheSize(), 3u);
  EXPECT_EQ(dfs_.SearchDirInfo("/c"), nullptr);
  EXPECT_EQ(dfs_.SearchDirInfo("/d"), nullptr);
  ExpectLruMatchesCache(dfs_);

  // Replacing a cached path: the old holder keeps its valid record.
  DFS::DirInfo b2;
  b2.entry.entry_id = "/b2";
  std::shared_ptr<DFS::DirInfo> now_b = dfs_.AddDirInfo("/b", b2, false);
  EXPECT_EQ(now_b->entry.entry_id, "/b2");
  EXPECT_EQ(held_b->entry.entry_id, "/b");
  ASSERT_NE(held_b->pattern, nullptr);
  EXPECT_EQ(held_b->pattern->chunk_size, 1u << 20);
  EXPECT_EQ(dfs_.SearchDirInfo("/b"), now_b);

  // With skip_lookup a record cached meanwhile stays.
  DFS::DirInfo late;
  late.entry.entry_id = "late";
  late.pattern = new Raid0Pattern(4096);
  EXPECT_EQ(dfs_.AddDirInfo("/b", late, true), now_b);
  EXPECT_EQ(dfs_.DirCacheSize(), 3u);
  ExpectLruMatchesCache(dfs_);

  // Filling past the capacity again and again keeps every view valid.
  for (int i = 0; i < 20; ++i) {
    DFS::DirInfo d;
    d.pattern = new Raid0Pattern(4096);
    dfs_.AddDirInfo("/many/" + std::to_string(i), d, false);
    ExpectLruMatchesCache(dfs_);
    EXPECT_LE(dfs_.DirCacheSize(), 4u);
  }
  dfs_.ClearDirCache();
  EXPECT_EQ(dfs_.DirCacheSize(), 0u);
  EXPECT_TRUE(dfs_.lru.empty());
}

// Sizes the cache cannot work with are refused where the facade is built:
// no room for a record, an eviction that frees nothing or more than the
// cache holds, a listing of empty pages.
TEST(DFSSettingsTest, UnusableSizesAreRefusedWhenTheFacadeIsBuilt) {
  struct Case {
    uint64_t capacity;
    uint64_t batch;
    uint32_t page;
  };
  const Case refused[] = {{0, 0, 100}, {0, 1, 100}, {10000, 0, 100}, {4, 5, 100}, {4, 2, 0}};
  for (const Case& c : refused) {
    try {
      DFS dfs(ClusterMap{}, c.capacity, c.batch, c.page);
      ADD_FAILURE() << "built with capacity=" << c.capacity << " batch=" << c.batch
                    << " page=" << c.page;
    } catch (const InvalidConfigException& e) {
      EXPECT_EQ(e.what(),
                "DFS needs cache_capacity >= 1, 1 <= evict_batch <= cache_capacity "
                "and list_page_size >= 1; got cache_capacity=" +
                    std::to_string(c.capacity) + " evict_batch=" + std::to_string(c.batch) +
                    " list_page_size=" + std::to_string(c.page));
    }
  }
  const Case accepted[] = {{1, 1, 1}, {4, 4, 1}, {10000, 1, 100}};
  for (const Case& c : accepted) {
    DFS dfs(ClusterMap{}, c.capacity, c.batch, c.page);
    EXPECT_EQ(dfs.cache_capacity, c.capacity);
    EXPECT_EQ(dfs.evict_batch, c.batch);
  }
}

// Far more paths than the cache holds, at the edges of the accepted sizes:
// the count never passes the capacity, and each eviction leaves
// capacity - batch + 1 records.
TEST(DFSSettingsTest, TheCacheNeverHoldsMoreThanItsCapacity) {
  struct Case {
    uint64_t capacity;
    uint64_t batch;
  };
  for (const Case c : {Case{1, 1}, Case{7, 7}, Case{7, 1}, Case{10000, 1}, Case{10000, 2500}}) {
    DFS dfs(ClusterMap{}, c.capacity, c.batch, 100);
    size_t largest = 0;
    for (uint64_t i = 0; i < 4 * c.capacity; ++i) {
      DFS::DirInfo d;
      dfs.AddDirInfo("/p/" + std::to_string(i), d, false);
      largest = std::max(largest, dfs.DirCacheSize());
      if (i == c.capacity) {
        EXPECT_EQ(dfs.DirCacheSize(), c.capacity - c.batch + 1) << c.capacity << "/" << c.batch;
      }
    }
    EXPECT_EQ(largest, c.capacity) << c.capacity << "/" << c.batch;
    EXPECT_EQ(dfs.lru.size(), dfs.DirCacheSize());
  }
}

TEST_F(DFSTest, OneLockPerPath) {
  std::string p = "/x/y";
  std::shared_ptr<std::shared_mutex> l1, l2;
  std::thread t1([&] { l1 = dfs_.lock_factory.GetLock(p); });
  std::thread t2([&] {
    std::string q = "/x/y";
    l2 = dfs_.lock_factory.GetLock(q);
  });
  t1.join();
  t2.join();
  ASSERT_NE(l1, nullptr);
  EXPECT_EQ(l1, l2);
  std::string other = "/x/z";
  EXPECT_NE(dfs_.lock_factory.GetLock(other), l1);
  dfs_.lock_factory.RemoveLock(p);
  EXPECT_NE(dfs_.lock_factory.GetLock(p), l1);
  l1->lock();  // a removed lock stays usable by its holders
  l1->unlock();
}

TEST(DFSKeyTest, KeyIsThePathBelowTheDirectory) {
  struct Row {
    const char* path;
    const char* dir;
    const char* key;
  };
  for (Row r : {Row{"/d/a/b", "/d", "a/b"}, Row{"/d/sub/f", "/d", "sub/f"}, Row{"/d", "/d", ""},
                Row{"/d/", "/d", ""}, Row{"/e/f", "/d", "f"}}) {
    EXPECT_EQ(DFS::GenS3KeyFromPath(r.path, r.dir), r.key) << r.path << " " << r.dir;
  }
}

}  // namespace
