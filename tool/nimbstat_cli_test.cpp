// nimbstat run as a process without a peer: help texts, version, the
// argument checks of the commands, configuration errors and the start-up
// summary of the data objects. Every case compares the exit code and both
// output streams byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <vector>

#include "config/config_test_util.h"
#include "tool/run_nimbstat_test_util.h"
#include "tool/version.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Expected both for "--help", with exit code 0, and for a run without any option, with exit code
// 1.
const std::string kGeneralHelp =
    " # nimbstat --help\n"
    "\n"
    "arguments:\n"
    "--------------------------------------------\n"
    "options:\n"
    " --version             Get local version\n"
    " --checkalive          Check service work status (mds, oss, mgr)\n"
    " --worktime            Fetch service processing work time (mds, oss, mgr)\n"
    "\n";

// Mirrors CmdGetVersion::PrintHelp character for character, so the two have to be changed
// together.
const std::string kVersionHelp =
    "Exemple:\n"
    "  # nimbcli --version\n";

// The address is spelled out here and not shared with the command's kExampleIp, so a changed
// constant shows up as a failing case.
const std::string kCheckAliveHelp =
    "arguments:\n"
    " --ip=<ip1,ip2,ip3>            IPs for single node.\n"
    " --type=<type>                 Type(mds/oss/mgr).\n"
    " --port=<port>                 Specify both tcp and udp port.\n"
    " --osd_id=<osd_id>             Just for oss.\n"
    "\n"
    " # nimbstat --checkalive --ip=192.168.1.10 --type=mds --port=7001\n"
    " # nimbstat --checkalive --ip=192.168.1.10 --type=oss --port=7002 --osd_id=4000\n"
    "\n"
    "Result:\n"
    "  Node(ip=192.168.1.10 type=mds port=7001) osd_id=0 is OK\n"
    "Or:\n"
    "  Failed to send control msg to node(ip=192.168.1.10 type=mds port=7001)\n"
    "  Failed to send normal msg to node(node_id=0 ip=192.168.1.10 type=mds port=7001) osd_id=0\n"
    "  Node(ip=192.168.1.10 type=mds port=7001) osd_id=0 is not OK\n"
    "\n";

// Mirrors CmdWorkTime::PrintHelp, including the blanks that line up the sample table. In the
// "--helpall" output it comes last, after the version and check-alive texts, which fixes the order
// of the command table's rows.
const std::string kWorkTimeHelp =
    "arguments:\n"
    " --ip=<ip1,ip2,ip3>            IPs for single node.\n"
    " --port=<port>                 Specify both tcp and udp port.\n"
    " --time=<time>                 Specify min work time, default 5000ms (5s).\n"
    "\n"
    " # nimbstat --worktime --ip=192.168.1.10 --port=7001 --time=0\n"
    "\n"
    "Result:\n"
    "          start_time      name    osd          op_type   used_ms   details\n"
    "  Jan09 12:34:33.943    w0-3-2   1001   WriteLocalFile        87   fh=2BAD5CD9#60064651255AD "
    "peid=vard client=6001 osd=3 off=50331648 count=1048576 flags=36 user=0 group=0 proj=0\n"
    "Or:\n"
    "  Faied to send msg to node(ip=192.168.1.10 type=0 port=7004)\n"
    "\n";

// Follows the complaints about leftover arguments. Complaints about a missing or malformed option
// value come without it, as the cases of NodeOptionErrors show.
const std::string kHint = "Use \"--help\" as argument to show usage information.\n";

// One run: `args` without the program name, and `out` as the whole of standard output. Standard
// error has no field because ExpectRun requires it to be empty.
struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string out;
};

// Command complaints belong on standard output, so text on standard error fails the case even when
// the exit code is right. The joined arguments label the failure, as the cases run in a loop.
// EXPECT is used so that one run reports exit code and both streams together.
void ExpectRun(Case const& c) {
  const NimbstatRun run = RunNimbstat(c.args);
  std::string call;
  for (auto const& a : c.args) call += " " + a;
  EXPECT_EQ(run.exit_code, c.exit_code) << call;
  EXPECT_EQ(run.out, c.out) << call;
  EXPECT_EQ(run.err, "") << call;
}

using config_test::ReadFile;
using config_test::TempDir;

