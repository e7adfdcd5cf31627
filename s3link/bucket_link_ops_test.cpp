// The link operations against a management fake that keeps the link
// records and a metadata fake: the requests they send, in which order and
// with which options, and what they make of the answers.
#include "s3link/bucket_link_ops.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "cluster/stripe_pattern.h"
#include "msgs/list_dir_from_offset_msg.h"
#include "msgs/locate_owner_mds_msg.h"
#include "s3link/link_ops_test_util.h"

namespace {

using link_test::At;
using link_test::LinkCluster;
using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;
using Request = LinkRecordsFake::Request;

using link_test::kEIO;
constexpr uint16_t kLocateType = LocateOwnerMDSMsg::kType;

// Sets the state code directly instead of going through a state change, so a test can start from
// whatever state it needs.
BucketLink Link(uint32_t id, std::string dir, uint8_t state) {
  BucketLink l;
  l.id = id;
  l.dir = std::move(dir);
  l.state.code = state;
  return l;
}

// Runs BucketLinkOps against the two fakes in `c_`. The metadata answers are scripted ahead and
// used up in order, so a test has to queue one owner lookup for each Locate the code makes.
// Requests and log lines add up over the whole test, which is why many checks compare with a count
// taken beforehand.
class LinkOpsTest : public ::testing::Test {
 protected:
  std::vector<Request> Sent() const { return c_.records.Requests(); }
  // Searches everything logged so far in the test, so a line from an earlier step satisfies it
  // too.
  bool Logged(std::string const& text) const { return !c_.env.log.LinesWith(text).empty(); }
  // The directory /l is entry e1 of metadata node 3.
  void LocateLinkDir(uint32_t type = EntryInfo::kTypeDirectory) {
    c_.mds_fake.AnswerLocate(link_test::kRootAddr, {At(1, 3, type)});
  }
  // /data/l is entry e2 of metadata node 3, its parent /data entry e1 of
  // the root node 2.
  void LocateDataL() { c_.mds_fake.AnswerLocate(link_test::kRootAddr, {At(2, 3, 1)}); }
  void LocateData() { c_.mds_fake.AnswerLocate(link_test::kRootAddr, {At(1, 2, 1)}); }
  // The emptiness check of the directory on node 3.
  void AnswerEmpty(bool empty) {
    MdsFake::ListAnswer page;
    // One regular file is enough to make the directory count as non-empty.
    if (!empty) page.entries.push_back(MdsFake::DirEntry{"f", EntryInfo::kTypeRegularFile});
    c_.mds_fake.AnswerList(link_test::kMdsAddr, {page});
  }
  template <typename Resp>
  void AnswerOk(char const* addr) {
    // A request's answer type is its own plus one.
    c_.mds_fake.peer().ScriptOn(addr, Resp::kType - 1, {WirePeer::Action::Reply(Resp())});
  }
  // The request types sent, owner lookups left out.
  std::vector<uint16_t> TypesBut2035() const {
    // Lookups are dropped so that the lists show the order of the working requests; tests that
    // care about lookups use RequestTypes() itself.
    std::vector<uint16_t> out;
    for (uint16_t t : c_.RequestTypes()) {
      if (t != kLocateType) out.push_back(t);
    }
    return out;
  }

  void AnswerEntryInfo(uint32_t chunk) {
    // The targets 5 and 6 are there to be recognised later, when a test checks that a raised
    // pattern still names them.
    Raid0Pattern pattern(chunk, 0, 2, {5, 6});
    GetEntryInfoRespMsg answer;
    answer.pattern = &pattern;
    c_.mds_fake.peer().ScriptOn(link_test::kMdsAddr, GetEntryInfoMsg::kType,
                                {WirePeer::Action::Reply(answer)});
  }

  LinkCluster c_;
};

TEST_F(LinkOpsTest, ListAndStatLeaveDeletedLinksOut) {
  c_.records.Put(Link(1, "/a", BucketLinkState::New));
  c_.records.Put(Link(2, "/b", BucketLinkState::Deleted));
  c_.records.Put(Link(3, "/c", BucketLinkState::Imported));

  std::map<uint32_t, BucketLink> links;
  // A record with a directory of its own under id 1 shows whether the listing overwrites entries
  // or leaves them.
  links[1] = Link(1, "/mine", BucketLinkState::New);
  ASSERT_EQ(c_.ops->ListLinks(links), NimbErr::OK);
  // Id 1 was there already and id 3 is added; id 2 is Deleted and stays out.
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links.at(1).dir, "/mine");  // an entry present is kept
  EXPECT_EQ(links.at(3).dir, "/c");
  // The listing is asked with a default record.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].op.op, BucketLinkOp::ListLinks);
  EXPECT_EQ(Sent()[0].link.ToStr(), BucketLink().ToStr());

