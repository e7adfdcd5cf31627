/*
 * Checks the state store from outside: its texts, how entries are added and removed, and the two
 * syncs that replace the entries from lists. State builds an input and Text reads an entry back as
 * one "reach/consistency" string, so expectations can compare short texts. Where a test syncs the
 * same store again, the order of the calls matters: the entries left by the sync before decide
 * whether an id counts as new or as updated.
 */
#include "cluster/osd_state_store.h"

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "cluster/mirror_mapper.h"
#include "testing/log_capture.h"

namespace {

CombinedOsdState State(OsdReachState reach, OsdConsistencyState consistency) {
  CombinedOsdState state;
  state.reach_state = reach;
  state.consistency_state = consistency;
  return state;
}

std::string Text(const OsdStateStore& store, uint16_t id) {
  CombinedOsdState state;
  if (!store.GetState(id, &state)) return "<none>";
  return OsdStateStore::StateToStr(state);
}

TEST(OsdStateStoreTest, Texts) {
  EXPECT_EQ(OsdStateStore::StateToStr(State(kOsdReachPending, kOsdConsistencyClean)), "pend/clean");
  EXPECT_EQ(OsdStateStore::StateToStr(kOsdConsistencyDirty2), "dirty");
  // 7 is no enumerator; a value outside the enum still has to give a text.
  EXPECT_EQ(OsdStateStore::StateToStr(static_cast<OsdReachState>(7)), "err");
  EXPECT_EQ(OsdStateStore::StateToStr(kOsdReachMaintenance), "maint");
  CombinedOsdState state;
  state.cidr_reach_states["10.0.0.0/8"] = kOsdReachUp;
  EXPECT_EQ(state.CidrReachStatesToStr("10.0.0.0/8,192.168.0.0/16"), "0,3");
  EXPECT_EQ(state.CidrReachStatesToStr(""), "");
  // Empty items between the commas add nothing, not even the 3 of an unknown network.
  EXPECT_EQ(state.CidrReachStatesToStr(",10.0.0.0/8,"), "0");
}

TEST(OsdStateStoreTest, AddKeepsKnownStatesAndDownTest) {
  OsdStateStore store(NodeType::oss);
  store.AddIfNotExists(1, State(kOsdReachDown, kOsdConsistencyClean));
  // The second add must leave both fields alone, so the entry stays down/clean although this call
  // brings up/dirty.
  store.AddIfNotExists(1, State(kOsdReachUp, kOsdConsistencyDirty));
  EXPECT_EQ(Text(store, 1), "down/clean");
  EXPECT_TRUE(store.IsOsdStateDown(1));
  EXPECT_FALSE(store.IsOsdStateDown(2));
  store.RmOsd(1);
  EXPECT_FALSE(store.IsOsdStateDown(1));
}

TEST(OsdStateStoreTest, SyncStatesFromListsRules) {
  struct Case {
    bool known;
    bool maintenance_mode;
    const char* expected;
  };
  // Known entries start as up/dirty; the lists report maint/clean.
  for (const Case& c : {Case{false, false, "pend/clean"}, Case{false, true, "maint/clean"},
                        Case{true, false, "up/clean"}, Case{true, true, "up/dirty"}}) {
    SCOPED_TRACE(c.expected);
    // A report of 3 (maintenance) makes a new id "pend" outside maintenance mode and "maint" in
    // it. A known id keeps "up" both times and takes the reported clean state only outside that
    // mode.
    OsdStateStore store(NodeType::oss);
    if (c.known) store.AddIfNotExists(4, State(kOsdReachUp, kOsdConsistencyDirty));
    store.SyncStatesFromLists({4}, {3}, {0}, c.maintenance_mode);
    EXPECT_EQ(Text(store, 4), c.expected);
  }
  // Added, changed, vanished; per-network texts dropped; short list.
  OsdStateStore store(NodeType::oss);
  std::list<uint16_t> scratch;
  store.SyncSvrStatesAndGroupInfosByLists(nullptr, {1, 2}, {0, 0}, {0, 0}, {}, {}, {}, 0, scratch,
                                          false, true, {}, nullptr, nullptr);
  LogCapture log(5);
  // The reach list has two items, so the walk ends after 2 and 3 and id 9 gets no entry; 1 is not
  // listed and is dropped.
  store.SyncStatesFromLists({2, 3, 9}, {2, 0}, {1, 0, 0}, false);
  EXPECT_EQ(Text(store, 1), "<none>");
  EXPECT_EQ(Text(store, 2), "down/dirty");
  EXPECT_EQ(Text(store, 3), "up/clean");
  EXPECT_EQ(Text(store, 9), "<none>");
  EXPECT_EQ(log.LinesWith("Update state. osd_id=2, from=up/clean, to=down/dirty").size(), 1u);
  store.SyncStatesFromLists({}, {}, {}, false);
  EXPECT_TRUE(store.states.empty());
}

TEST(OsdStateStoreTest, FullSyncStatesGroupsAndPromotions) {
  MirrorMapper mirrors;
  mirrors.groups = {{1, {10, 11}}, {2, {20, 21}}};
  OsdStateStore store(NodeType::oss);
  store.AddIfNotExists(11, State(kOsdReachUp, kOsdConsistencyDirty));
  store.AddIfNotExists(12, State(kOsdReachUp, kOsdConsistencyDirty));
  std::list<uint16_t> promoted;
  std::list<uint16_t> warnings;
  std::string cidrs = "0,3:2,2";
  // Group 1 switched (11 now master, it was the slave); group 3 is new.
  store.SyncSvrStatesAndGroupInfosByLists(&mirrors, {11, 12, 13}, {0, 0, 0}, {0, 0, 2}, {1, 3},
                                          {11, 31}, {10, 30}, 30, promoted, false, false, {11, 31},
                                          &cidrs, &warnings);
  EXPECT_EQ(promoted, (std::list<uint16_t>{11}));
  EXPECT_EQ(Text(store, 11), "up/dirty");  // unpublished: consistency kept
  EXPECT_EQ(Text(store, 12), "up/clean");  // published: takes the report
  EXPECT_EQ(Text(store, 13), "up/warning");
  EXPECT_TRUE(warnings.empty());  // 13 is new, so not an update
  EXPECT_EQ(mirrors.local_group_id, 3);
  EXPECT_TRUE(mirrors.dirty);
  EXPECT_EQ(mirrors.groups.size(), 2u);
  EXPECT_EQ(mirrors.groups[1].master_id, 11);

  std::list<uint16_t> ids;
  std::list<uint8_t> reach;
  std::list<uint8_t> consistency;
  std::list<uint16_t> group_ids;
  std::list<uint16_t> masters;
  std::list<uint16_t> slaves;
  std::string text;
  store.GetStatesAndGroupsAsLists(&mirrors, ids, reach, consistency, group_ids, masters, slaves,
                                  text, true, "a");
  EXPECT_EQ(ids, (std::list<uint16_t>{11, 12, 13}));
  EXPECT_EQ(consistency, (std::list<uint8_t>{1, 0, 2}));
  // No entry has a network "a", so each of the three ids gives 3, joined by ":".
  EXPECT_EQ(text, "3:3:3");
  EXPECT_EQ(group_ids, (std::list<uint16_t>{1, 3}));
  EXPECT_EQ(slaves, (std::list<uint16_t>{10, 30}));
  CombinedOsdState state;
  ASSERT_TRUE(store.GetState(12, &state));
  EXPECT_EQ(state.cidr_reach_text, "2,2");

  // An update to warning of a group's slave is reported; of its master not.
  store.SyncSvrStatesAndGroupInfosByLists(&mirrors, {10, 11}, {0, 0}, {2, 2}, {1}, {11}, {10}, 0,
                                          promoted, false, true, {}, nullptr, &warnings);
  EXPECT_EQ(warnings, (std::list<uint16_t>{}));  // 10 was new here
  // Sets both ids back to clean, so that the next sync is a change to warning for entries that are
  // already known.
  store.SyncSvrStatesAndGroupInfosByLists(&mirrors, {10, 11}, {0, 0}, {0, 0}, {1}, {11}, {10}, 0,
                                          promoted, false, true, {}, nullptr, &warnings);
  store.SyncSvrStatesAndGroupInfosByLists(&mirrors, {10, 11}, {0, 0}, {2, 2}, {1}, {11}, {10}, 0,
                                          promoted, false, true, {}, nullptr, &warnings);
  EXPECT_EQ(warnings, (std::list<uint16_t>{10}));
  EXPECT_EQ(mirrors.local_group_id, 3);  // a sync without a local group keeps it
}

}  // namespace
