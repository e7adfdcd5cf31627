// nimbstat run as a process against the wire-protocol test peer on
// loopback, scripted for each verdict of "--checkalive" and "--worktime":
// exit codes and both output streams byte for byte, and what reached the
// peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "msgs/authenticate_channel_msg.h"
#include "msgs/get_node_info_msg.h"
#include "msgs/net_message_factory.h"
#include "msgs/peer_info_msg.h"
#include "msgs/query_work_time_msg.h"
#include "msgs/stat_storage_path_msg.h"
#include "testing/wire_peer.h"
#include "tool/run_nimbstat_test_util.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Action = WirePeer::Action;

constexpr uint16_t kNodeInfo = GetNodeInfoMsg::kType;      // 6007
constexpr uint16_t kStatPath = StatStoragePathMsg::kType;  // 2031
constexpr uint16_t kWorkTime = QueryWorkTimeMsg::kType;    // 1222
constexpr uint16_t kPeerInfo = PeerInfoMsg::kType;         // 4011
constexpr uint16_t kAuth = AuthenticateChannelMsg::kType;  // 4007
constexpr uint32_t kMgrNotMasterCode = 3;                  // GeneralResp control codes
constexpr uint32_t kSendFailedCode = 1;
// Code 77 stands for a control code nimbstat does not know: ControlAnswerDetailsStayInTheirLogLine
// expects it to be logged as unknown, so it must stay outside the codes the tool handles.
constexpr uint32_t kUnknownControlCode = 77;

// A short exact receive time-out, so that a silent peer fails fast.
const std::string kQuickTimeout = "--timeout_recv_polling_ms=400";

// Reads a T straight from the raw frame, in host byte order. memcpy is used because offsets such
// as 18 need not be aligned for T. A frame that ends before offset + sizeof(T) yields zero: a
// uint16_t at 18 needs at least 20 bytes.
template <typename T>
T Field(WirePeer::Bytes const& frame, size_t offset) {
  T v{};
  if (frame.size() >= offset + sizeof(T)) std::memcpy(&v, frame.data() + offset, sizeof(T));
  return v;
}

// GoogleTest builds a new fixture for each test, so scripted answers and recorded messages do not
// carry over between tests. Within one test they do: several runs against peer_ add to the same
// message list.
class NimbstatPeer : public ::testing::Test {
 protected:
  // Id 7 shows up in the output as "node_id=7" once the control answer has arrived. Failure texts
  // printed without such an answer show node_id=0, so the two cases can be told apart.
  NimbstatPeer() { peer_.set_node_num_id(7); }

  std::string PortArg() const { return "--port=" + std::to_string(peer_.port()); }
  // The node description as nimbstat prints it. The type is inserted as given, so WorkTimeFailure
  // can pass "0" for a run that had no --type.
  std::string Desc(std::string const& type) const {
    return "ip=127.0.0.1 type=" + type + " port=" + std::to_string(peer_.port());
  }
  // Arguments in more go after the fixed ones. The port is that of peer_, so tests that create
  // their own WirePeer must call RunNimbstat directly.
  NimbstatRun CheckAlive(std::string const& type, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--checkalive", "--ip=127.0.0.1", "--type=" + type, PortArg(),
                                  kQuickTimeout};
    args.insert(args.end(), more.begin(), more.end());
    return RunNimbstat(args);
  }
  // Passes no --type, which lets tests cover both the default and an explicit type through more.
  NimbstatRun WorkTime(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--worktime", "--ip=127.0.0.1", PortArg(), kQuickTimeout};
    args.insert(args.end(), more.begin(), more.end());
    return RunNimbstat(args);
  }
  // The requests the peer received (channel set-up left out).
  std::vector<WirePeer::Received> Requests() const {
    // Returns copies of everything recorded since the fixture was built, not just the last run.
    // Tests that loop over runs on peer_ therefore take the size before a run and expect it to
    // grow by one.
    std::vector<WirePeer::Received> out;
    for (auto const& m : peer_.Messages()) {
      if (!WirePeer::IsChannelSetup(m.type)) out.push_back(m);
    }
    return out;
  }
  std::vector<uint16_t> RequestTypes() const {
    std::vector<uint16_t> types;
    for (auto const& m : Requests()) types.push_back(m.type);
    return types;
  }

  WirePeer peer_;
};