  BucketLink deleted;
  deleted.id = 2;
  EXPECT_EQ(c_.ops->StatLink(deleted), NimbErr::DontExist);
  EXPECT_EQ(deleted.dir, "/b");  // copied all the same
  EXPECT_EQ(deleted.state.code, BucketLinkState::Deleted);

  BucketLink imported;
  imported.id = 3;
  EXPECT_EQ(c_.ops->StatLink(imported), NimbErr::OK);
  EXPECT_EQ(imported.dir, "/c");

  BucketLink unknown;
  unknown.id = 9;
  EXPECT_EQ(c_.ops->StatLink(unknown), NimbErr::DontExist);

  // An answer without a link.
  c_.mgmt.peer().Script(s3link::BucketLinkOpMsg::kType, {LinkRecordsFake::Reply(0)});
  // The scripted answer is OK but holds no link. The Assert logs this, execution goes on to the
  // empty check, and the caller's record keeps what the earlier StatLink put there.
  EXPECT_EQ(c_.ops->StatLink(imported), NimbErr::DontExist);
  EXPECT_TRUE(Logged("Unexpected condition "));
  EXPECT_EQ(imported.dir, "/c");
}

TEST_F(LinkOpsTest, UpdateStateToFailed) {
  BucketLink exported = Link(1, "/a", BucketLinkState::Exported);
  c_.records.Put(exported);
  // Exported is neither Importing nor Exporting, so the call has to end before it sends anything.
  EXPECT_EQ(c_.ops->UpdateStateToFailed(exported), NimbErr::FatalError);
  EXPECT_TRUE(Logged("Invalid link state=Exported"));
  EXPECT_TRUE(Sent().empty());

  struct Row {
    uint8_t from, to;
  };
  // Both running states go through the same steps; each row stores link 2 afresh in its starting
  // state.
  for (Row r : {Row{BucketLinkState::Importing, BucketLinkState::ImportFailed},
                Row{BucketLinkState::Exporting, BucketLinkState::ExportFailed}}) {
    SCOPED_TRACE(int{r.from});
    BucketLink link = Link(2, "/b", r.from);
    link.history.Init();
    c_.records.Put(link);
    // Requests from the previous row are still in the list: the first row starts at 0 and ends at
    // 2, the second starts at 2 and ends at 4.
    const size_t before = Sent().size();
    ASSERT_EQ(c_.ops->UpdateStateToFailed(link), NimbErr::OK);
    EXPECT_EQ(link.state.code, r.to);
    auto sent = Sent();
    ASSERT_EQ(sent.size(), before + 2);
    // The state has to go first, as a refused state update must leave the history alone.
    EXPECT_EQ(sent[before].op.ToStr(), "UpdateLink.State");
    EXPECT_EQ(sent[before + 1].op.ToStr(), "UpdateLink.History");
    EXPECT_EQ(sent[before + 1].link.history.state.code, r.to);
    EXPECT_NE(sent[before + 1].link.history.end_time, "--");
    // The fake's own record is checked as well, because the caller's copy would read as failed
    // even if no update had arrived.
    BucketLink kept = c_.records.links().at(2);
    EXPECT_EQ(kept.state.code, r.to);
    EXPECT_EQ(kept.history.state.code, r.to);
    EXPECT_EQ(kept.history.end_time, link.history.end_time);
  }

  // The state update fails: no history update follows.
  BucketLink link = Link(2, "/b", BucketLinkState::Importing);
  c_.mgmt.peer().Script(s3link::BucketLinkOpMsg::kType, {LinkRecordsFake::Reply(kEIO)});
  const size_t before = Sent().size();
  // The single scripted error meets the State update, so exactly one more request may appear.
  EXPECT_EQ(c_.ops->UpdateStateToFailed(link), NimbErr::IoError);
  EXPECT_EQ(Sent().size(), before + 1);
  EXPECT_TRUE(Logged("Failed to update bucketlink err=IoError"));

  c_.mgmt.peer().Script(s3link::BucketLinkOpMsg::kType,
                        {LinkRecordsFake::Reply(0), LinkRecordsFake::Reply(kEIO)});
  // The failed call above has already turned this record into ImportFailed. Without setting it
  // back, the next call would stop with FatalError before using the scripted answers.
  link.state.code = BucketLinkState::Importing;
  // Of the two scripted answers the first accepts the state and the second refuses the history, so
  // the error has to come from the second step.
  EXPECT_EQ(c_.ops->UpdateStateToFailed(link), NimbErr::IoError);
  EXPECT_TRUE(Logged("Failed to update bucketlink history err=IoError"));
}

