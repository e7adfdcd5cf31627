// The link record's state transitions, the merge of a partial update, the
// working agent and the history restart.
#include "s3link/bucket_link.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "testing/log_capture.h"

namespace {

using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;
using s3link::LinkHistory;
using S = BucketLinkState;

TEST(BucketLinkStateTest, TransitionTable) {
  struct Row {
    uint8_t from, to;
    bool force, ok;
  };
  // Force opens few doors. It restarts a run that is already in its own state
  // (Importing=>Importing, Exporting=>Exporting) and lets an Imported link go to Deleting, which
  // an Exported link may do without it. It does not let one kind of run replace the other, as in
  // Exporting=>Importing, nor start a run on a Deleting or Deleted link, nor skip Deleting on the
  // way from Exported to Deleted.
  const Row rows[] = {
      {S::Invalid, S::New, false, true},
      {S::New, S::New, false, false},
      {S::Invalid, S::Invalid, true, false},
      {S::New, S::Importing, false, true},
      {S::ImportedAlias, S::Importing, false, true},
      {S::ExportFailed, S::Importing, false, true},
      {S::Importing, S::Importing, false, false},
      {S::Importing, S::Importing, true, true},
      {S::Exporting, S::Importing, true, false},
      {S::Deleting, S::Importing, true, false},
      {S::Deleted, S::Exporting, true, false},
      {S::Invalid, S::Importing, false, false},
      {S::Exporting, S::Exporting, false, false},
      {S::Exporting, S::Exporting, true, true},
      {S::ImportFailed, S::Exporting, false, true},
      // Every settled state starts either run.
      {S::Exported, S::Importing, false, true},
      {S::Exported, S::Exporting, false, true},
      {S::Imported, S::Exporting, false, true},
      {S::Imported, S::Importing, false, true},
      {S::New, S::Exporting, false, true},
      {S::ImportFailed, S::Importing, false, true},
      {S::ExportFailed, S::Exporting, false, true},
      {S::Importing, S::Imported, false, true},
      {S::Exporting, S::Imported, true, false},
      {S::Importing, S::ImportFailed, false, true},
      {S::Imported, S::ImportFailed, true, false},
      {S::Exporting, S::Exported, false, true},
      {S::Exporting, S::ExportFailed, false, true},
      {S::Exported, S::ExportFailed, true, false},
      {S::Imported, S::Deleting, false, false},
      {S::Imported, S::Deleting, true, true},
      {S::Exported, S::Deleting, false, true},
      {S::New, S::Deleting, false, true},
      {S::Invalid, S::Deleting, false, true},
      {S::Importing, S::Deleting, false, false},
      {S::Deleted, S::Deleting, true, true},
      {S::Deleting, S::Deleted, false, true},
      {S::Exported, S::Deleted, true, false},
  };
  for (Row const& r : rows) {
    // The codes are uint8_t, which a stream would print as characters, hence the int casts.
    SCOPED_TRACE(::testing::Message() << int{r.from} << "=>" << int{r.to} << " force=" << r.force);
    BucketLinkState s{r.from};
    EXPECT_EQ(s.ChangeTo(r.to, false, r.force), r.ok);
    // A refused change must leave the old code in place, so the return value alone is not enough.
    EXPECT_EQ(s.code, r.ok ? r.to : r.from);
  }
}

// ChangeTo logs its check in each case, with the verdict and the dry_run flag, and adds the
// "Changed state" line only when it really stores the new code.
TEST(BucketLinkStateTest, DryRunAndLogLines) {
  LogCapture log(5);
  BucketLinkState s{S::Exporting};
  EXPECT_TRUE(s.ChangeTo(S::Exported, true, false));
  EXPECT_EQ(s.code, S::Exporting);
  EXPECT_EQ(log.LinesWith("Check change state Exporting=>Exported ok=true dry_run=true").size(),
            1u);
  // This has to come before the second half, which writes a "Changed state" line to the same
  // capture.
  EXPECT_TRUE(log.LinesWith("Changed state").empty());

  BucketLinkState imp{S::Importing};
  EXPECT_FALSE(imp.ChangeTo(S::Importing, false, false));
  EXPECT_EQ(log.LinesWith("Check change state Importing=>Importing ok=false dry_run=false").size(),
            1u);
  EXPECT_TRUE(imp.ChangeTo(S::Importing, false, true));
  EXPECT_EQ(imp.code, S::Importing);
  // The code is Importing before and after, so this line is the evidence that the forced change
  // went through.
  EXPECT_EQ(log.LinesWith("Changed state Importing=>Importing").size(), 1u);
  EXPECT_TRUE(log.LinesWith("Unexpected condition").empty());
}

// ImportedAlias is a valid state to start from, as the transition table shows, but not one that
// ChangeTo accepts as a target. It is refused in the same way as the codes 11 and 255.
TEST(BucketLinkStateTest, UnreachableTargetsAreRefusedWithTheAssertLine) {
  for (uint8_t target : {uint8_t{S::ImportedAlias}, uint8_t{11}, uint8_t{255}}) {
    SCOPED_TRACE(int{target});
    // A fresh capture for each target, so the counts of 2 below are the dry call and the real call
    // of this round alone.
    LogCapture log(5);
    BucketLinkState s{S::Importing};
    // Neither a dry run nor force lets the change through.
    EXPECT_FALSE(s.ChangeTo(target, true, true));
    EXPECT_FALSE(s.ChangeTo(target, false, true));
    EXPECT_EQ(s.code, S::Importing);
    EXPECT_EQ(log.LinesWith("Unexpected condition Wont reach here").size(), 2u);
    // ImportedAlias has no name of its own in the log: it prints as "Imported", while 11 and 255
    // print as "Unexpected".
    const std::string to = target == S::ImportedAlias ? "Imported" : "Unexpected";
    // The text stops before the dry_run flag, so the dry call and the real one both match it.
    EXPECT_EQ(log.LinesWith("Check change state Importing=>" + to + " ok=false").size(), 2u);
    EXPECT_TRUE(log.LinesWith("Changed state").empty());
  }
}

// A record whose every member differs from the defaults and from Source().
BucketLink Target() {
  BucketLink t;
  t.id = 4;
  t.dir = "/t";
  // The HistoryUpdate row depends on this state: for an Imported target the filter time moves from
  // 111 to 999.
  t.state.code = S::Imported;
  t.marker = "m-target";
  t.import_total = 1;
  t.import_filter_time = 111;
  t.export_total = 1;
  t.subscribe_info = "ti";
  t.subscribe_progress[0] = 1;
  t.subscribe_progress[1] = 1;
  t.history.total = 1;
  t.history.start_time = "t-start";
  t.threads = 1;
  t.timer = "t-timer";
  t.import_cfg.prefix = "t-ip";
  t.export_cfg.suffix = "t-es";
  return t;
}

// The record that updates are taken from. Its values differ from those of Target(), so a check can
// tell a copied member from a kept one. A new member should get different values in both
// functions, or a missed copy would go unnoticed.
BucketLink Source() {
  BucketLink o;
  o.id = 9;
  o.dir = "/o";
  o.state.code = S::Exporting;
  o.owned_by_agent = true;
  o.agent = 77;
  o.threads = 8;
  o.marker = "m-other";
  o.import_total = 30;
  o.import_created = 20;
  o.import_preloaded = 10;
  o.import_filter_time = 999;
  o.export_total = 40;
  o.export_done = 39;
  // Differs from the link's own state, Exporting, so a mix-up of the two states in Update would be
  // seen.
  o.history.state.code = S::Importing;
  o.history.start_time = "o-start";
  o.history.end_time = "o-end";
  o.history.total = 5;
  o.history.succeeded = 4;
  o.history.failed = 0;
  o.history.skipped = 2;
  o.history.agent = 77;
  o.import_cfg.bucket_id = 3;
  o.import_cfg.scope = s3link::ImportScope::Prefix;
  o.import_cfg.prefix = "o-ip";
  o.import_cfg.import_all = true;
  o.export_cfg.bucket_id = 6;
  o.export_cfg.suffix = "o-es";
  o.export_cfg.etag_scope = s3link::ExportConfig::ETagScope::CheckETag;
  o.export_removal = true;
  o.export_removal_mode = 1;
  o.cold_time = 60;
  o.timer = "o-timer";
  o.subject_to_s3 = true;
  o.subscribe_info = "oi";
  o.subscribe_state = 1;
  o.subscribe_mode = 2;
  o.subscribe_param_first = "p1";
  o.subscribe_param_second = "p2";
  o.subscribe_progress[0] = 2;
  o.subscribe_progress[1] = 3;
  return o;
}

BucketLinkOp Op(uint8_t op, uint8_t sub = 0) { return BucketLinkOp{op, sub}; }

// Each row applies one operation to a new Target() and checks two sides: the members that must
// arrive from Source(), and some neighbours that must keep their old values. The id and the
// directory are checked for all rows in the loop, since none of these operations may change which
// link the record describes.
TEST(BucketLinkUpdateTest, EachOperationCopiesItsMembersOnly) {
  using Check = void (*)(BucketLink const&);
  struct Row {
    BucketLinkOp op;
    Check check;
  };
  const Row rows[] = {
      {Op(BucketLinkOp::UpdateLink, BucketLinkOp::State),
       [](BucketLink const& t) {
         EXPECT_EQ(t.state.code, S::Exporting);
         EXPECT_TRUE(t.owned_by_agent);
         EXPECT_EQ(t.threads, 8u);
         // The state update takes owned_by_agent and threads but not the agent id: Source() has 77
         // and the target stays at 0.
         EXPECT_EQ(t.agent, 0u);
         EXPECT_EQ(t.marker, "m-target");
         EXPECT_EQ(t.history.total, 1u);
       }},
      {Op(BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress),
       [](BucketLink const& t) {
         EXPECT_EQ(t.marker, "m-other");
         EXPECT_EQ(t.import_total, 30u);
         EXPECT_EQ(t.import_created, 20u);
         EXPECT_EQ(t.import_preloaded, 10u);
         EXPECT_EQ(t.history.start_time, "o-start");
         EXPECT_EQ(t.history.end_time, "o-end");
         EXPECT_EQ(t.history.state.code, S::Importing);
         EXPECT_EQ(t.history.succeeded, 4u);
         EXPECT_EQ(t.history.skipped, 2u);
         EXPECT_EQ(t.history.agent, 77u);
         // Import progress replaces the history as HistoryUpdate does, yet leaves the filter time
         // at 111 even though the target is Imported.
         EXPECT_EQ(t.import_filter_time, 111u);
         EXPECT_EQ(t.export_total, 1u);
         EXPECT_EQ(t.state.code, S::Imported);
       }},
      {Op(BucketLinkOp::UpdateLink, BucketLinkOp::ExportProgress),
       [](BucketLink const& t) {
         EXPECT_EQ(t.export_total, 40u);
         EXPECT_EQ(t.export_done, 39u);
         // Export progress brings the whole history along too: the total goes from 1 to 5.
         EXPECT_EQ(t.history.total, 5u);
         EXPECT_EQ(t.import_total, 1u);
         EXPECT_EQ(t.marker, "m-target");
       }},
      {Op(BucketLinkOp::UpdateLink, BucketLinkOp::Config),
       [](BucketLink const& t) {
         EXPECT_EQ(t.import_cfg.bucket_id, 3u);
         EXPECT_EQ(t.import_cfg.scope, s3link::ImportScope::Prefix);
         EXPECT_EQ(t.import_cfg.prefix, "o-ip");
         EXPECT_TRUE(t.import_cfg.import_all);
         EXPECT_EQ(t.export_cfg.bucket_id, 6u);
         EXPECT_EQ(t.export_cfg.suffix, "o-es");
         EXPECT_EQ(t.export_cfg.etag_scope, s3link::ExportConfig::ETagScope::CheckETag);
         EXPECT_TRUE(t.export_removal);
         EXPECT_EQ(t.export_removal_mode, 1);
         EXPECT_EQ(t.cold_time, 60);
         EXPECT_EQ(t.timer, "o-timer");
         EXPECT_TRUE(t.subject_to_s3);
         // A configuration change must not disturb a run, so the state and the thread count stay.
         EXPECT_EQ(t.state.code, S::Imported);
         EXPECT_EQ(t.threads, 1u);
       }},
      {Op(BucketLinkOp::UpdateLink, BucketLinkOp::SubscribeProgress),
       [](BucketLink const& t) {
         // Progress is added, not copied: 1 + 2 = 3 and 1 + 3 = 4.
         EXPECT_EQ(t.subscribe_progress[0], 3u);
         EXPECT_EQ(t.subscribe_progress[1], 4u);
         EXPECT_EQ(t.subscribe_info, "ti");
       }},
      {Op(BucketLinkOp::UpdateLink, BucketLinkOp::HistoryUpdate),
       [](BucketLink const& t) {
         EXPECT_EQ(t.history.start_time, "o-start");
         EXPECT_EQ(t.history.total, 5u);
         // Imported: the filter time follows.
         EXPECT_EQ(t.import_filter_time, 999u);
         EXPECT_EQ(t.import_total, 1u);
       }},
      {Op(BucketLinkOp::SubscribeLink),
       [](BucketLink const& t) {
         EXPECT_EQ(t.subscribe_info, "oi");
         EXPECT_EQ(t.subscribe_state, 1u);
         EXPECT_EQ(t.subscribe_mode, 2u);
         EXPECT_EQ(t.subscribe_param_first, "p1");
         EXPECT_EQ(t.subscribe_param_second, "p2");
         // The subscription's settings are replaced, but its progress counters are not reset or
         // added to.
         EXPECT_EQ(t.subscribe_progress[0], 1u);
       }},
      {Op(BucketLinkOp::UnSubscribeLink),
       [](BucketLink const& t) {
         // Unsubscribing copies the subscription members from the source as well; it does not
         // clear them by itself.
         EXPECT_EQ(t.subscribe_info, "oi");
         EXPECT_EQ(t.subscribe_param_second, "p2");
       }},
  };
  LogCapture log(5);
  for (Row const& r : rows) {
    SCOPED_TRACE(r.op.ToStr());
    BucketLink t = Target();
    t.Update(Source(), r.op);
    EXPECT_EQ(t.id, 4u);
    EXPECT_EQ(t.dir, "/t");
    r.check(t);
  }
  // One capture spans the loop, so a single listed operation that Update did not know would fail
  // here.
  EXPECT_TRUE(log.LinesWith("Ignore invalid update").empty());
}

// An empty marker in the update means no new position, so the old one is kept. The rest of the
// update still applies: import_created becomes 20 and the history total 5.
TEST(BucketLinkUpdateTest, EmptyMarkerKeepsTheMarker) {
  BucketLink t = Target();
  BucketLink o = Source();
  o.marker.clear();
  t.Update(o, Op(BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress));
  EXPECT_EQ(t.marker, "m-target");
  EXPECT_EQ(t.import_created, 20u);
  EXPECT_EQ(t.history.total, 5u);
}

// The source carries increments, not totals, so applying the same update twice counts it twice: 2
// + 2 = 4 and 3 + 3 = 6. A caller that repeats an update must take this into account.
TEST(BucketLinkUpdateTest, SubscribeProgressAdds) {
  BucketLink t;
  BucketLink o;
  o.subscribe_progress[0] = 2;
  o.subscribe_progress[1] = 3;
  const BucketLinkOp op = Op(BucketLinkOp::UpdateLink, BucketLinkOp::SubscribeProgress);
  t.Update(o, op);
  t.Update(o, op);
  EXPECT_EQ(t.subscribe_progress[0], 4u);
  EXPECT_EQ(t.subscribe_progress[1], 6u);
}

TEST(BucketLinkUpdateTest, HistoryMovesTheFilterTimeForEverySettledImport) {
  struct Row {
    uint8_t state;
    uint64_t failed;
    uint64_t filter_time;
  };
  // Failed creations do not hold the kept filter time: the run's own is
  // held at what it still has to import.
  for (Row r :
       {Row{S::Imported, 0, 999}, Row{S::ImportedAlias, 0, 999}, Row{S::Imported, 1, 999},
        Row{S::ImportedAlias, 22, 999}, Row{S::Importing, 0, 111}, Row{S::Importing, 3, 111},
        Row{S::ImportFailed, 0, 111}, Row{S::ImportFailed, 3, 111}, Row{S::Exported, 0, 111}}) {
    SCOPED_TRACE(::testing::Message() << int{r.state} << " failed=" << r.failed);
    BucketLink t = Target();
    // The target's state decides, not the source's, which is Exporting in all rows. Imported and
    // ImportedAlias take 999, the others keep 111.
    t.state.code = r.state;
    BucketLink o = Source();
    o.history.failed = r.failed;
    t.Update(o, Op(BucketLinkOp::UpdateLink, BucketLinkOp::HistoryUpdate));
    EXPECT_EQ(t.import_filter_time, r.filter_time);
    // The history itself is copied in all rows, also where the filter time stays.
    EXPECT_EQ(t.history.failed, r.failed);
  }
}

TEST(BucketLinkUpdateTest, OtherOperationsChangeNothingAndAreLogged) {
  struct Row {
    BucketLinkOp op;
    char const* text;
  };
  // Sub-operation 6 has no name, and the whole operation then prints as "Err", without the
  // "UpdateLink." part.
  for (Row r : {Row{Op(BucketLinkOp::UpdateLink, BucketLinkOp::Heartbeat), "UpdateLink.Heartbeat"},
                Row{Op(BucketLinkOp::CreateLink), "CreateLink"},
                Row{Op(BucketLinkOp::UpdateLink, 6), "Err"}}) {
    SCOPED_TRACE(r.text);
    LogCapture log(5);
    BucketLink t = Target();
    // Taken before the update, as it serves twice: to show that the record did not change, and as
    // the link text expected in the log line.
    const std::string before = t.ToStr();
    t.Update(Source(), r.op);
    EXPECT_EQ(t.ToStr(), before);
    // Checked directly, so that the test does not rest on what ToStr prints.
    EXPECT_EQ(t.subscribe_progress[0], 1u);
    EXPECT_EQ(t.history.total, 1u);
    EXPECT_EQ(
        log.LinesWith(std::string("Ignore invalid update=") + r.text + " link=" + before).size(),
        1u);
  }
}

// Agent 0 stands for no agent. Passing it to SetWorkingAgent logs the assert line but is still
// stored; UnsetWorkingAgent is the regular way to get there.
TEST(BucketLinkTest, WorkingAgent) {
  LogCapture log(5);
  BucketLink link;
  link.SetWorkingAgent(7);
  EXPECT_EQ(link.agent, 7u);
  EXPECT_TRUE(log.LinesWith("Unexpected condition").empty());
  link.SetWorkingAgent(0);
  EXPECT_EQ(link.agent, 0u);
  auto messages = log.Messages();
  // One message for the two calls so far, so it comes from the 0 and not from the 7. The assertion
  // ends the test before messages[0] could read an empty list.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Unexpected condition ");
  // Gives the agent a value other than 0 again, or the check after UnsetWorkingAgent would pass
  // without it doing anything.
  link.SetWorkingAgent(3);
  link.UnsetWorkingAgent();
  EXPECT_EQ(link.agent, 0u);
}

TEST(BucketLinkTest, ACopyCarriesTheProgressAndTheImportErrorButNotTheExportError) {
  BucketLink link;
  link.ver = 3;
  link.id = 4;
  link.dir = "/l";
  link.import_total = 5;
  link.import_err = 8;
  link.export_total = 6;
  link.export_done = 2;
  link.export_err = 34;
  link.threads = 3;
  // Runs the same checks on a copy-constructed and on an assigned record. Returning the assigned
  // one may construct yet another BucketLink, which would hide what the assignment did to
  // export_err, so that member is checked on named objects after the loop.
  for (BucketLink const& copy : {BucketLink(link), [&link] {
                                   BucketLink assigned;
                                   assigned.export_err = 1;
                                   assigned = link;
                                   return assigned;
                                 }()}) {
    // The version is not carried over: the source has 3, and both copies show 7.
    EXPECT_EQ(copy.ver, 7u);
    EXPECT_EQ(copy.id, 4u);
    EXPECT_EQ(copy.dir, "/l");
    EXPECT_EQ(copy.import_total, 5u);
    EXPECT_EQ(copy.import_err, 8u);
    EXPECT_EQ(copy.export_total, 6u);
    EXPECT_EQ(copy.export_done, 2u);
    EXPECT_EQ(copy.threads, 3u);
  }
  // A constructed copy starts without an export error, although the source has 34.
  EXPECT_EQ(BucketLink(link).export_err, 0u);
  // An assignment leaves the target's own export error as it was.
  BucketLink assigned;
  // Neither 0 nor the source's 34, so a reset and a copy would both be noticed.
  assigned.export_err = 1;
  assigned = link;
  EXPECT_EQ(assigned.export_err, 1u);
}

// "%Y-%m-%d %H:%M:%S": digits with the separators at their places.
bool IsLocalTimeText(std::string const& t) {
  // A 'd' stands for any digit; other characters must match exactly. "2000-01-02 03:04:05" has the
  // 19 characters and passes, while "--" already fails on its length.
  const std::string shape = "dddd-dd-dd dd:dd:dd";
  if (t.size() != shape.size()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    // std::isdigit is undefined for negative values other than EOF, which a plain char can hold,
    // hence the cast.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(t[i])) : t[i] != shape[i]) {
      return false;
    }
  }
  return true;
}

TEST(LinkHistoryTest, InitRestartsTheRunButKeepsTheAgent) {
  LinkHistory h;
  h.state.code = S::ImportFailed;
  h.start_time = "old";
  h.end_time = "old";
  // With 5 in each of the six counters their sum is 30, and a counter that Init forgot would leave
  // at least 5 in the sum checked below.
  h.total = h.succeeded = h.failed = h.data_succeeded = h.data_failed = h.skipped = 5;
  h.agent = 12;
  h.Init();
  EXPECT_EQ(h.state.code, S::Invalid);
  EXPECT_TRUE(IsLocalTimeText(h.start_time)) << h.start_time;
  // A restarted run has its start time at once and this placeholder, not an empty text, for its
  // end.
  EXPECT_EQ(h.end_time, "--");
  EXPECT_EQ(h.total + h.succeeded + h.failed + h.data_succeeded + h.data_failed + h.skipped, 0u);
  EXPECT_EQ(h.agent, 12u);
}

}  // namespace