TEST_F(NimbstatPeer, MdsAliveSendsControlThenTestRequest) {
  const NimbstatRun run = CheckAlive("mds");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Node(" + Desc("mds") + ") osd_id=0 is OK\n");
  EXPECT_EQ(run.err, "");
  const auto requests = Requests();
  // ASSERT rather than EXPECT, because the lines below index the vector and must not run when a
  // request is absent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].type, kNodeInfo);
  // The payload starts at offset 40, so a length of 40 means the control request is a header
  // without payload.
  EXPECT_EQ(requests[0].length, 40u);
  EXPECT_EQ(requests[1].type, kStatPath);
  EXPECT_EQ(Field<uint16_t>(requests[1].frame, 18), 0);  // target OSD in the header
  EXPECT_EQ(Field<uint16_t>(requests[1].frame, 40), 0);  // and in the payload
  // Every new stream first names the caller: a client with numeric id 0.
  const auto messages = peer_.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages[0].type, kPeerInfo);
  EXPECT_EQ(Field<uint32_t>(messages[0].frame, 40), 3u);
  EXPECT_EQ(Field<uint32_t>(messages[0].frame, 44), 0u);
}

TEST_F(NimbstatPeer, OssTestRequestCarriesTheOsdId) {
  // 4000 is non-zero and needs both bytes (0x0FA0), so neither a field left at zero nor one with
  // its bytes swapped (0xA00F, 40975) would pass the checks at offsets 18 and 40.
  const NimbstatRun run = CheckAlive("oss", {"--osd_id=4000"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Node(" + Desc("oss") + ") osd_id=4000 is OK\n");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].type, kStatPath);
  EXPECT_EQ(Field<uint16_t>(requests[1].frame, 18), 4000);
  EXPECT_EQ(Field<uint16_t>(requests[1].frame, 40), 4000);
}

// The control exchange succeeds in each case, which is why the invalid-id text carries node_id=7.
// Only the result code of the second answer decides the verdict.
TEST_F(NimbstatPeer, OssVerdictsOfTheTestRequest) {
  struct Case {
    uint32_t result;  // result code of the storage-path answer
    int exit_code;
    std::string out;
  };
  const std::string desc = Desc("oss");
  const Case cases[] = {
      {0, 0, "Node(" + desc + ") osd_id=12 is OK\n"},
      // Any answer but UnknownOsd means the service works (IoError here).
      {31, 0, "Node(" + desc + ") osd_id=12 is OK\n"},
      {15, 3,
       "Invalid osd id 12 for node(node_id=7 " + desc + ")\nNode(" + desc +
           ") osd_id=12 is not OK\n"},
  };
  for (auto const& c : cases) {
    // The same peer serves all three runs, so the result has to be set before each one or the
    // previous case's code would be answered again.
    peer_.set_osd_result(c.result);
    const NimbstatRun run = CheckAlive("oss", {"--osd_id=12"});
    EXPECT_EQ(run.exit_code, c.exit_code) << c.result;
    EXPECT_EQ(run.out, c.out) << c.result;
    EXPECT_EQ(run.err, "");
  }
}

// An oss needs a non-zero OSD id, while the mds and mgr runs report osd_id=0 as OK. The id is
// rejected after the control exchange, as node_id=7 in the text shows, so the peer sees the
// control request and no storage-path request.
TEST_F(NimbstatPeer, OssWithOsdIdZeroSendsNoTestRequest) {
  const NimbstatRun run = CheckAlive("oss", {"--osd_id=0"});
  EXPECT_EQ(run.exit_code, 3);
  const std::string desc = Desc("oss");
  EXPECT_EQ(run.out, "Invalid osd id 0 for node(node_id=7 " + desc + ")\nNode(" + desc +
                         ") osd_id=0 is not OK\n");
  EXPECT_THAT(RequestTypes(), ElementsAre(kNodeInfo));
}

TEST_F(NimbstatPeer, MgrAliveWithControlRequestOnly) {
  // A standby management service answers "not master": alive as well.
  const std::vector<Action> first_answers[] = {{Action::Default()},
                                               {Action::General(kMgrNotMasterCode)}};
  for (auto const& answers : first_answers) {
    peer_.Script(kNodeInfo, answers);
    // Earlier runs stay in the peer's list. Expecting exactly before + 1 proves two things: no
    // storage-path request follows for a mgr, and the "not master" answer is not retried.
    const size_t before = Requests().size();
    const NimbstatRun run = CheckAlive("mgr");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Node(" + Desc("mgr") + ") osd_id=0 is OK\n");
    EXPECT_EQ(run.err, "");
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().type, kNodeInfo);
  }
}

TEST_F(NimbstatPeer, ControlFailureStillSendsTheTestRequest) {
  // "not master" counts as alive only for a management service.
  struct Case {
    Action answer;
    std::vector<uint16_t> requests;
  };
  const Case cases[] = {
      {Action::General(kMgrNotMasterCode), {kNodeInfo, kStatPath}},
      {Action::General(kUnknownControlCode), {kNodeInfo, kStatPath}},
  };
  for (auto const& c : cases) {
    // A peer per case starts with an empty message list, so the recorded types can be compared as
    // a whole. CheckAlive cannot be used here, since it passes the port of peer_.
    WirePeer peer;
    peer.Script(kNodeInfo, {c.answer});
    const std::string port = std::to_string(peer.port());
    const NimbstatRun run = RunNimbstat(
        {"--checkalive", "--ip=127.0.0.1", "--type=mds", "--port=" + port, kQuickTimeout});
    const std::string desc = "ip=127.0.0.1 type=mds port=" + port;
    // The storage-path request is answered, so no "Failed to send normal msg" line appears, yet
    // the failed control exchange alone makes the node not OK. A single kNodeInfo in the list
    // shows that these codes are not retried.
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.out, "Failed to send control msg to node(" + desc + ")\nNode(" + desc +
                           ") osd_id=0 is not OK\n");
    std::vector<uint16_t> types;
    for (auto const& m : peer.Messages()) {
      if (!WirePeer::IsChannelSetup(m.type)) types.push_back(m.type);
    }
    EXPECT_EQ(types, c.requests);
  }
}