TEST_F(LinkOpsTest, SubscribeAndUnsubscribe) {
  BucketLink link = Link(1, "/a", BucketLinkState::Imported);
  c_.records.Put(link);
  // Set after the record was stored, so finding "queue-1" in the fake later proves that it
  // travelled with the subscribe request.
  link.subscribe_info = "queue-1";
  link.subscribe_mode = 2;
  link.subscribe_param_first = "arn";
  link.subscribe_param_second = "secret-name";
  ASSERT_EQ(c_.ops->SubscribeLink(link, true), NimbErr::OK);
  EXPECT_EQ(link.subscribe_state, 1u);
  Request sub = Sent().back();
  EXPECT_EQ(sub.op.op, BucketLinkOp::SubscribeLink);
  // The option is sent as feature bit 0x8, and the same call with `false` further down has to send
  // no bit at all.
  EXPECT_EQ(sub.features, 0x8);
  EXPECT_EQ(sub.link.subscribe_param_first, "arn");
  EXPECT_EQ(sub.link.subscribe_param_second, "secret-name");
  BucketLink kept = c_.records.links().at(1);
  EXPECT_EQ(kept.subscribe_state, 1u);
  EXPECT_EQ(kept.subscribe_info, "queue-1");
  ASSERT_EQ(c_.ops->SubscribeLink(link, false), NimbErr::OK);
  EXPECT_EQ(Sent().back().features, 0);

  // Unsubscribing empties the state, the info and the mode in the caller's record and sends that
  // record, so the fake's copy ends up empty too.
  ASSERT_EQ(c_.ops->UnSubscribeLink(link), NimbErr::OK);
  EXPECT_EQ(Sent().back().op.op, BucketLinkOp::UnSubscribeLink);
  kept = c_.records.links().at(1);
  EXPECT_EQ(kept.subscribe_state, 0u);
  EXPECT_EQ(kept.subscribe_info, "");
  EXPECT_EQ(kept.subscribe_mode, 0u);

  // Failures are logged; the record is cleared before the send all the same.
  c_.mgmt.peer().Script(s3link::BucketLinkOpMsg::kType,
                        {LinkRecordsFake::Reply(kEIO), LinkRecordsFake::Reply(kEIO)});
  EXPECT_EQ(c_.ops->SubscribeLink(link, false), NimbErr::IoError);
  EXPECT_TRUE(Logged("Failed to subscribe bucketlink err=IoError"));
  // Filled again because the earlier unsubscribe left these fields empty; otherwise the checks
  // below could not tell that the failing call clears them.
  link.subscribe_info = "queue-2";
  link.subscribe_mode = 3;
  EXPECT_EQ(c_.ops->UnSubscribeLink(link), NimbErr::IoError);
  EXPECT_TRUE(Logged("Failed to unsubscribe bucketlink err=IoError"));
  EXPECT_EQ(link.subscribe_state, 0u);
  EXPECT_EQ(link.subscribe_info, "");
  EXPECT_EQ(link.subscribe_mode, 0u);
}