// The block that a configuration error leaves on standard error. `message` comes without the
// "Error: " prefix, and the version is taken from kToolVersionStr so that a new build version does
// not break the comparison.
std::string ConfigErrorBlock(std::string const& message) {
  return "\nError: " + message + "\n\n[Nimb Control Tool Version: " + kToolVersionStr +
         "\nRefer to the default config file (/etc/nimb/nimb-client.conf)\n\n";
}

TEST(NimbstatHelp, TextsAndExitCodes) {
  // The order of "--help" and a command option makes no difference: both orders of "--help
  // --checkalive" expect the same text. An unknown option beside "--help" is not refused but falls
  // back to the general help. "--hidden" adds nothing to "--helpall" here, so the two expectations
  // are equal.
  const Case cases[] = {
      {{}, 1, kGeneralHelp},
      {{"--help"}, 0, kGeneralHelp},
      {{"--help", "--checkalive"}, 0, kCheckAliveHelp},
      {{"--checkalive", "--help"}, 0, kCheckAliveHelp},
      {{"--help", "--worktime"}, 0, kWorkTimeHelp},
      {{"--help", "--version"}, 0, kVersionHelp},
      {{"--help", "--helpall"}, 0, ""},
      {{"--help", "--no_such_thing=1"}, 0, kGeneralHelp},
      {{"--helpall"}, 0, kVersionHelp + kCheckAliveHelp + kWorkTimeHelp},
      {{"--helpall", "--hidden"}, 0, kVersionHelp + kCheckAliveHelp + kWorkTimeHelp},
      {{"--checkalive"}, 0, kCheckAliveHelp},
      {{"--worktime"}, 0, kWorkTimeHelp},
      // Configuration keys are not command arguments: the command sees an
      // empty argument map and prints its help.
      {{"--checkalive", "--log_level=4"}, 0, kCheckAliveHelp},
      // A decode budget above what one frame can build is a valid setting.
      {{"--help", "--conn_max_decode_mem=6G"}, 0, kGeneralHelp},
  };
  for (auto const& c : cases) ExpectRun(c);
}

TEST(NimbstatVersion, LineAndLeftovers) {
  const std::string version = std::string("Version: ") + kToolVersionStr + "\n";
  // A value given to "--version" is ignored, while another command option beside it is a leftover
  // and gives 1. With several leftovers the message names the first in the map's sorted order, not
  // in the written order: "--zz=1" is written first, yet "--aa" is reported.
  const Case cases[] = {
      {{"--version"}, 0, version},
      {{"--version=whatever"}, 0, version},
      {{"--version", "--checkalive"}, 1, "Invalid argument: --checkalive\n" + kHint},
      {{"--version", "--zz=1", "--aa"},
       1,
       "Found 2 invalid arguments. One of them is: --aa\n" + kHint},
  };
  for (auto const& c : cases) ExpectRun(c);
}

TEST(NimbstatVersion, FormOfTheBuildVersion) {
  // Four numbers, a twelve-digit stamp and seven hexadecimal digits.
  std::vector<std::string> parts;
  std::string text = kToolVersionStr;
  size_t start = 0;
  // Collects the text before each dot; the piece after the last dot has no dot to end it and is
  // added after the loop. For "1.2.3" the loop yields "1" and "2", and the line below it "3".
  for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1) {
    parts.push_back(text.substr(start, dot - start));
  }
  parts.push_back(text.substr(start));
  // An ASSERT, because the checks below index up to parts[5] and would read past the end of a
  // shorter list.
  ASSERT_EQ(parts.size(), 6u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(parts[i].empty());
    EXPECT_EQ(parts[i].find_first_not_of("0123456789"), std::string::npos);
  }
  EXPECT_EQ(parts[4].size(), 12u);
  EXPECT_EQ(parts[4].find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(parts[5].size(), 7u);
  EXPECT_EQ(parts[5].find_first_not_of("0123456789abcdef"), std::string::npos);
  // The number packs a fixed 4 and the first three version numbers, one byte each. A version
  // starting with 1.2.3 gives 0x04010203. The fourth number, the stamp and the hexadecimal part do
  // not enter it.
  const uint32_t expected = (4u << 24) | (std::stoul(parts[0]) << 16) |
                            (std::stoul(parts[1]) << 8) | std::stoul(parts[2]);
  EXPECT_EQ(kToolVersionNum, expected);
}

