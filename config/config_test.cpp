#include "config/config.h"

#include <gtest/gtest.h>

#include "config/config_test_util.h"
#include "foundation/named_exception.h"

namespace {

using config_test::Args;
using config_test::TempDir;

std::unique_ptr<Config> Load(std::vector<std::string> args) {
  Args a(std::move(args));
  return std::make_unique<Config>(a.argc(), a.argv());
}

TEST(ToolConfigTest, DefaultsWithoutArguments) {
  auto cfg = Load({});
  EXPECT_EQ(cfg->config_items.size(), 60U);
  EXPECT_FALSE(cfg->enable_log.Val());
  EXPECT_EQ(cfg->config_items.at("--enable_log"), &cfg->enable_log);
  EXPECT_EQ(cfg->conn_subnet_filter_file.Val(), "");
  EXPECT_EQ(cfg->conn_subnet_filter_file.Default(), "");
  EXPECT_EQ(cfg->config_items.at("--conn_subnet_filter_file"), &cfg->conn_subnet_filter_file);
  EXPECT_EQ(cfg->conn_auth_hash, 0UL);
  EXPECT_TRUE(cfg->kv_map.empty());
  EXPECT_EQ(cfg->log_level.Val(), 3);
}

TEST(ToolConfigTest, EnableLogForms) {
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
  EXPECT_EQ(cfg->kv_map, expected);
  EXPECT_EQ(cfg->conn_subnet_filter_file.Val(), "/etc/nimb/net");
}

TEST(ToolConfigTest, FileAndArguments) {
  TempDir dir;
  const std::string file = dir.Write("nimb-client.conf", "log_level=4\nenable_log=true\n");
  auto from_file = Load({"--cfg_file=" + file});
  EXPECT_EQ(from_file->log_level.Val(), 4);
  EXPECT_TRUE(from_file->enable_log.Val());
  auto overridden = Load({"--cfg_file=" + file, "--log_level=2"});
  EXPECT_EQ(overridden->log_level.Val(), 2);
  EXPECT_TRUE(overridden->enable_log.Val());
  // Loading is lenient: a leftover temporary file changes nothing.
  dir.Write("nimb-client.conf.tmpfile", "");
  EXPECT_EQ(Load({"--cfg_file=" + file})->log_level.Val(), 4);
}

TEST(ToolConfigTest, AuthFileGivesTheHash) {
  TempDir dir;
  const std::string auth = dir.Write("auth", "abcd");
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
  EXPECT_THROW(Load({"--conn_auth_file=" + dir.Write("short", "ab")}), InvalidConfigException);
}

}  // namespace
