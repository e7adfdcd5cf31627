/*
 * Exercises the run-time side of the configuration: checking a change, applying it, logging all
 * settings and saving one value to the file. Each test builds a real Config from a command line,
 * then looks at the captured log lines, the logger's levels or the file left on disk. Log output
 * is reduced to level, function and message, so timestamps, threads and source positions do not
 * matter. The save tests work in a temporary directory and also force failures, to show that the
 * old file survives and the temporary one is gone.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "config/config.h"
#include "config/config_test_util.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/serde.h"
#include "testing/log_capture.h"

namespace {

using config_test::Args;
using config_test::ReadFile;
using config_test::TempDir;

// A logged line split into level, function and message.
struct LogLine {
  std::string level, function, message;
  bool operator==(LogLine const&) const = default;
};

// Lets gtest print readable lines when a comparison of LogLine values fails.
std::ostream& operator<<(std::ostream& os, LogLine const& l) {
  return os << "[" << l.level << "] " << l.function << ": " << l.message;
}

// Lines look like "[INFO] [Dec15 20:28:40.123456789 thread Function:12] message".
std::vector<LogLine> Parse(std::vector<std::string> const& lines) {
  std::vector<LogLine> out;
  for (auto const& l : lines) {
    // For '[INFO] [Dec15 ... Function:12] message' level_end is 5, so the second bracket's content
    // starts at 8. Without a '] [' the sum level_end + 3 wraps round to 2, but the check below
    // skips that line before anything is cut out of it.
    const size_t level_end = l.find("] [");
    const size_t head_end = l.find("] ", level_end + 3);
    if (l.empty() || l[0] != '[' || level_end == std::string::npos || head_end == std::string::npos)
      continue;
    const std::string head = l.substr(level_end + 3, head_end - level_end - 3);
    // The function is the last word of the head, which keeps this independent of the fields before
    // it; the part from ':' on is dropped, so moving code does not break the expectations.
    const std::string where = head.substr(head.rfind(' ') + 1);
    out.push_back(
        {l.substr(1, level_end - 1), where.substr(0, where.find(':')), l.substr(head_end + 2)});
  }
  return out;
}

std::unique_ptr<Config> Load(std::vector<std::string> args) {
  // The argument holder dies on return, so whatever the tests read from the Config must have been
  // taken in by its constructor.
  Args a(std::move(args));
  return std::make_unique<Config>(a.argc(), a.argv());
}

TEST(DynamicCheckTest, KeysKindsAndTexts) {
  auto cfg = Load({});
  struct Case {
    std::string text, value;
    bool full;
    NimbErr err;
    std::string normalised;
  };
  // The key must match its registered text, so 'log_level' without dashes is unknown, while
  // 'queue_threshold_ms' is registered without them. The checks run in order: existence, then with
  // `full` the dynamic kind, then the format. That is why 'abc' passes when `full` is false. An
  // accepted unsigned text loses its leading zeros in place ('007' becomes '7'); a refused one
  // stays as given.
  const std::vector<Case> cases = {
      {"--nope", "1", false, NimbErr::DontExist, "1"},
      {"--nope", "1", true, NimbErr::DontExist, "1"},
      {"log_level", "5", true, NimbErr::DontExist, "5"},
      {"--log_level", "abc", true, NimbErr::InvalidArgument, "abc"},
      {"--log_level", "5", true, NimbErr::OK, "5"},
      {"--log_level", "abc", false, NimbErr::OK, "abc"},
      {"--conn_mgr_port", "7010", true, NimbErr::NotSupported, "7010"},
      {"--conn_mgr_port", "7010", false, NimbErr::OK, "7010"},
      {"--nr_conn_socks_pernode", "007", true, NimbErr::OK, "7"},
      {"--nr_conn_socks_pernode", "-1", true, NimbErr::InvalidArgument, "-1"},
      {"resync_oplog_delay_ignore_readonly_io", "false", true, NimbErr::OK, "false"},
      {"resync_oplog_delay_ignore_readonly_io", "no", true, NimbErr::InvalidArgument, "no"},
      {"queue_threshold_ms", "0500", true, NimbErr::OK, "500"},
  };
  for (auto const& c : cases) {
    std::string value = c.value;
    EXPECT_EQ(cfg->DynamicCheck(c.text, value, c.full), c.err) << c.text << " " << c.value;
    EXPECT_EQ(value, c.normalised) << c.text << " " << c.value;
  }
  EXPECT_EQ(cfg->log_level.Val(), 3);  // a check changes nothing
}

TEST(DynamicSetConfigTest, AppliesLogsAndResetsThresholds) {
  auto cfg = Load({"--etcd_user_password=s3cret"});
  LogCapture capture(kLogCtx);
  // The map is walked in key order and '-' sorts before letters, so the expected lines follow that
  // order and not the one written here. The last two keys, 'log_audit' and 'cidr_priority', are
  // not settings of this Config but are passed over without a warning.
  std::map<std::string, std::string> changes = {
      {"--log_level", "4"},
      {"--conn_mgr_port", "7010"},
      {"--nope", "1"},
      {"log_audit", "x"},
      {"cidr_priority", "y"},
      {"--timeout_sock_conn_ms", "5000"},
      {"--etcd_user_password", "n3w"},
      {"--tcp_keep_count", "9"},
  };
  cfg->DynamicSetConfig(changes);
  // The refused static keys are still logged with their error, and the password is masked there
  // too. '--timeout_sock_conn_ms' already has the value 5000 and comes right after a key that did
  // change, so its line also shows that the changed flag does not carry over from one key to the
  // next.
  const std::vector<LogLine> expected = {
      {"INFO", "DynamicSetConfig", "Set config key=--conn_mgr_port value=7010 err=NotSupported"},
      {"INFO", "DynamicSetConfig",
       "Set config key=--etcd_user_password value=*** err=NotSupported"},
      {"INFO", "DynamicSetConfig", "Set config key=--log_level value=4 err=OK"},
      {"WARN", "DynamicSetConfig", "No such config key=--nope"},
      {"INFO", "DynamicSetConfig", "Set config key=--tcp_keep_count value=9 err=OK"},
      {"CTX", "DynamicSetConfig", "Config not changed key=--timeout_sock_conn_ms"},
  };
  EXPECT_EQ(Parse(capture.Lines()), expected);
  EXPECT_EQ(capture.Contents().find("n3w"), std::string::npos);
  EXPECT_EQ(cfg->log_level.Val(), 4);
  EXPECT_EQ(cfg->tcp_keep_count.Val(), 9U);
  EXPECT_EQ(cfg->conn_mgr_port.Val(), 7000);
  EXPECT_EQ(cfg->etcd_user_password.Val(), "s3cret");
  // The new log_level reaches the logger only after the loop, through SetLogLevelAll, so each
  // topic checked here must show 4.
  for (int t = 0; t < 23; ++t)
    EXPECT_EQ(Logger::logger_->GetLogLevel(static_cast<LogTopic>(t)), 4) << t;
}

TEST(DynamicSetConfigTest, ThresholdsFollowLogLevel) {
  auto cfg = Load({"--log_level=2"});
  LogCapture capture(kLogCtx);
  std::map<std::string, std::string> changes = {{"queue_threshold_ms", "12"}};
  cfg->DynamicSetConfig(changes);
  EXPECT_EQ(Logger::logger_->GetLogLevel(LogTopic::general), 2);
  EXPECT_EQ(cfg->queue_threshold_ms.Val(), 12UL);

  // The logger is moved away from the setting by hand; even an empty set of changes must bring it
  // back to log_level, here from 5 to 2.
  Logger::logger_->SetLogLevelAll(5);
  std::map<std::string, std::string> none;
  cfg->DynamicSetConfig(none);
  EXPECT_EQ(Logger::logger_->GetLogLevel(LogTopic::etcd), 2);
}

TEST(PrintConfigTest, EveryKeyInOrderWithThePasswordMasked) {
  auto cfg = Load({"--etcd_user_password=s3cret", "--etcd_user_name=root"});
  LogCapture capture(kLogInfo);
  cfg->PrintConfig();
  const std::vector<LogLine> lines = Parse(capture.Lines());
  // One line for the count plus one for each of the 60 settings.
  ASSERT_EQ(lines.size(), 61U);
  EXPECT_EQ(lines[0], (LogLine{"INFO", "PrintConfig", "The config item size is 60"}));
  EXPECT_EQ(lines[1], (LogLine{"INFO", "PrintConfig", "--cfg_file: "}));
  auto item = cfg->config_items.begin();
  for (size_t i = 1; i < lines.size(); ++i, ++item) {
    EXPECT_EQ(lines[i].message.substr(0, item->first.size() + 2), item->first + ": ");
  }
  const auto has = [&](std::string const& m) {
    return std::find(lines.begin(), lines.end(), LogLine{"INFO", "PrintConfig", m}) != lines.end();
  };
  EXPECT_TRUE(has("--etcd_user_password: ***"));
  EXPECT_TRUE(has("--etcd_user_name: root"));
  EXPECT_TRUE(has("s3_aws_buffer_size: 50M"));
  EXPECT_TRUE(has("--prefer_ipv6: false"));
  EXPECT_EQ(capture.Contents().find("s3cret"), std::string::npos);
}

TEST(PrintConfigTest, NothingBelowInfo) {
  auto cfg = Load({});
  LogCapture capture(kLogWarn);
  cfg->PrintConfig();
  EXPECT_TRUE(capture.Lines().empty());
}

TEST(ReplaceValueTest, Lines) {
  auto cfg = Load({});
  struct Case {
    std::string line, result;
    bool replaced;
  };
  // The text up to and including '=' is kept, then one blank and the new value follow:
  // 'log_level=3' gives 'log_level= 5', and a trailing '# default' goes with the old value.
  // 'log_levels=3' starts with the key, but the next non-blank character is 's' and not '=', so it
  // stays. A leading blank or '#' already fails the comparison at position 0.
  const std::vector<Case> cases = {
      {"log_level = 3  # default", "log_level = 5", true},
      {"log_level=3", "log_level= 5", true},
      {"log_level=", "log_level= 5", true},
      {"log_level = #note", "log_level = 5", true},
      {"log_level   =3 4", "log_level   = 5", true},
      {"log_levels=3", "log_levels=3", false},
      {"log_level", "log_level", false},
      {"log_level   ", "log_level   ", false},
      {" log_level=3", " log_level=3", false},
      {"#log_level=3", "#log_level=3", false},
      {"log_level:3", "log_level:3", false},
  };
  for (auto const& c : cases) {
    bool replaced = false;
    EXPECT_EQ(cfg->ReplaceValue(c.line, "log_level", "5", replaced), c.result) << c.line;
    EXPECT_EQ(replaced, c.replaced) << c.line;
  }
  // SaveChangeToFile passes one flag through all lines of a file. If a later line cleared it, a
  // value already replaced would be appended a second time.
  bool replaced = true;
  EXPECT_EQ(cfg->ReplaceValue("other=1", "log_level", "5", replaced), "other=1");
  EXPECT_TRUE(replaced);  // never cleared
}

class SaveTest : public ::testing::Test {
 protected:
  // The constructor loads leniently, so a path that does not exist still yields a Config to save
  // with.
  std::unique_ptr<Config> LoadWith(std::string const& path) { return Load({"--cfg_file=" + path}); }
  TempDir dir;
};

TEST_F(SaveTest, RewritesEveryMatchingLineOrAppends) {
  // The key appears twice and the last line has no line feed. Both entries are rewritten, and the
  // result ends with a line feed because each copied line gets one.
  const std::string path = dir.Write("c.conf", "# head\nlog_level = 3\nzone_id=1\nlog_level=4");
  auto cfg = LoadWith(path);
  cfg->SaveChangeToFile("log_level", "5");
  EXPECT_EQ(ReadFile(path), "# head\nlog_level = 5\nzone_id=1\nlog_level= 5\n");
  cfg->SaveChangeToFile("log_file", "/var/log/nimb client.log");
  EXPECT_EQ(
      ReadFile(path),
      "# head\nlog_level = 5\nzone_id=1\nlog_level= 5\nlog_file = /var/log/nimb client.log\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmpfile"));
}

TEST_F(SaveTest, KeepsThePermissionsOfTheFile) {
  // The save renames a new file over the old one, and that file is created with 0600. Without
  // copying the mode, 0640 and 0644 would be lost.
  for (mode_t mode : {0600, 0640, 0644}) {
    const std::string path = dir.Write("c.conf", "etcd_user_password=a\n");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    LoadWith(path)->SaveChangeToFile("etcd_user_password", "b");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(ReadFile(path), "etcd_user_password= b\n");
  }
}

TEST_F(SaveTest, SavedTextValuesReadBackUnchanged) {
  const std::string path =
      dir.Write("c.conf", "log_file = /old path # with words\nlocal_ip=1.2.3.4\n");
  auto cfg = LoadWith(path);
  EXPECT_EQ(cfg->log_file.Val(), "/old path # with words");
  // Each round overwrites the value saved before it, so leftovers of a longer old text would show
  // up. The result is read back both as raw key-value pairs and through a fresh Config.
  for (std::string value : {"/new", "/a b#c d", "x"}) {
    cfg->SaveChangeToFile("log_file", value);
    std::map<std::string, std::string> kv;
    ASSERT_TRUE(serde::FromFile(path.c_str(), kv));
    EXPECT_EQ(kv["log_file"], value);
    EXPECT_EQ(kv["local_ip"], "1.2.3.4");
    EXPECT_EQ(LoadWith(path)->log_file.Val(), value);
  }
}

TEST_F(SaveTest, LongLinesAreCopiedWhole) {
  // The long line is one that is only copied, and the changed key stands after it, so a cut or
  // split line would show in the comparison.
  const std::string long_value(3000, 'v');
  const std::string content = "cluster_addr=" + long_value + "\nlog_level=1\n";
  const std::string path = dir.Write("c.conf", content);
  LoadWith(path)->SaveChangeToFile("log_level", "2");
  EXPECT_EQ(ReadFile(path), "cluster_addr=" + long_value + "\nlog_level= 2\n");
}

TEST_F(SaveTest, OpenFailuresLeaveNoTemporaryFile) {
  const std::string missing = dir.Path("missing.conf");
  auto cfg = LoadWith(missing);
  try {
    cfg->SaveChangeToFile("log_level", "5");
    ADD_FAILURE() << "save into a missing file succeeded";
  } catch (InvalidConfigException const& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open map file: " + missing);
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(missing + ".tmpfile"));

  // No file named at all: nothing is created in the working directory.
  const std::string unrelated = std::filesystem::current_path() / ".tmpfile";
  // With an empty path the temporary name is just '.tmpfile'. Comparing before and after keeps a
  // file that was already there from failing the test.
  const bool had_unrelated = std::filesystem::exists(unrelated);
  try {
    Load({})->SaveChangeToFile("log_level", "5");
    ADD_FAILURE() << "save without a file succeeded";
  } catch (InvalidConfigException const& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open map file: ");
  }
  EXPECT_EQ(std::filesystem::exists(unrelated), had_unrelated);

  // A parent that is a regular file: neither file can be opened, even by root.
  const std::string blocker = dir.Write("blocker", "x");
  auto under_file = LoadWith(blocker + "/c.conf");
  EXPECT_THROW(under_file->SaveChangeToFile("log_level", "5"), InvalidConfigException);
  EXPECT_EQ(ReadFile(blocker), "x");
}

TEST_F(SaveTest, FailedWriteKeepsTheOldFileAndRemovesTheTemporaryFile) {
  const std::string content = "log_level = 3\nzone_id=1\n";
  const std::string path = dir.Write("c.conf", content);
  // The temporary file lands on a device that refuses every write (ENOSPC);
  // root cannot get round that.
  std::filesystem::create_symlink("/dev/full", path + ".tmpfile");
  // Opening the temporary path follows the link, so the save holds the device itself. It must not
  // pass the old file's mode on to it, which is why fchmod is limited to regular files.
  const auto device_perms = std::filesystem::status("/dev/full").permissions();
  auto cfg = LoadWith(path);
  try {
    cfg->SaveChangeToFile("log_level", "5");
    ADD_FAILURE() << "a failed save reported success";
  } catch (InvalidConfigException const& e) {
    // The error number is taken before the stream is closed and the link removed, so the message
    // names the failed write and not a later call.
    EXPECT_EQ(std::string(e.what()),
              "Failed to save map file: " + path + " (SysErr: No space left on device)");
  }
  EXPECT_EQ(ReadFile(path), content);
  // symlink_status looks at the link itself, as it is the link that the cleanup removes and not
  // the device behind it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path + ".tmpfile")));
  EXPECT_EQ(std::filesystem::status("/dev/full").permissions(), device_perms);  // device untouched
  // A strict load is not blocked afterwards.
  Args a({"--cfg_file=" + path});
  // Config always loads leniently, so the base class is used directly to ask for a strict load.
  AbstractConfig strict(a.argc(), a.argv());
  EXPECT_NO_THROW(strict.Init(a.argc(), a.argv(), true, true));
  EXPECT_EQ(strict.log_level.Val(), 3);
}

TEST_F(SaveTest, FailedRenameKeepsTheTargetAndRemovesTheTemporaryFile) {
  // A directory in place of the file: it opens but cannot be read, and the
  // rename onto it fails.
  const std::string path = dir.Path("c.conf");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  auto cfg = LoadWith(path);
  // Only the exception type is checked: the failure may surface while reading the directory or at
  // the rename, with different system errors.
  EXPECT_THROW(cfg->SaveChangeToFile("log_level", "5"), InvalidConfigException);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmpfile"));
}

TEST_F(SaveTest, LineBreaksInTheValueAreRefused) {
  const std::string content = "log_level=3\n";
  const std::string path = dir.Write("c.conf", content);
  auto cfg = LoadWith(path);
  // The first value would add a conn_auth_file entry of its own to the file. Both are refused
  // before any file is opened, so the content stays the same and no temporary file appears.
  for (std::string value : {"5\nconn_auth_file=/tmp/x", "5\r"}) {
    EXPECT_THROW(cfg->SaveChangeToFile("log_level", value), InvalidConfigException);
    EXPECT_EQ(ReadFile(path), content);
  }
  EXPECT_FALSE(std::filesystem::exists(path + ".tmpfile"));
}

}  // namespace
