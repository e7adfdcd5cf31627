// A preload whose chunk operation answers SaveError or DontExist: the
// storage services answer so for a file removed while they load it, but
// also for a target that failed to save or an entry they did not find, the
// file still there. The run must hold the object back unless a lookup of
// the file finds it gone, and a run holding it back must get its data in
// the next run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

#include "msgs/get_entry_info_msg.h"
#include "s3link/bucket_link.h"
#include "s3link/bucket_link_ops.h"
#include "s3link/importing_test_util.h"
#include "testing/mds_fake.h"
#include "testing/storage_fake.h"

namespace {

using s3link::BucketLinkState;

// How the first run's preload of f0 fails.
struct PreloadAnswer {
  char const* name;
  NimbErr err;   // the storage services' answer to a chunk of f0's preload
  bool removed;  // f0's file is removed while its chunks are loaded
  // The metadata service fails the lookup of f0 made after its preload:
  // its owner lookup, or its entry information, with this error.
  NimbErr owner_lookup = NimbErr::OK;
  NimbErr entry_info = NimbErr::OK;
};
void PrintTo(PreloadAnswer const& a, std::ostream* os) { *os << a.name; }

// An import with data preload, one creator and one preloader, of the
// objects f0, f1 and f2 ("data" each) last modified 7200, 6900 and 6600
// seconds ago: f0 is created and preloaded first. A run that holds nothing
// back leaves a filter time that passes over f0 and f1.
class ImportPreloadAnswerTest : public ::testing::TestWithParam<PreloadAnswer>,
                                protected import_test::StubImportCluster {
 protected:
  static constexpr int kObjects = 3;

  ImportPreloadAnswerTest() : StubImportCluster(1, s3link::PreloadMode::MetaData) {}

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(StartStub(&error)) << error;
    base_ = std::time(nullptr) - 7200;
    for (int i = 0; i < kObjects; ++i) {
      stub_->PutObject("bkt", Key(i), "data");
      ASSERT_TRUE(stub_->SetModified("bkt", Key(i), base_ + 300 * i));
    }
    link_.import_filter_time = 5000;
    records_.Put(link_);
  }
  void TearDown() override { storage_.fake.peer().set_on_message(nullptr); }

  static std::string Key(int i) { return "f" + std::to_string(i); }
  // The listed last-modified time of f<i>.
  uint64_t Ms(int i) const { return static_cast<uint64_t>(base_ + 300 * i) * 1000; }

  // Makes the first chunk request of f0's preload fail as `a` says: the
  // storage services answer a.err, and meanwhile the file is removed or
  // the metadata service's next answer of that kind fails.
  void FailPreloadOfF0(PreloadAnswer const& a) {
    StorageFake::ChunkAnswer answer;
    answer.err = a.err;
    storage_.fake.AnswerChunkOpsOf(StorageFake::kPreload, {answer});
    storage_.fake.peer().set_on_message([this, a](WirePeer::Received const& m) {
      StorageFake::ChunkRequest req;
      if (!StorageFake::DecodeChunkRequest(m, &req) || req.op != StorageFake::kPreload ||
          req.eid != "f:data/in/f0" || f0_met_.exchange(true)) {
        return;
      }
      if (a.removed) ns_.RemoveDir("data/in/f0");
      if (a.owner_lookup != NimbErr::OK) {
        MdsFake::LocateAnswer failed;
        failed.result = a.owner_lookup;
        mds_fake_.AnswerLocate(kMdsAddr, {failed});
      }
      if (a.entry_info != NimbErr::OK) {
        MdsFake::EntryInfoAnswer failed;
        failed.result = a.entry_info;
        mds_fake_.AnswerEntryInfo(kMdsAddr, {failed});
      }
    });
  }