// Argument errors are reported before anything is sent, so no peer is
// needed; port 7001 on 127.0.0.1 is never contacted.
TEST(NimbstatArgs, NodeOptionErrors) {
  const std::string ca = "--checkalive";
  const std::string wt = "--worktime";
  const std::string ip = "--ip=127.0.0.1";
  const std::string port = "--port=7001";
  const Case cases[] = {
      {{ca, ip, port}, 1, "Missing argument --type or value is empty\n"},
      {{ca, "--type=mds", port}, 1, "Missing argument --ip or value is empty\n"},
      {{ca, "--type=mds", "--ip", port}, 1, "Missing argument --ip or value is empty\n"},
      {{ca, "--type=mds", ip}, 1, "Missing argument: must set --port or --tcp\n"},
      {{ca, "--type=mds", ip, "--port=abc"}, 1, "Invalid tcp port: abc\n"},
      // Numbers beyond the port range are refused, not wrapped to another port.
      {{ca, "--type=mds", ip, "--port=65536"}, 1, "Invalid tcp port: 65536\n"},
      {{ca, "--type=mds", ip, "--port=70001"}, 1, "Invalid tcp port: 70001\n"},
      {{ca, "--type=mds", ip, "--port=-1"}, 1, "Invalid tcp port: -1\n"},
      {{ca, "--type=mds", ip, "--port=0"}, 1, "Invalid tcp port: 0\n"},
      {{ca, "--type=mds", ip, "--port=99999999999999999999999"},
       1,
       "Invalid tcp port: 99999999999999999999999\n"},
      {{ca, "--type=mds", ip, "--tcp=65536", port}, 1, "Invalid tcp port: 65536\n"},
      {{ca, "--type=mds", "--ip=,", port}, 1, "Invalid ip: ,\n"},
      {{ca, "--type=mds", "--ip=10.0.0.1, 10.0.0.2", port},
       1,
       "Invalid ip  10.0.0.2 in 10.0.0.1, 10.0.0.2\n"},
      {{ca, "--type=mds", "--ip=10.0.0.1,nohost", port},
       1,
       "Invalid ip nohost in 10.0.0.1,nohost\n"},
      {{ca, "--type=MDS", ip, port}, 1, "Invalid node type: 0\n"},
      {{ca, "--type=client", ip, port},
       1,
       "Not support type: node(ip=127.0.0.1 type=client port=7001)\n"},
      {{ca, "--type=agent", ip, "--port=7001", "--tcp=7101"},
       1,
       "Not support type: node(ip=127.0.0.1 type=agent port=7101)\n"},
      {{ca, "--type=oss", ip, port}, 1, "Missing argument --osd_id or value is empty\n"},
      {{ca, "--type=oss", ip, port, "--osd_id=4a"}, 1, "Invalid value 4a for --osd_id\n"},
      // An OSD id beyond 16 bits names no OSD and is refused.
      {{ca, "--type=oss", ip, port, "--osd_id=65536"}, 1, "Invalid value 65536 for --osd_id\n"},
      {{ca, "--type=oss", ip, port, "--osd_id=99999999999999999999999"},
       1,
       "Invalid value 99999999999999999999999 for --osd_id\n"},
      {{ca, "--type=mds", ip, port, "--osd_id=3"}, 1, "Invalid argument: --osd_id\n" + kHint},
      {{ca, "--type=mgr", ip, port, "--name"}, 1, "Invalid argument: --name\n" + kHint},
      {{ca, "--type=mds", ip, port, "--bogus", "--alpha=1"},
       1,
       "Found 2 invalid arguments. One of them is: --alpha\n" + kHint},
      {{ca, "--type=mds", ip, port, "--worktime"}, 1, "Invalid argument: --worktime\n" + kHint},
      {{ca, "--type=mds", ip, port, "--helpall"}, 1, "Invalid argument: --helpall\n" + kHint},
      {{wt, port}, 1, "Missing argument --ip or value is empty\n"},
      {{wt, ip}, 1, "Missing argument: must set --port or --tcp\n"},
      {{wt, ip, port, "--time=1.5"}, 1, "Invalid value 1.5 for --time\n"},
      {{wt, ip, port, "--time"}, 1, "Invalid argument: --time\n" + kHint},
      {{wt, ip, port, "--osd_id=1"}, 1, "Invalid argument: --osd_id\n" + kHint},
  };
  for (auto const& c : cases) ExpectRun(c);
}