TEST_F(LinkOpsTest, UpdateCleanAndHistory) {
  BucketLink link = Link(4, "/h", BucketLinkState::Imported);
  c_.records.Put(link);
  link.export_cfg.bucket_id = 12;
  // Changed together with the bucket id to show that a Config update takes over the one and leaves
  // the other at its old value of 0.
  link.threads = 3;
  const BucketLinkOp config{BucketLinkOp::UpdateLink, BucketLinkOp::Config};
  ASSERT_EQ(c_.ops->UpdateLink(link, config, true), NimbErr::OK);
  // `force` is sent as feature bit 0x4; the unforced call that follows sends 0.
  EXPECT_EQ(Sent().back().features, 0x4);
  ASSERT_EQ(c_.ops->UpdateLink(link, config, false), NimbErr::OK);
  EXPECT_EQ(Sent().back().features, 0);
  EXPECT_EQ(c_.records.links().at(4).export_cfg.bucket_id, 12u);
  EXPECT_EQ(c_.records.links().at(4).threads, 0u);  // not part of a config update

  EXPECT_EQ(c_.ops->CleanLink(link), NimbErr::OK);
  EXPECT_EQ(Sent().back().op.op, BucketLinkOp::CleanLink);

  // Two runs recorded, then read back with the record.
  for (uint64_t total : {7u, 9u}) {
    link.history.Init();
    // The totals 7 and 9 make the two runs distinguishable, so the order of the history can be
    // checked as well.
    link.history.total = total;
    ASSERT_EQ(
        c_.ops->UpdateLink(link, {BucketLinkOp::UpdateLink, BucketLinkOp::HistoryUpdate}, false),
        NimbErr::OK);
  }
  BucketLink read;
  read.id = 4;
  // Starts with one entry on purpose: had HistoryLink appended to it, the size would be 3 instead
  // of 2.
  std::deque<s3link::LinkHistory> history{s3link::LinkHistory()};
  ASSERT_EQ(c_.ops->HistoryLink(read, history, true), NimbErr::OK);
  // The option travels in a field of its own here, not in the feature bits as for the other link
  // operations.
  EXPECT_TRUE(Sent().back().history_option);
  EXPECT_EQ(read.dir, "/h");
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].total, 7u);
  EXPECT_EQ(history[1].total, 9u);

  // The answer does not hold the asked link.
  c_.mgmt.peer().Script(s3link::BucketLinkOpMsg::kType, {LinkRecordsFake::Reply(0)});
  // `read` still carries id 4, but the answer is OK with no links, so the search by id comes up
  // empty.
  EXPECT_EQ(c_.ops->HistoryLink(read, history, false), NimbErr::DontExist);
  EXPECT_FALSE(Sent().back().history_option);

  BucketLink unknown;
  unknown.id = 99;
  // The fake's refusal of an unknown id has to reach the caller unchanged.
  EXPECT_EQ(c_.ops->UpdateLink(unknown, config, false), NimbErr::DontExist);
  EXPECT_EQ(c_.ops->CleanLink(unknown), NimbErr::DontExist);
}

TEST_F(LinkOpsTest, RunFlags) {
  // A new object is ready to run without a Reset().
  EXPECT_TRUE(c_.ops->KeepRunning());
  c_.ops->SetStopRunning();
  c_.ops->SetRuntimeErr(NimbErr::S3Error);
  EXPECT_FALSE(c_.ops->KeepRunning());
  EXPECT_EQ(c_.ops->run_result.load(), static_cast<uint32_t>(NimbErr::S3Error));
  c_.ops->Reset();
  EXPECT_TRUE(c_.ops->KeepRunning());
  // Reset() has to clear both values: the stop request and the error left by the last run.
  EXPECT_EQ(c_.ops->run_result.load(), 0u);
}