  void Run() {
    EXPECT_EQ(ops_->ImportLink(link_, false), NimbErr::OK);
    EXPECT_EQ(link_.state.code, BucketLinkState::Imported);
    EXPECT_EQ(records_.links().at(3).state.code, BucketLinkState::Imported);
  }
  // The filter time of a run that held nothing back: past f1, at most f2's
  // time less a minute.
  void ExpectNothingHeldBack() {
    EXPECT_GT(link_.import_filter_time, Ms(1));
    EXPECT_LE(link_.import_filter_time, Ms(2) - 60000);
  }
  // Entry-information requests received for the file entry `eid`.
  size_t EntryInfoRequests(std::string const& eid) const {
    size_t n = 0;
    for (auto const& r : mds_fake_.RequestsOf<GetEntryInfoMsg>()) {
      n += r.msg->own_entry_info.entry_id == eid;
    }
    return n;
  }
  size_t Created(std::string const& path) const {
    size_t n = 0;
    for (auto const& f : ns_.CreatedFiles()) n += f == path;
    return n;
  }

  time_t base_ = 0;
  std::atomic<bool> f0_met_{false};
};

TEST_P(ImportPreloadAnswerTest, TheObjectIsHeldBackUnlessALookupFindsItsFileGone) {
  PreloadAnswer const& a = GetParam();
  FailPreloadOfF0(a);
  Run();
  ASSERT_TRUE(f0_met_.load());
  EXPECT_EQ(link_.history.succeeded, 3u);
  EXPECT_EQ(link_.history.data_succeeded, 2u);
  EXPECT_EQ(link_.history.data_failed, 1u);
  EXPECT_EQ(ns_.HotSizes().count("data/in/f0"), 0u);
  EXPECT_EQ(env_.log.LinesWith("Failed to preload one path=/data/in/f0 err=" + NimbErrToStr(a.err))
                .size(),
            1u);
  // A preload that went well costs no further lookup.
  EXPECT_EQ(EntryInfoRequests("f:data/in/f1"), 1u);
  const bool held = !a.removed;
  if (held) {
    EXPECT_EQ(link_.import_filter_time, Ms(0));
    EXPECT_EQ(env_.log
                  .LinesWith("Objects not imported are listed again from filter_time=" +
                             std::to_string(Ms(0)) + " count=1 link=3 first=[f0 err=Preload(" +
                             NimbErrToStr(a.err) + ")]")
                  .size(),
              1u);
  } else {
    EXPECT_TRUE(env_.log.LinesWith("Objects not imported are listed again").empty());
    ExpectNothingHeldBack();
  }

  // Nothing fails: a file held back is found present and its data loaded;
  // a removed one is not made again.
  storage_.fake.peer().set_on_message(nullptr);
  Run();
  EXPECT_EQ(link_.history.data_failed, 0u);
  EXPECT_EQ(Created("data/in/f0"), 1u);
  if (held) {
    EXPECT_EQ(ns_.HotSizes()["data/in/f0"], 4);
    EXPECT_EQ(link_.history.skipped, 3u);  // f0 to f2 listed again, all present
  } else {
    EXPECT_EQ(ns_.HotSizes().count("data/in/f0"), 0u);
    EXPECT_EQ(ns_.Files().count("data/in/f0"), 0u);
  }
  EXPECT_EQ(ns_.HotSizes()["data/in/f1"], 4);
  ExpectNothingHeldBack();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ImportPreloadAnswerTest,
    ::testing::Values(PreloadAnswer{"SaveErrorFileThere", NimbErr::SaveError, false},
                      PreloadAnswer{"DontExistFileThere", NimbErr::DontExist, false},
                      PreloadAnswer{"SaveErrorFileRemoved", NimbErr::SaveError, true},
                      PreloadAnswer{"DontExistFileRemoved", NimbErr::DontExist, true},
                      PreloadAnswer{"SaveErrorOwnerLookupFails", NimbErr::SaveError, false,
                                    NimbErr::InternalError},
                      PreloadAnswer{"DontExistEntryInfoFails", NimbErr::DontExist, false,
                                    NimbErr::OK, NimbErr::InternalError}),
    [](::testing::TestParamInfo<PreloadAnswer> const& info) {
      return std::string(info.param.name);
    });

}  // namespace
