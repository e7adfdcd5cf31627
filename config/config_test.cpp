/*
 * Loads whole Config objects from made-up command lines and configuration files and checks the
 * values that result. The tests cover defaults, the accepted spellings of an option, the
 * precedence of arguments over the file, and which texts end a load with an exception. Arguments
 * that match no setting are expected in kv_map. The search for the default file is tested under a
 * private, empty /etc, and that test is skipped where such a mount is not permitted.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "config/config_test_util.h"
#include "foundation/named_exception.h"

namespace {

using config_test::Args;
using config_test::TempDir;

// The argument texts live until the constructor has returned and are then freed, so a Config must
// not keep pointers into argv.
std::unique_ptr<Config> Load(std::vector<std::string> args) {
  Args a(std::move(args));
  return std::make_unique<Config>(a.argc(), a.argv());
}

// Runs `body` on a thread of its own in a private mount namespace whose /etc
// is an empty tmpfs, so that a test can lay out files under /etc without
// touching the host's; the namespace goes away with the thread. Returns ""
// when the body ran, else why it could not (no right to mount).
std::string WithEmptyEtc(std::function<void()> const& body) {
  std::string skip;
  std::thread thread([&] {
    // Reads errno straight after the failed call, before anything else can overwrite it.
    auto failed = [&](const char* what) {
      skip = std::string("no private /etc here (") + what + ": " + std::strerror(errno) + ")";
    };
    // Applies to the calling thread alone, which is why the work is done on a thread of its own.
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare");
    // A new namespace can still share mount events with the one it was copied from. Without this
    // step the tmpfs could spread to the host's /etc, so it must come before that mount.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return failed("mount --make-rprivate /");
    }
    if (::mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return failed("mount /etc");
    body();
  });
  // The thread writes skip and uses the caller's variables by reference, so it has to end before
  // skip is read or this function returns.
  thread.join();
  return skip;
}

TEST(ToolConfigTest, DefaultsWithoutArguments) {
  auto cfg = Load({});
  // An exact count, so adding or removing a setting means changing this number too.
  EXPECT_EQ(cfg->config_items.size(), 60U);
  EXPECT_FALSE(cfg->enable_log.Val());
  // The map points at the member itself, not at a copy, so a change made through the map is seen
  // by code that reads the member.
  EXPECT_EQ(cfg->config_items.at("--enable_log"), &cfg->enable_log);
  EXPECT_EQ(cfg->conn_subnet_filter_file.Val(), "");
  EXPECT_EQ(cfg->conn_subnet_filter_file.Default(), "");
  EXPECT_EQ(cfg->config_items.at("--conn_subnet_filter_file"), &cfg->conn_subnet_filter_file);
  EXPECT_EQ(cfg->conn_auth_hash, 0UL);
  EXPECT_TRUE(cfg->kv_map.empty());
  EXPECT_EQ(cfg->log_level.Val(), 3);
}

TEST(ToolConfigTest, EnableLogForms) {
  // The option without a value counts as true. Without the leading dashes the text is no setting
  // on the command line: the value keeps its default and the text goes to kv_map.
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"--enable_log=true"}, true},
      {{"--enable_log"}, true},
      {{"--enable_log=false"}, false},
      {{"enable_log=true"}, false},
  };
  for (auto const& [args, expected] : cases) {
    EXPECT_EQ(Load(args)->enable_log.Val(), expected) << args[0];
  }
  EXPECT_EQ(Load({"enable_log=true"})->kv_map.count("enable_log"), 1U);
}

TEST(ToolConfigTest, CommandOptionsAreLeftOver) {
  auto cfg = Load({"--checkalive", "--type=mds", "--ip=10.0.0.1", "--port=7001",
                   "--conn_subnet_filter_file=/etc/nimb/net"});
  const std::map<std::string, std::string> expected = {
      {"--checkalive", ""}, {"--type", "mds"}, {"--ip", "10.0.0.1"}, {"--port", "7001"}};
  // Compares the whole map, which also proves that the recognised conn_subnet_filter_file is not
  // left over. Keys keep their dashes, and an option without a value maps to an empty text.
  EXPECT_EQ(cfg->kv_map, expected);
  EXPECT_EQ(cfg->conn_subnet_filter_file.Val(), "/etc/nimb/net");
}

TEST(ToolConfigTest, FileAndArguments) {
  TempDir dir;
  const std::string file = dir.Write("nimb-client.conf", "log_level=4\nenable_log=true\n");
  auto from_file = Load({"--cfg_file=" + file});
  EXPECT_EQ(from_file->log_level.Val(), 4);
  EXPECT_TRUE(from_file->enable_log.Val());
  // The argument replaces log_level only; enable_log still comes from the file.
  auto overridden = Load({"--cfg_file=" + file, "--log_level=2"});
  EXPECT_EQ(overridden->log_level.Val(), 2);
  EXPECT_TRUE(overridden->enable_log.Val());
  // Loading is lenient: a leftover temporary file changes nothing.
  dir.Write("nimb-client.conf.tmpfile", "");
  EXPECT_EQ(Load({"--cfg_file=" + file})->log_level.Val(), 4);
}

// The decode budget takes any size of at least 1 MiB, also one above what a
// frame can build; any other text, from the command line or the file, ends
// the load with a configuration error naming the key, although loading is
// lenient otherwise.
TEST(ToolConfigTest, DecodeBudgetIsASizeInItsRange) {
  // Equal sizes are written in several ways, such as 1M, 1024K and 1048576. 15E is the largest
  // whole number of E units that fits, since 16E would be 2 to the power 64.
  const std::pair<const char*, unsigned long> accepted[] = {
      {"256M", 256UL << 20},   {"256m", 256UL << 20}, {"1M", 1UL << 20},
      {"1048576", 1UL << 20},  {"1024K", 1UL << 20},  {"4G", 4UL << 30},
      {"4096M", 4UL << 30},    {"1g", 1UL << 30},     {"1048576b", 1UL << 20},
      {"4097M", 4097UL << 20}, {"5G", 5UL << 30},     {"6G", 6UL << 30},
      {"1T", 1UL << 40},       {"1E", 1UL << 60},     {"15E", 15UL << 60},
  };
  for (auto const& [text, bytes] : accepted) {
    EXPECT_EQ(Load({std::string("--conn_max_decode_mem=") + text})->conn_max_decode_mem.Val(),
              bytes)
        << text;
  }
  EXPECT_EQ(Load({})->conn_max_decode_mem.Val(), 256UL << 20);

  // 1023K is 1047552 and 1048575 is one byte short, both under the minimum of 1048576. Others
  // break the form: a sign, a fraction, a second unit letter, a leading zero or no text at all.
  // 16E and the long number do not fit in 64 bits.
  const char* const refused[] = {
      "abc",
      "16E",
      "-1M",
      "-1",
      "0",
      "1",
      "1023K",
      "1048575",
      "",
      "1.5M",
      "50MB",
      "0256M",
      "99999999999999999999999",
  };
  TempDir dir;
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    const std::string file = dir.Write("c.conf", std::string("conn_max_decode_mem=") + text + "\n");
    // Each text is tried as an argument and again through the file, and both ways must end in the
    // same message.
    for (auto const& args : {std::vector<std::string>{std::string("--conn_max_decode_mem=") + text},
                             std::vector<std::string>{"--cfg_file=" + file}}) {
      try {
        Load(args);
        // Reached only when the load did not throw. The failure is not fatal, so the remaining
        // texts are still tried.
        ADD_FAILURE() << "accepted " << args[0];
      } catch (InvalidConfigException const& e) {
        EXPECT_EQ(std::string(e.what()),
                  "The value of cfg argument 'conn_max_decode_mem' is invalid");
      }
    }
  }
  // The other settings stay lenient.
  EXPECT_EQ(Load({"s3_aws_buffer_size=abc"})->s3_aws_buffer_size.Val(), 50UL << 20);
}

TEST(ToolConfigTest, AuthFileGivesTheHash) {
  TempDir dir;
  const std::string auth = dir.Write("auth", "abcd");
  // The same content gives the same hash whether the path comes from the command line or from a
  // configuration file.
  EXPECT_EQ(Load({"--conn_auth_file=" + auth})->conn_auth_hash, 0x516b8b4403a3477cUL);
  const std::string conf = dir.Write("c.conf", "conn_auth_file=" + auth + "\n");
  EXPECT_EQ(Load({"--cfg_file=" + conf})->conn_auth_hash, 0x516b8b4403a3477cUL);

  const std::string missing = dir.Path("missing");
  try {
    Load({"--conn_auth_file=" + missing});
    ADD_FAILURE() << "missing auth file accepted";
  } catch (InvalidConfigException const& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to open " + missing + " (SysErr: No such file or directory)");
  }
  // Two bytes are fewer than the four an authentication file needs, so the whole load fails.
  EXPECT_THROW(Load({"--conn_auth_file=" + dir.Write("short", "ab")}), InvalidConfigException);
}

TEST(ToolConfigTest, DefaultCfgFilenameOnlyForARegularFile) {
  auto cfg = Load({});
  namespace fs = std::filesystem;
  struct Row {
    const char* name;
    std::function<void()> lay_out;  // under an empty /etc
    std::string expected;
  };
  // Only the last layout has a regular file at the expected path. The directory of the same name
  // shows that mere existence is not enough.
  const Row rows[] = {
      {"no /etc/nimb", [] {}, ""},
      {"no file in /etc/nimb", [] { fs::create_directory("/etc/nimb"); }, ""},
      {"a directory",
       [] {
         fs::create_directory("/etc/nimb");
         fs::create_directory("/etc/nimb/nimb-client.conf");
       },
       ""},
      {"a regular file",
       [] {
         fs::create_directory("/etc/nimb");
         std::ofstream("/etc/nimb/nimb-client.conf") << "log_level=4\n";
       },
       "/etc/nimb/nimb-client.conf"},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a new namespace and a new tmpfs, so no layout builds on the one before it.
    const std::string skip = WithEmptyEtc([&] {
      r.lay_out();
      EXPECT_EQ(cfg->CreateDefaultCfgFilename(), r.expected);
    });
    // Skipping returns from the test, so the remaining rows are not tried either.
    if (!skip.empty()) GTEST_SKIP() << skip;
  }
  EXPECT_EQ(std::string(Config::kDefaultCfgFile), "/etc/nimb/nimb-client.conf");
}

}  // namespace