TEST_F(LinkOpsTest, StripSizeBelowFiveMiBIsRaised) {
  struct Row {
    uint32_t chunk;
    bool raised;
  };
  // The rows sit on both sides of the limit: 1048576 and 5242879 bytes are raised, 5242880 and
  // 67108864 are kept.
  for (Row r : {Row{1u << 20, true}, Row{(5u << 20) - 1, true}, Row{5u << 20, false},
                Row{64u << 20, false}}) {
    SCOPED_TRACE(r.chunk);
    // Counted anew for each row, since the fake keeps the requests of the rows before.
    const size_t gets = c_.mds_fake.RequestsOf<GetEntryInfoMsg>().size();
    const size_t sets = c_.mds_fake.RequestsOf<SetDirPatternMsg>().size();
    LocateLinkDir();
    AnswerEntryInfo(r.chunk);
    // The answer to the pattern request is scripted only for rows that should send one.
    if (r.raised) {
      c_.mds_fake.peer().ScriptOn(link_test::kMdsAddr, SetDirPatternMsg::kType,
                                  {WirePeer::Action::Reply(SetDirPatternRespMsg())});
    }
    // The trailing slash checks the normalisation: the log line expected below says "/l".
    BucketLink link = Link(1, "/l/", BucketLinkState::New);
    ASSERT_EQ(c_.ops->SetStripSize(link), NimbErr::OK);

    auto get = c_.mds_fake.RequestsOf<GetEntryInfoMsg>();
    ASSERT_EQ(get.size(), gets + 1);
    EXPECT_EQ(get.back().addr, link_test::kMdsAddr);
    EXPECT_EQ(get.back().feature_flags, 0x2a);
    EXPECT_EQ(get.back().msg->own_entry_info.entry_id, "e1");

    auto set = c_.mds_fake.RequestsOf<SetDirPatternMsg>();
    ASSERT_EQ(set.size(), sets + (r.raised ? 1 : 0));
    if (!r.raised) continue;
    SetDirPatternMsg const& sent = *set.back().msg;
    EXPECT_EQ(set.back().feature_flags, 0);
    EXPECT_EQ(sent.own_entry_info.entry_id, "e1");
    ASSERT_NE(sent.own_pattern, nullptr);
    EXPECT_EQ(sent.own_pattern->chunk_size, 64u << 20);
    // The targets match those of the scripted pattern, so only the chunk size was changed on the
    // way back.
    EXPECT_EQ(sent.own_pattern->ImmutableStripeOsds(), (std::vector<uint16_t>{5, 6}));
    EXPECT_TRUE(
        Logged("Set linkroot=/l old_strip=" + std::to_string(r.chunk) + " new_strip=67108864"));
  }

  // A directory that is not there: nothing more is asked.
  c_.mds_fake.AnswerLocate(link_test::kRootAddr, {At(0, 2, 1, NimbErr::DontExist)});
  BucketLink gone = Link(1, "/gone", BucketLinkState::New);
  const size_t gets = c_.mds_fake.RequestsOf<GetEntryInfoMsg>().size();
  EXPECT_EQ(c_.ops->SetStripSize(gone), NimbErr::DontExist);
  EXPECT_EQ(c_.mds_fake.RequestsOf<GetEntryInfoMsg>().size(), gets);
}

TEST_F(LinkOpsTest, CreateLinkRefusesTheRoot) {
  // "//" is neither empty nor "/" as written, so it is refused only if the path is normalised
  // before the test.
  for (char const* dir : {"", "/", "//"}) {
    SCOPED_TRACE(dir);
    BucketLink link = Link(0, dir, BucketLinkState::New);
    // A non-zero start value shows that the id is reset even when the call is refused at once.
    uint32_t id = 7;
    EXPECT_EQ(c_.ops->CreateLink(link, id), NimbErr::InvalidArgument);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(link.dir, dir) << "a refused record keeps the caller's directory";
  }
  // This list covers link requests as well as metadata requests, so the refusal happened without
  // asking either service.
  EXPECT_TRUE(c_.RequestTypes().empty());
  EXPECT_EQ(c_.env.log.LinesWith("root dir cant be link dir").size(), 3u);
}

TEST_F(LinkOpsTest, DeleteLinkOfAnUnknownOrVanishedLink) {
  c_.records.Put(Link(4, "/gone", BucketLinkState::Imported));
  // Id 9 was never stored. DeleteLink has to notice that in the listing and send no delete
  // request.
  BucketLink unknown = Link(9, "/x", BucketLinkState::Imported);
  EXPECT_EQ(c_.ops->DeleteLink(unknown, false), NimbErr::DontExist);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].op.op, BucketLinkOp::ListLinks);

  // The cluster's record names the directory; the directory is gone.
  BucketLink link;
  link.id = 4;
  c_.mds_fake.AnswerLocate(link_test::kRootAddr, {At(0, 2, 1, NimbErr::DontExist)});
  // The record is deleted before the lookup fails, so the missing directory counts as success.
  EXPECT_EQ(c_.ops->DeleteLink(link, true), NimbErr::OK);
  EXPECT_EQ(link.dir, "/gone");
  Request del = Sent().back();
  EXPECT_EQ(del.op.op, BucketLinkOp::DeleteLink);
  EXPECT_EQ(del.features, 0x1);
  EXPECT_EQ(del.link.dir, "/gone");
  EXPECT_EQ(c_.records.links().at(4).state.code, BucketLinkState::Deleted);
  auto locates = c_.mds_fake.LocateRequests();
  // There is a single lookup, for the directory itself: with that gone, the parent is not looked
  // up.
  ASSERT_EQ(locates.size(), 1u);
  EXPECT_EQ(locates[0].path, "/gone");
  // The first link request is the listing made for the unknown link; the next two are the listing
  // and the deletion of link 4.
  EXPECT_EQ(c_.RequestTypes(),
            (std::vector<uint16_t>{s3link::BucketLinkOpMsg::kType, s3link::BucketLinkOpMsg::kType,
                                   s3link::BucketLinkOpMsg::kType, kLocateType}));

  // A Deleted link is not listed any more.
  EXPECT_EQ(c_.ops->DeleteLink(link, false), NimbErr::DontExist);
}