// A control answer's details text cannot forge a log line: it is logged
// within its own line, its control characters in a visible form.
TEST_F(NimbstatPeer, ControlAnswerDetailsStayInTheirLogLine) {
  // The details hold a newline followed by text shaped like an error line, then a raw escape byte.
  // Expected in the log are the four visible characters \x0a and \x1b in their place.
  peer_.Script(kNodeInfo, {Action::General(kUnknownControlCode, "busy\n[ERR] forged\x1b[2J")});
  const NimbstatRun run = CheckAlive("mds", {"--enable_log=true", "--log_level=3"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_THAT(run.out, HasSubstr("] Peer replied with unknown control code. node=mds.127.0.0.1.0, "
                                 "code=77, details=busy\\x0a[ERR] forged\\x1b[2J, op_code="));
  // The forged text may appear inside the line but not at the start of one. The search for the raw
  // escape byte covers the entire output, not just this log line.
  EXPECT_THAT(run.out, Not(HasSubstr("\n[ERR] forged")));
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST_F(NimbstatPeer, ControlExchangeThatCouldNotBeSentIsRetriedOnce) {
  // A closed stream and a "send failed" control answer both fail the
  // exchange with RpcSendFailed; the second try gets an answer.
  const std::vector<Action> first[] = {{Action::Close()}, {Action::General(kSendFailedCode)}};
  for (auto const& answers : first) {
    WirePeer peer;
    peer.set_node_num_id(5);
    // One action is scripted, so it is used up by the first try and the repeated request gets the
    // default answer.
    peer.Script(kNodeInfo, answers);
    const std::string port = std::to_string(peer.port());
    const NimbstatRun run =
        RunNimbstat({"--checkalive", "--ip=127.0.0.1", "--type=mds", "--port=" + port,
                     kQuickTimeout, "--enable_log=true", "--log_level=4"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_THAT(run.out, HasSubstr("] Retrying rpc peer=mds.127.0.0.1.0 msg=GetNodeInfo\n"));
    // Log lines share standard output with the verdict here, so the text is searched for instead
    // of compared whole. The leading newline checks that the verdict starts its own line.
    EXPECT_THAT(run.out,
                HasSubstr("\nNode(ip=127.0.0.1 type=mds port=" + port + ") osd_id=0 is OK\n"));
    std::vector<uint16_t> types;
    for (auto const& m : peer.Messages()) {
      if (!WirePeer::IsChannelSetup(m.type)) types.push_back(m.type);
    }
    EXPECT_THAT(types, ElementsAre(kNodeInfo, kNodeInfo, kStatPath));
  }
}

TEST_F(NimbstatPeer, SilenceTwiceIsNotAlive) {
  // Two silent answers per request type cover the first try and its one retry. The run thus waits
  // through four receive time-outs of 400 ms, about 1.6 s, which is why the helpers pass a short
  // one.
  peer_.Script(kNodeInfo, {Action::Silence(), Action::Silence()});
  peer_.Script(kStatPath, {Action::Silence(), Action::Silence()});
  const NimbstatRun run = CheckAlive("mds");
  const std::string desc = Desc("mds");
  EXPECT_EQ(run.exit_code, 3);
  // The control answer with the node's id never arrives, hence node_id=0 in the second line. The
  // storage-path request is still tried after the control failure.
  EXPECT_EQ(run.out, "Failed to send control msg to node(" + desc +
                         ")\nFailed to send normal msg to node(node_id=0 " + desc +
                         ") osd_id=0\nNode(" + desc + ") osd_id=0 is not OK\n");
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(RequestTypes(), ElementsAre(kNodeInfo, kNodeInfo, kStatPath, kStatPath));
}

TEST_F(NimbstatPeer, RefusedTwiceIsNotAlive) {
  // The port number stays known to peer_ after listening stops, so the runs below connect to a
  // port that refuses them.
  peer_.StopListening("127.0.0.1");
  for (std::string const type : {"mds", "mgr"}) {
    const NimbstatRun run = CheckAlive(type);
    const std::string desc = Desc(type);
    std::string expected = "Failed to send control msg to node(" + desc + ")\n";
    // A mgr is checked by the control request alone, so it has no second failure to report.
    if (type == "mds")
      expected += "Failed to send normal msg to node(node_id=0 " + desc + ") osd_id=0\n";
    expected += "Node(" + desc + ") osd_id=0 is not OK\n";
    EXPECT_EQ(run.exit_code, 3) << type;
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(peer_.connections(), 0);
}

TEST_F(NimbstatPeer, SecondNicOfThePeerIsUsedWhenTheFirstRefuses) {
  WirePeer peer({"127.0.0.2", "127.0.0.3"});
  peer.StopListening("127.0.0.2");
  const std::string port = std::to_string(peer.port());
  const NimbstatRun run = RunNimbstat(
      {"--checkalive", "--ip=127.0.0.2,127.0.0.3", "--type=mgr", "--port=" + port, kQuickTimeout});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Node(ip=127.0.0.2,127.0.0.3 type=mgr port=" + port + ") osd_id=0 is OK\n");
  EXPECT_EQ(peer.connections_on("127.0.0.3"), 1);
}

TEST_F(NimbstatPeer, AuthHashIsTheFirstMessageWhenConfigured) {
  char tmpl[] = "/tmp/nimbstat_auth.XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  const std::string path = tmpl;
  // The text is exactly 30 bytes, written without a newline or a terminating zero. Changing the
  // text means changing both counts.
  ASSERT_EQ(write(fd, "a shared secret of the cluster", 30), 30);
  close(fd);
  const NimbstatRun run = CheckAlive("mgr", {"--conn_auth_file=" + path});
  EXPECT_EQ(run.exit_code, 0) << run.err;

  // The hash the configuration derives from the same file.
  std::string arg = "--conn_auth_file=" + path;
  // Config takes a mutable argv as main does, so the strings live in named, writable buffers, and
  // the array ends with a null pointer.
  char prog[] = "nimbstat";
  char* argv[] = {prog, arg.data(), nullptr};
  // Must be built before the unlink below, because the hash is derived from the contents of the
  // file.
  Config config(2, argv);
  unlink(path.c_str());
  // Field returns 0 for a frame that is too short, so a zero hash could match a message that
  // carries none. Requiring a non-zero value keeps the comparison below meaningful.
  ASSERT_NE(config.conn_auth_hash, 0u);

  const auto messages = peer_.Messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].type, kAuth);
  EXPECT_EQ(Field<uint64_t>(messages[0].frame, 40), config.conn_auth_hash);
  EXPECT_EQ(messages[1].type, kPeerInfo);
  EXPECT_EQ(messages[2].type, kNodeInfo);
  // Equal connection ids show that the hash was sent on the very stream that later carried the
  // request.
  EXPECT_EQ(messages[0].conn, messages[2].conn);
}

TEST_F(NimbstatPeer, NoAuthMessageWithoutAuthFile) {
  // A successful run is required first, as the loop below would pass without checking anything if
  // no message had arrived.
  ASSERT_EQ(CheckAlive("mgr").exit_code, 0);
  for (auto const& m : peer_.Messages()) EXPECT_NE(m.type, kAuth);
}

TEST_F(NimbstatPeer, WorkTimeTableIsAligned) {
  peer_.set_work_rows({"start_time", "name", "op_type", "used_ms", "details"},
                      {{"Dec15 10:00:00.001", "w0-1-2", "WriteLocalFile", "87", "fh=1 off=0"},
                       {"Dec15 10:00:01.500", "w12-3-4", "Read", "123456", ""}});
  const NimbstatRun run = WorkTime({"--time=0"});
  EXPECT_EQ(run.exit_code, 0);
  // Columns before the last are right-aligned to their widest text plus 3: "w12-3-4" has 7 bytes,
  // so the name column is 10 wide and "w0-1-2" gets 4 spaces. The last column is not padded, and
  // an empty cell there leaves the 3 separating spaces at the line's end.
  EXPECT_EQ(run.out,
            "           start_time      name          op_type   used_ms   details\n"
            "   Dec15 10:00:00.001    w0-1-2   WriteLocalFile        87   fh=1 off=0\n"
            "   Dec15 10:00:01.500   w12-3-4             Read    123456   \n");
  EXPECT_EQ(run.err, "");
  const auto requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].type, kWorkTime);
  EXPECT_EQ(Field<uint32_t>(requests[0].frame, 40), 0u);
}

// The table of an answer as a service builds it: every column but the last
// as wide as its widest text plus 3, UTF-8 texts counted in bytes and printed
// as they came.
TEST_F(NimbstatPeer, WorkTimeTableOfARealAnswer) {
  peer_.set_work_rows(
      {"start_time", "name", "osd", "op_type", "used_ms", "details"},
      {{"Jan09 12:34:33.943", "w0-3-2", "1001", "WriteLocalFile", "87",
        "fh=2BAD5CD9#60064651255AD peid=vard client=6001 osd=3 off=50331648 count=1048576 "
        "flags=36 user=0 group=0 proj=0"},
       {"Jan09 12:34:35.100", "w1-0-11", "2", "GetChunkFileAttribs", "5321",
        "path=/data/caf\u00e9/\u65e5\u672c owner=\u00e9"},
       {"Jan09 12:35:00.000", "worker-\u65e5\u672c-17", "65535", "Stat", "4294967295", ""},
       {"Jan09 12:35:01.250", "w2-1-0", "7", "ReadLocalFileV2", "5000", "NoMsgDetails"}});
  const NimbstatRun run = WorkTime({"--time=0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(
      run.out,
      "           start_time               name     osd               op_type      used_ms   "
      "details\n"
      "   Jan09 12:34:33.943             w0-3-2    1001        WriteLocalFile           87   "
      "fh=2BAD5CD9#60064651255AD peid=vard client=6001 osd=3 off=50331648 count=1048576 "
      "flags=36 user=0 group=0 proj=0\n"
      "   Jan09 12:34:35.100            w1-0-11       2   GetChunkFileAttribs         5321   "
      "path=/data/caf\u00e9/\u65e5\u672c owner=\u00e9\n"
      "   Jan09 12:35:00.000   worker-\u65e5\u672c-17   65535                  Stat   4294967295   "
      "\n"
      "   Jan09 12:35:01.250             w2-1-0       7       ReadLocalFileV2         5000   "
      "NoMsgDetails\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(NimbstatPeer, WorkTimeAnswers) {
  struct Case {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
    int exit_code;
    std::string out;
  };
  // Widths are taken after escaping: "w\x1b[2J" is 5 bytes on the wire but prints as 8, so that
  // column is 11 wide. The digit in "\x9b\x31m" is written as \x31 because a plain 1 would be read
  // as part of the hex escape before it. In the malformed case the valid first row is not printed
  // either, so the rows are checked before output starts.
  const Case cases[] = {
      // Texts shorter than the header names: each column is its name + 3.
      {{"start_time", "name", "op_type", "used_ms", "details"},
       {{"a", "b", "c", "d", "e"}},
       0,
       "   start_time   name   op_type   used_ms   details\n"
       "            a      b         c         d   e\n"},
      {{"start_time", "name", "op_type", "used_ms", "details"},
       {},
       0,
       "   start_time   name   op_type   used_ms   details\n"},
      {{"only"}, {{"x"}, {"longer"}}, 0, "   only\n   x\n   longer\n"},
      {{}, {}, 0, ""},
      // Control characters of the peer's texts (clear screen, the clipboard
      // sequence, tab, newline, C1) are printed in a visible form and the
      // columns are as wide as the printed texts; UTF-8 prints as it came.
      {{"name", "op_type", "details"},
       {{"w\x1b[2J", "Read\tX", "\x1b]52;c;aGk=\x07"},
        {"caf\xc3\xa9", "\xc2\x9b\x31m", "x\n[ERR] forged"}},
       0,
       "       name      op_type   details\n"
       "   w\\x1b[2J    Read\\x09X   \\x1b]52;c;aGk=\\x07\n"
       "      caf\xc3\xa9   \\xc2\\x9b1m   x\\x0a[ERR] forged\n"},
      // A malformed answer is reported and fails the command.
      {{"start_time", "name", "op_type", "used_ms", "details"},
       {{"a", "b", "c", "d", "e"}, {"a", "b", "c", "d"}},
       3,
       "BUG!!! The data items is not equal to header items\n"},
  };
  for (auto const& c : cases) {
    peer_.set_work_rows(c.header, c.rows);
    const NimbstatRun run = WorkTime();
    EXPECT_EQ(run.exit_code, c.exit_code) << c.out;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

// One long cell pads no other line: a cell of up to 64 bytes widens its
// column as any other, a longer one is printed whole and widens nothing, so
// an answer with a huge cell prints about its own size.
TEST_F(NimbstatPeer, WorkTimeLongCellsWidenNoColumn) {
  const std::string at_limit(64, 'a');
  const std::string over(65, 'b');
  peer_.set_work_rows({"name", "op_type", "details"},
                      {{at_limit, over, "d1"}, {"w0", "Read", "d2"}});
  NimbstatRun run = WorkTime({"--time=0"});
  EXPECT_EQ(run.exit_code, 0);
  // The 64-byte cell makes the first column 67 wide: 63 spaces and "name", 65 spaces and "w0". The
  // 65-byte cell leaves the second at 7 + 3 = 10, so "Read" still gets 6 spaces, and "d1" simply
  // follows the long text.
  EXPECT_EQ(run.out, std::string(63, ' ') + "name   op_type   details\n   " + at_limit + "   " +
                         over + "   d1\n" + std::string(65, ' ') + "w0      Read   d2\n");

  const std::string huge(64 * 1024, 'h');
  std::vector<std::vector<std::string>> rows(
      500, {"Dec15 10:00:00.001", "w0-1-2", "Read", "87", "fh=1"});
  // A middle row, so that ordinary rows stand before and after the huge cell. The header name of
  // another column is huge as well, which covers both places a long text can come from.
  rows[250][2] = huge;
  peer_.set_work_rows({"start_time", huge, "op_type", "used_ms", "details"}, rows);
  size_t answer_bytes = 0;
  for (auto const& row : rows) {
    for (auto const& cell : row) answer_bytes += cell.size() + 1;
  }
  // Each cell is counted with one extra byte. The 40 covers the other four header names and their
  // extra bytes.
  answer_bytes += huge.size() + 40;
  run = WorkTime({"--time=0"});
  EXPECT_EQ(run.exit_code, 0);
  // An ordinary row has 34 bytes of text, 39 as counted here, and prints as 58, well within the
  // factor of 2. Padding one column to 64 KiB in 500 rows would print over 32 MB for an answer of
  // about 150 KB.
  EXPECT_LE(run.out.size(), 2 * answer_bytes);
  const std::string line = "   Dec15 10:00:00.001   w0-1-2      Read        87   fh=1\n";
  EXPECT_THAT(run.out, HasSubstr("\n" + line + line));
  EXPECT_THAT(run.out, HasSubstr("   w0-1-2   " + huge + "        87   fh=1\n"));
  EXPECT_THAT(run.out, HasSubstr("   start_time   " + huge + "   op_type   used_ms   details\n"));
  EXPECT_EQ(run.err, "");
}

// Narrow cells that widen their columns for every row: the output stays
// within a small multiple of the answer (200 header cells of 64 bytes over
// 2000 rows of 200 empty cells, one byte each on the wire).
TEST_F(NimbstatPeer, WorkTimeNarrowCellsPrintNearTheAnswersSize) {
  const std::vector<std::string> header(200, std::string(64, 'h'));
  const std::vector<std::vector<std::string>> rows(2000, std::vector<std::string>(200));
  peer_.set_work_rows(header, rows);
  // 13,000 bytes of header and 400,000 of rows make 413,000.
  const size_t answer_bytes = 200 * 65 + 2000 * 200;
  // Building and reading the answer takes longer than the quick time-out.
  const NimbstatRun run = RunNimbstat(
      {"--worktime", "--ip=127.0.0.1", PortArg(), "--time=0", "--timeout_recv_polling_ms=30000"});
  EXPECT_EQ(run.exit_code, 0);
  // Padding every row to the header's widths would take 199 * 67 + 3 + 1 = 13,337 bytes per row,
  // nearly 27 MB in all, against a bound of about 2.9 MB. Three spaces per cell come to roughly
  // 1.2 MB, so the bound leaves room for some padding but not for full widths.
  EXPECT_LE(run.out.size(), 7 * answer_bytes);
  // One header line and 2000 rows: the size must not be kept down by dropping rows.
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 2001);
  EXPECT_EQ(run.err, "");
}

TEST_F(NimbstatPeer, WorkTimeMinimumAndType) {
  struct Case {
    std::vector<std::string> args;
    uint32_t min_ms;
  };
  // Without --time the request carries 5000. 4294967295 is the largest value the 32-bit field
  // holds and must arrive unchanged. An unknown --type neither fails the command nor alters the
  // minimum.
  const Case cases[] = {
      {{}, 5000},
      {{"--time=250"}, 250},
      {{"--time=4294967295"}, 4294967295u},
      {{"--type=mds", "--time=1"}, 1},
      {{"--type=bogus"}, 5000},
  };
  for (auto const& c : cases) {
    const size_t before = Requests().size();
    const NimbstatRun run = WorkTime(c.args);
    EXPECT_EQ(run.exit_code, 0);
    const auto requests = Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().type, kWorkTime);
    EXPECT_EQ(Field<uint32_t>(requests.back().frame, 40), c.min_ms);
  }
}

TEST_F(NimbstatPeer, WorkTimeFailure) {
  peer_.StopListening("127.0.0.1");
  NimbstatRun run = WorkTime();
  EXPECT_EQ(run.exit_code, 3);
  // Without --type the node's type prints as 0. The failure text goes to standard output, and the
  // exit code is 3 as for a failed --checkalive.
  EXPECT_EQ(run.out, "Faied to send msg to node(" + Desc("0") + ")\n");
  run = WorkTime({"--type=oss"});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out, "Faied to send msg to node(" + Desc("oss") + ")\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(NimbstatPeer, TwoCommandOptionsRunTheFirstRowOfTheTable) {
  // "--checkalive" comes first in the table; "--worktime" is then one of
  // its leftover arguments.
  const NimbstatRun run =
      RunNimbstat({"--worktime", "--checkalive", "--ip=127.0.0.1", "--type=mds", PortArg()});
  // A bad command line ends with 1, unlike the 3 of a command that ran and failed. The empty
  // message list below shows that the arguments are rejected before anything, even channel set-up,
  // reaches the peer.
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(
      run.out,
      "Invalid argument: --worktime\nUse \"--help\" as argument to show usage information.\n");
  EXPECT_TRUE(peer_.Messages().empty());
}

}  // namespace
