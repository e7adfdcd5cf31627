/*
 * Compares OpCodeKV::toStr with a fixed table of expected texts, first from one thread and then
 * from sixteen at once. Both tests walk the same rows, so a row added to the table is covered by
 * both.
 */
#include "msgs/op_code_kv.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// One expectation: name is the exact text toStr must return, which for a number outside the
// catalogue is its decimal form, such as "-1" for -1.
struct Row {
  int type;
  const char* name;
};

// Irregular rows and a sample of every range of the catalogue.
constexpr Row kRows[] = {
    {0, "Invalid"},
    {1013, "RemoveNode"},
    {1014, "RemoveNodeResp"},
    {1019, "HeartbeatRequest"},
    {1020, "Heartbeat"},
    {1035, "RefreshCapacityPools"},
    {1105, "MirrorPing"},
    {1106, "MirrorPong"},
    {1143, "GetLastPingPeer"},
    {1144, "GetLastPingPerrResp"},
    {1145, "GetS3Info"},
    {1146, "GetS3InfoREsp"},
    {1222, "QueryWorkTime"},
    {1223, "QueryWorkTimeResp"},
    {1231, "GetClusterInfoResp"},
    {2001, "MkDir"},
    {2011, "UnlinkLocalFile"},
    {2012, "UnlinkLocalFileResp"},
    {2031, "StatOsdPath"},
    {2032, "StatOsdPathResp"},
    {2045, "GetEntryInfo"},
    {2046, "GetEntryInfoResp"},
    {2087, "OssResycnStarted"},
    {2088, "OssResycnStartedResp"},
    {2183, "BucketLinkOp"},
    {2186, "BlockIOOpResp"},
    {3019, "ReadChunk"},
    {3023, "LockGranted"},
    {3043, "FlockEntrySync"},
    {3044, "FlockRangeSync"},
    {3045, "FlockSyncResp"},
    {4001, "SetChannelDirect"},
    {4003, "Ack"},
    {4005, "Dump"},
    {4007, "AuthChannel"},
    {4009, "GeneralResp"},
    {4011, "PeerInfo"},
    {6003, "RequestMdsData"},
    {6004, "RequestOssData"},
    {6005, "RequestMdsDataResp"},
    {6006, "RequestOssDataResp"},
    {6007, "GetNodeInfo"},
    {6008, "GetNodeInfoResp"},
    {7117, "SetRootNodeID"},
    {7118, "SetRootNodeIDResp"},
    // Not in the catalogue: the decimal text.
    {1015, "1015"},
    {1186, "1186"},
    {1173, "1173"},
    {2187, "2187"},
    {4002, "4002"},
    {4010, "4010"},
    {5000, "5000"},
    {-1, "-1"},
    {65535, "65535"},
    {7119, "7119"},
};

// The type is streamed into the failure message because the two texts alone may not show which row
// failed.
TEST(OpCodeKV, NamesEveryRowAndPrintsOthersAsNumbers) {
  for (Row const& row : kRows) EXPECT_EQ(OpCodeKV::toStr(row.type), row.name) << row.type;
}

TEST(OpCodeKV, ConcurrentLookupsAllSeeTheFullCatalogue) {
  std::vector<std::thread> threads;
  // One counter per thread: each thread writes only its own element and the vector is never
  // resized, so no lock is needed.
  std::vector<int> wrong(16, 0);
  for (int t = 0; t < 16; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running;
    // wrong is shared by reference.
    threads.emplace_back([t, &wrong] {
      for (Row const& row : kRows) {
        if (OpCodeKV::toStr(row.type) != row.name) ++wrong[t];
      }
    });
  }
  // All threads must be joined before the counters are read, and before the vectors they use go
  // away.
  for (auto& th : threads) th.join();
  for (int t = 0; t < 16; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