constexpr uint16_t kList = ListDirFromOffsetMsg::kType;
constexpr uint16_t kGetEntry = GetEntryInfoMsg::kType;
constexpr uint16_t kSetPattern = SetDirPatternMsg::kType;
constexpr uint16_t kLinkOp = s3link::BucketLinkOpMsg::kType;
constexpr uint16_t kSetDentry = SetDentryMsg::kType;
constexpr uint16_t kSetTiering = SetDirTieringMsg::kType;

// Takes one link through its whole life. The answers are queued in the order in which the calls
// use them, so a change to the order of steps in CreateLink or DeleteLink also means a change
// here.
TEST_F(LinkOpsTest, CreateUpdateStatAndDeleteALink) {
  // Create /data/l, an empty directory with 1 MiB chunks.
  LocateDataL();
  AnswerEmpty(true);
  // SetStripSize looks the directory up again by itself, hence a second lookup answer for the same
  // path.
  LocateDataL();
  AnswerEntryInfo(1u << 20);
  AnswerOk<SetDirPatternRespMsg>(link_test::kMdsAddr);
  LocateData();
  // The entry lies in /data, which the root node owns, while the tiering request goes to node 3,
  // the owner of /data/l.
  AnswerOk<SetDentryRespMsg>(link_test::kRootAddr);
  AnswerOk<SetDirTieringRespMsg>(link_test::kMdsAddr);
  // Passed with a trailing slash; the caller's record and the cluster's must both end up as
  // "/data/l".
  BucketLink link = Link(0, "/data/l/", BucketLinkState::New);
  link.import_cfg.bucket_id = 3;
  uint32_t id = 0;
  ASSERT_EQ(c_.ops->CreateLink(link, id), NimbErr::OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(link.dir, "/data/l");
  EXPECT_EQ(c_.records.links().at(1).dir, "/data/l");
  // 1 MiB is below the 5 MiB limit, so the pattern request appears, and it has to come before the
  // link is created.
  EXPECT_EQ(TypesBut2035(), (std::vector<uint16_t>{kList, kGetEntry, kSetPattern, kLinkOp,
                                                   kSetDentry, kSetTiering}));
  auto list = c_.mds_fake.RequestsOf<ListDirFromOffsetMsg>();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].msg->own_entry_info.entry_id, "e2");
  auto dentry = c_.mds_fake.RequestsOf<SetDentryMsg>();
  ASSERT_EQ(dentry.size(), 1u);
  EXPECT_EQ(dentry[0].addr, link_test::kRootAddr);
  EXPECT_EQ(dentry[0].msg->own_parent_info.entry_id, "e1");
  EXPECT_EQ(dentry[0].msg->name, "l");
  EXPECT_EQ(dentry[0].msg->link_id, 1u);
  auto tiering = c_.mds_fake.RequestsOf<SetDirTieringMsg>();
  ASSERT_EQ(tiering.size(), 1u);
  EXPECT_EQ(tiering[0].addr, link_test::kMdsAddr);
  EXPECT_EQ(tiering[0].feature_flags, 0);
  EXPECT_EQ(tiering[0].msg->own_entry_info.entry_id, "e2");
  EXPECT_EQ(tiering[0].msg->tiering_id, 0u);
  EXPECT_EQ(tiering[0].msg->link, 1u);
  EXPECT_EQ(tiering[0].msg->mode, 1);
  // The cluster keeps the record as sent, under the new id.
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Sent()[0].link.ver, 7u);
  BucketLink kept = c_.records.links().at(1);
  EXPECT_EQ(kept.dir, "/data/l");
  EXPECT_EQ(link.dir, "/data/l");
  EXPECT_EQ(kept.import_cfg.bucket_id, 3u);

  // Update and read back.
  BucketLink mine;
  mine.id = id;
  // Read first, so that the update below sends the stored configuration with just two values
  // changed instead of a default record.
  ASSERT_EQ(c_.ops->StatLink(mine), NimbErr::OK);
  mine.import_cfg.bucket_id = 8;
  mine.export_removal = true;
  ASSERT_EQ(c_.ops->UpdateLink(mine, {BucketLinkOp::UpdateLink, BucketLinkOp::Config}, false),
            NimbErr::OK);
  BucketLink read;
  read.id = id;
  ASSERT_EQ(c_.ops->StatLink(read), NimbErr::OK);
  EXPECT_EQ(read.import_cfg.bucket_id, 8u);
  EXPECT_TRUE(read.export_removal);

  // Delete it: the directory is empty, so its entry and tiering are unset.
  const size_t before = c_.RequestTypes().size();
  // Deleting needs two lookups, the directory and its parent; there is no chunk size step and thus
  // no second lookup of the directory.
  LocateDataL();
  AnswerEmpty(true);
  LocateData();
  AnswerOk<SetDentryRespMsg>(link_test::kRootAddr);
  AnswerOk<SetDirTieringRespMsg>(link_test::kMdsAddr);
  BucketLink del;
  del.id = id;
  ASSERT_EQ(c_.ops->DeleteLink(del, false), NimbErr::OK);
  std::vector<uint16_t> types = c_.RequestTypes();
  // Cuts off the requests made up to the update, leaving those of the deletion.
  types.erase(types.begin(), types.begin() + static_cast<long>(before));
  // The two link requests are the listing that supplies the directory and the deletion itself.
  EXPECT_EQ(types, (std::vector<uint16_t>{kLinkOp, kLinkOp, kLocateType, kList, kLocateType,
                                          kSetDentry, kSetTiering}));
  EXPECT_EQ(Sent().back().features, 0);
  dentry = c_.mds_fake.RequestsOf<SetDentryMsg>();
  ASSERT_EQ(dentry.size(), 2u);
  EXPECT_EQ(dentry[1].msg->name, "l");
  EXPECT_EQ(dentry[1].msg->link_id, 0u);
  tiering = c_.mds_fake.RequestsOf<SetDirTieringMsg>();
  ASSERT_EQ(tiering.size(), 2u);
  // The unlinking request differs from the linking one by this bit and by link id 0; the mode is 1
  // in both.
  EXPECT_EQ(tiering[1].feature_flags, 0x1);
  EXPECT_EQ(tiering[1].msg->link, 0u);
  EXPECT_EQ(tiering[1].msg->mode, 1);

  // A Deleted link reads as gone, its record copied all the same.
  BucketLink gone;
  gone.id = id;
  EXPECT_EQ(c_.ops->StatLink(gone), NimbErr::DontExist);
  EXPECT_EQ(gone.state.code, BucketLinkState::Deleted);
  EXPECT_EQ(gone.dir, "/data/l");
}