TEST(NimbstatConfig, ErrorsEndWithTheErrorBlockAndExitCode1) {
  TempDir dir;
  // The file exists but holds nothing, which separates the "is empty" error from the "Unable to
  // open" error of a missing file.
  const std::string empty_auth = dir.Write("auth", "");
  // Carries no exit code or standard output, since these are the same for the three cases: 1 and
  // empty.
  struct ErrCase {
    std::vector<std::string> args;
    std::string message;
  };
  // Different commands are used on purpose of the check: "--help" and "--version" would print to
  // standard output if they ran, so empty output shows that the run ended before its command.
  const ErrCase cases[] = {
      {{"--help", "--enable_log=true", "--log_file=" + dir.Path("no/such/dir/log")},
       "Failed to open " + dir.Path("no/such/dir/log")},
      {{"--version", "--conn_auth_file=" + dir.Path("missing")},
       "Unable to open " + dir.Path("missing (SysErr: No such file or directory)")},
      {{"--checkalive", "--conn_auth_file=" + empty_auth}, "Auth file is empty: " + empty_auth},
  };
  for (auto const& c : cases) {
    const NimbstatRun run = RunNimbstat(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, ConfigErrorBlock(c.message));
  }
}

#if defined(__x86_64__)
// Runs nimbstat with `args` in a child whose system call `refused_nr` fails
// with EPERM (a seccomp filter installed before the exec); the exit code and
// standard error.
NimbstatRun RunWithRefusedSyscall(long refused_nr, std::vector<std::string> args) {
  // Jump offsets count from the next instruction. A foreign architecture skips 3 and lands on the
  // final ALLOW, because call numbers mean something only within one architecture. A matching call
  // number falls through to the EPERM return; another number skips 1, to ALLOW. Adding or removing
  // an instruction means recounting these offsets.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(refused_nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The length counts instructions, six here, not bytes. `prog` points into the local array, which
  // the forked child has as its own copy when it installs the filter.
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  // Owns the strings that `argv` points into, so it must not be changed once the pointers have
  // been collected. The program path comes first, as argv[0].
  std::vector<std::string> all{NIMBSTAT_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  NimbstatRun run;
  // Standard error alone is captured; the child inherits the test's standard output, so `run.out`
  // is not filled.
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return run;
  const pid_t pid = fork();
  if (pid == 0) {
    // From here to the exec the child makes plain system calls only and leaves through _exit on
    // failure, so the exit handlers and stream buffers copied from the test process do not run a
    // second time.
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // The order matters: without the no-new-privileges flag the kernel refuses a filter from an
    // ordinary user. Both settings survive the exec, so nimbstat itself runs under the filter.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
      // 126 for a failed filter set-up and 127 below for a failed exec both differ from the 1 the
      // test expects, so neither can pass as a refused privilege drop.
      _exit(126);
    }
    execv(NIMBSTAT_PATH, argv.data());
    _exit(127);
  }
  // The parent's copy of the write end has to go first; with it open, the read loop would never
  // see the end of the data.
  close(err_pipe[1]);
  char buf[4096];
  // Reads to the end before waiting for the child. Waiting first could block both sides once the
  // child has filled the pipe.
  for (ssize_t n; (n = read(err_pipe[0], buf, sizeof buf)) != 0;) {
    // A read interrupted by a signal is repeated; any other error ends the loop and keeps what was
    // read so far.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    run.err.append(buf, static_cast<size_t>(n));
  }
  close(err_pipe[0]);
  int status = 0;
  // After a failed fork, or when a signal ended the child, the exit code stays as NimbstatRun
  // initialises it.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.exit_code = WEXITSTATUS(status);
  }
  return run;
}

