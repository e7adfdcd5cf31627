// The run's companion threads against a management fake that keeps the
// link records: the progress reports and their last report, the stop on
// InUse, the state resync and the prompt end on a stop request.
#include "s3link/reporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "s3link/link_ops_test_util.h"
#include "s3link/state_resyncer.h"

namespace {

using link_test::LinkCluster;
using s3link::BucketLink;
using s3link::BucketLinkOp;
using s3link::BucketLinkState;

constexpr BucketLinkOp kImportProgress{BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress};
using link_test::kEBUSY;
using link_test::kEIO;

// Waits until `done` holds, a bound for a broken run and not a measurement.
bool WaitFor(std::function<bool()> const& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class CompanionTest : public ::testing::Test {
 protected:
  CompanionTest() {
    link_.id = 5;
    link_.dir = "/l";
    link_.state.code = BucketLinkState::Importing;
    c_.records.Put(link_);
  }

  // The requests of one operation that reached the management fake.
  std::vector<LinkRecordsFake::Request> Sent(uint8_t op, uint8_t sub = 0) const {
    std::vector<LinkRecordsFake::Request> out;
    for (auto& r : c_.records.Requests()) {
      if (r.op.op == op && r.op.sub == sub) out.push_back(r);
    }
    return out;
  }
  size_t Reports() const {
    return Sent(BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress).size();
  }
  size_t Listings() const { return Sent(BucketLinkOp::ListLinks).size(); }
  bool Logged(std::string const& text) const { return !c_.env.log.LinesWith(text).empty(); }

  LinkCluster c_;
  BucketLink link_;
};

TEST_F(CompanionTest, ReporterSendsTheFinalCountersOnceFinished) {
  s3link::Reporter reporter(c_.ops.get(), &link_, kImportProgress, 1);
  // The run's stages end while the first report is on its way: its copy of
  // the record is older than the final counters.
  c_.mgmt.peer().set_on_message([&](WirePeer::Received const& m) {
    if (m.type != s3link::BucketLinkOpMsg::kType || reporter.finished.load()) return;
    {
      BucketLink::WriteGuard guard(link_);
      link_.import_total = 30;
      link_.import_created = 29;
      link_.marker = "last-key";
      link_.history.total = 30;
    }
    reporter.finished.store(true);
  });
  reporter.Start();
  reporter.Join();
  // One more report after the finish, with the final counters, and no other.
  const auto reports = Sent(BucketLinkOp::UpdateLink, BucketLinkOp::ImportProgress);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].link.import_created, 0u);
  EXPECT_EQ(reports[1].link.import_total, 30u);
  EXPECT_EQ(reports[1].link.import_created, 29u);
  EXPECT_EQ(reports[1].features, 0);
  // The cluster merged the last report.
  BucketLink kept = c_.records.links().at(5);
  EXPECT_EQ(kept.import_created, 29u);
  EXPECT_EQ(kept.marker, "last-key");
  EXPECT_EQ(kept.history.total, 30u);
  EXPECT_TRUE(c_.ops->KeepRunning());
  EXPECT_TRUE(Logged("Start reporter interval=1 link=(ver=7 id=5 dir=/l"));
  EXPECT_TRUE(Logged("Stopped reporter interval=1 link="));
}

TEST_F(CompanionTest, ReporterIgnoresAFailedReportAndStopsTheRunOnInUse) {
  // An I/O error first: ignored, the next report follows.
  c_.mgmt.peer().Script(
      s3link::BucketLinkOpMsg::kType,
      {LinkRecordsFake::Reply(kEIO), LinkRecordsFake::Reply(0), LinkRecordsFake::Reply(kEBUSY)});
  c_.ops->Reset();
  s3link::Reporter reporter(c_.ops.get(), &link_, kImportProgress, 1);
  reporter.Start();
  // The third answer, InUse, ends the reporter by itself.
  reporter.Join();
  EXPECT_EQ(Reports(), 3u);
  EXPECT_FALSE(c_.ops->KeepRunning());
  EXPECT_TRUE(Logged("Stopped reporter interval=1"));
}

TEST_F(CompanionTest, StopRequestEndsBothAtOnceWithoutARequest) {
  s3link::Reporter reporter(c_.ops.get(), &link_, kImportProgress, 3600);
  s3link::StateResyncer resyncer(c_.ops.get(), &link_, 3600);
  reporter.Start();
  resyncer.Start();
  ASSERT_TRUE(WaitFor([&] { return Logged("Start resync link state interval=3600"); }));
  reporter.SelfTerminate();
  resyncer.SelfTerminate();
  reporter.Join();
  resyncer.Join();
  EXPECT_TRUE(c_.records.Requests().empty());
  EXPECT_TRUE(Logged("Stopped reporter interval=3600"));
  EXPECT_TRUE(Logged("Stopped resync interval=3600"));
}

TEST_F(CompanionTest, ResyncerStopsTheRunWhenTheLinkGoesAndKeepsRunning) {
  struct Row {
    const char* what;
    std::function<void(LinkRecordsFake&, BucketLink)> change;
  };
  const Row rows[] = {
      {"Deleting",
       [](LinkRecordsFake& r, BucketLink l) {
         l.state.code = BucketLinkState::Deleting;
         r.Put(l);
       }},
      {"Deleted",
       [](LinkRecordsFake& r, BucketLink l) {
         l.state.code = BucketLinkState::Deleted;
         r.Put(l);
       }},
      {"gone",
       [](LinkRecordsFake& r, BucketLink l) {
         l.id = 6;  // only another link is listed
         r.Put(l);
         l.id = 5;
         l.state.code = BucketLinkState::Deleted;
         r.Put(l);
       }},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    c_.records.Put(link_);
    c_.ops->Reset();
    s3link::StateResyncer resyncer(c_.ops.get(), &link_, 1);
    const size_t before = Listings();
    resyncer.Start();
    ASSERT_TRUE(WaitFor([&] { return Listings() >= before + 1; }));
    EXPECT_TRUE(c_.ops->KeepRunning());
    row.change(c_.records, link_);
    ASSERT_TRUE(WaitFor([&] { return !c_.ops->KeepRunning(); }));
    // It goes on reading until it is finished.
    const size_t stopped_at = Listings();
    ASSERT_TRUE(WaitFor([&] { return Listings() > stopped_at; }));
    resyncer.finished.store(true);
    resyncer.Join();
  }
}

TEST_F(CompanionTest, ResyncerLeavesTheRunAloneWhenListingFails) {
  c_.mgmt.peer().Script(s3link::BucketLinkOpMsg::kType, {LinkRecordsFake::Reply(kEIO)});
  c_.ops->Reset();
  s3link::StateResyncer resyncer(c_.ops.get(), &link_, 1);
  resyncer.Start();
  ASSERT_TRUE(WaitFor([&] { return Listings() >= 2; }));
  resyncer.finished.store(true);
  resyncer.Join();
  EXPECT_TRUE(Logged("Failed to list links"));
  EXPECT_TRUE(c_.ops->KeepRunning());
}

}  // namespace