TEST_F(LinkOpsTest, CreateLinkAtFiveMiBSetsNoPattern) {
  LocateDataL();
  AnswerEmpty(true);
  LocateDataL();
  // Exactly 5 MiB is the smallest chunk size that is accepted, so no pattern answer is scripted
  // and no pattern request may show up.
  AnswerEntryInfo(5u << 20);
  LocateData();
  AnswerOk<SetDentryRespMsg>(link_test::kRootAddr);
  AnswerOk<SetDirTieringRespMsg>(link_test::kMdsAddr);
  BucketLink link = Link(0, "/data/l", BucketLinkState::New);
  uint32_t id = 0;
  ASSERT_EQ(c_.ops->CreateLink(link, id), NimbErr::OK);
  EXPECT_EQ(id, 1u);
  EXPECT_EQ(link.dir, "/data/l");
  EXPECT_EQ(c_.records.links().at(1).dir, "/data/l");
  EXPECT_EQ(TypesBut2035(),
            (std::vector<uint16_t>{kList, kGetEntry, kLinkOp, kSetDentry, kSetTiering}));
  EXPECT_FALSE(Logged("Set linkroot="));
}

// The emptiness check has to come before every change, so the directory listing is the only
// working request sent.
TEST_F(LinkOpsTest, CreateLinkOnANonEmptyDirectorySendsNothing) {
  LocateDataL();
  AnswerEmpty(false);
  BucketLink link = Link(0, "/data/l", BucketLinkState::New);
  uint32_t id = 5;
  EXPECT_EQ(c_.ops->CreateLink(link, id), NimbErr::NotEmpty);
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(Logged("Cant create link on nonempty dir"));
  EXPECT_EQ(TypesBut2035(), (std::vector<uint16_t>{kList}));
  EXPECT_TRUE(c_.records.links().empty());

  // A directory that is not there.
  c_.mds_fake.AnswerLocate(link_test::kRootAddr, {At(0, 2, 1, NimbErr::DontExist)});
  // The list of working requests has not grown, so the failed lookup ended the call before a
  // second emptiness check.
  EXPECT_EQ(c_.ops->CreateLink(link, id), NimbErr::DontExist);
  EXPECT_EQ(TypesBut2035(), (std::vector<uint16_t>{kList}));
}