// The run first gives up the effective user and group ids; when that fails
// it stops with the reason and exit code 1 instead of going on with them.
TEST(NimbstatPrivileges, FailedDropEndsTheRun) {
  struct Case {
    long refused_nr;
    const char* message;
  };
  // One call is refused at a time, so the user and the group drop are each shown to be checked.
  // The closing "Operation not permitted" is the system's text for the filter's EPERM.
  const Case cases[] = {
      {SYS_setresuid,
       "Error: Failed to set the effective user id to the real user id: "
       "Operation not permitted\n"},
      {SYS_setresgid,
       "Error: Failed to set the effective group id to the real group id: "
       "Operation not permitted\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.message);
    const NimbstatRun run = RunWithRefusedSyscall(c.refused_nr, {"--version"});
    EXPECT_EQ(run.exit_code, 1);
    // An exact match: this error is a single line, without the version block that configuration
    // errors print.
    EXPECT_EQ(run.err, c.message);
  }
}
#endif

TEST(NimbstatConfig, FileSettingsApplyAndArgumentsWin) {
  TempDir dir;
  // The file turns logging on; the argument lowers the level again, so only
  // ERR lines and below would be written: none on this run.
  const std::string cfg = dir.Write("client.conf", "enable_log = true\nlog_level = 4\n");
  // No log file is named, so the log lines arrive on standard output along with the version line.
  // They are searched for fragments because the text around them is not fixed.
  NimbstatRun run = RunNimbstat({"--version", "--cfg_file=" + cfg});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.out, HasSubstr("] version=" + std::string(kToolVersionStr) + "\n"));
  EXPECT_THAT(run.out, HasSubstr("Modules initialized\n"));

  // Same file, but the argument's level 0 replaces the file's 4. The exact comparison proves that
  // no log line is left on standard output.
  run = RunNimbstat({"--version", "--cfg_file=" + cfg, "--log_level=0"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string("Version: ") + kToolVersionStr + "\n");
}

// With logging on, the start-up summary shows the version, the local node
// and the accepted filter lines, and the run ends with its exit line.
TEST(NimbstatStartup, SummaryAndFilterCounts) {
  TempDir dir;
  // Five lines go in and the log below reports two filters. Lines that are not accepted do not
  // stop the run, which still has to end with 0.
  const std::string filter =
      dir.Write("filter", "10.0.0.0/8\n# comment\nnot-an-address/16\n192.168.0.1\nfd00::/64\n");
  const std::string tcp_only = dir.Write("tcp_only", "172.16.0.0/12\n");
  const std::string log = dir.Path("log");
  const NimbstatRun run =
      RunNimbstat({"--version", "--enable_log=true", "--log_file=" + log,
                   "--conn_subnet_filter_file=" + filter, "--conn_rdma_excluded_ips=" + tcp_only});
  // An ASSERT, since the log of a failed run says nothing about the summary; standard error is
  // printed as the reason.
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // With a log file named, the log lines go there and standard output holds the version line
  // alone.
  EXPECT_EQ(run.out, std::string("Version: ") + kToolVersionStr + "\n");
  const std::string text = ReadFile(log);
  EXPECT_THAT(text, HasSubstr("[INFO] "));
  EXPECT_THAT(text, HasSubstr(" main LogInfos:"));
  EXPECT_THAT(text, HasSubstr("] version=" + std::string(kToolVersionStr) + "\n"));
  // "client.<host>-<pid hex>-<ms hex>-ctl.0"
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so a host name that fills it still ends with
  // a null byte.
  gethostname(host, sizeof host - 1);
  // The process id and time in the middle of the node name differ from run to run, so its start
  // and its end are checked separately.
  EXPECT_THAT(text, HasSubstr("] local_node=client." + std::string(host) + "-"));
  EXPECT_THAT(text, HasSubstr("-ctl.0\n"));
  EXPECT_THAT(text, HasSubstr("[WARN] "));
  EXPECT_THAT(text, HasSubstr("] net-filters=2\n"));
  EXPECT_THAT(text, HasSubstr("] TCP-only filters=1\n"));
  EXPECT_THAT(text, HasSubstr("Nics details for conn pool"));
  EXPECT_THAT(text, HasSubstr("] All modules stopped. Exiting now\n"));

  // Without filter files the counts are not logged.
  const std::string log2 = dir.Path("log2");
  // A log file of its own keeps the counts of the first run out of this check.
  ASSERT_EQ(RunNimbstat({"--version", "--enable_log=true", "--log_file=" + log2}).exit_code, 0);
  const std::string text2 = ReadFile(log2);
  EXPECT_THAT(text2, HasSubstr("] version="));
  // The fragment "filters=" occurs in both count lines, "net-filters=" and "TCP-only filters=", so
  // one check rules out the two.
  EXPECT_THAT(text2, Not(HasSubstr("filters=")));
}

TEST(NimbstatStartup, NoLogLinesWithLoggingOff) {
  // A high level alone does not turn logging on; without enable_log the output is the same as that
  // of a plain "--version".
  const NimbstatRun run = RunNimbstat({"--version", "--log_level=5"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, std::string("Version: ") + kToolVersionStr + "\n");
  EXPECT_EQ(run.err, "");
}

}  // namespace