TEST_F(LinkOpsTest, CreateLinkKeepsTheRecordWhenTheEntryUpdateFails) {
  LocateDataL();
  AnswerEmpty(true);
  LocateDataL();
  // At 64 MiB the chunk size step sends no pattern, which puts the refused entry update right
  // after the creation of the link.
  AnswerEntryInfo(64u << 20);
  LocateData();
  c_.mds_fake.peer().ScriptOn(link_test::kRootAddr, SetDentryMsg::kType,
                              {WirePeer::Action::Reply(SetDentryRespMsg(NimbErr::NotOwner))});
  BucketLink link = Link(0, "/data/l", BucketLinkState::New);
  uint32_t id = 5;
  // The owner's refusal is returned as it is, and the entry request appears just once in the list
  // below.
  EXPECT_EQ(c_.ops->CreateLink(link, id), NimbErr::NotOwner);
  // The caller gets no id although the record exists, because the id is handed out after the
  // tiering step, which was not reached.
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(c_.records.links().size(), 1u);  // nothing is rolled back
  EXPECT_EQ(TypesBut2035(), (std::vector<uint16_t>{kList, kGetEntry, kLinkOp, kSetDentry}));
}

TEST_F(LinkOpsTest, DeleteLinkLeavesANonEmptyDirectoryAsItIs) {
  c_.records.Put(Link(2, "/data/l", BucketLinkState::Exported));
  LocateDataL();
  AnswerEmpty(false);
  BucketLink link;
  link.id = 2;
  ASSERT_EQ(c_.ops->DeleteLink(link, false), NimbErr::OK);
  // Listing, deletion and emptiness check, but no entry or tiering request: the remaining files
  // keep their link id.
  EXPECT_EQ(TypesBut2035(), (std::vector<uint16_t>{kLinkOp, kLinkOp, kList}));
  EXPECT_EQ(c_.records.links().at(2).state.code, BucketLinkState::Deleted);

  // A refusal of the cluster ends the deletion before the directory.
  s3link::BucketLinkOpRespMsg listed;
  // Link 3 exists only in this scripted listing, so that DeleteLink gets past the search by id and
  // meets the refusal.
  listed.links[3] = Link(3, "/data/m", BucketLinkState::Exported);
  c_.mgmt.peer().Script(kLinkOp, {WirePeer::Action::Reply(listed), LinkRecordsFake::Reply(kEIO)});
  const size_t before = c_.RequestTypes().size();
  link.id = 3;
  EXPECT_EQ(c_.ops->DeleteLink(link, false), NimbErr::IoError);
  // The directory is copied from the listing before the delete request, so it is filled in even
  // though the deletion fails.
  EXPECT_EQ(link.dir, "/data/m");
  // Lookups count here too, so the two new requests are the listing and the refused deletion, and
  // the metadata services were not asked.
  EXPECT_EQ(c_.RequestTypes().size(), before + 2);
}

}  // namespace
