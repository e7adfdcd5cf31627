/*
 * Checks how a configuration loads: the registered rows against a hand-kept table, the layering of
 * defaults, file and arguments, the pairs left in kv_map, the strict refusals and the reading of
 * line lists. Loaded builds the arguments and runs Init, lenient and with dashes unless told
 * otherwise, so a test can go straight to comparing settings. StrictError runs a strict load and
 * hands back the exception text. Files go into a TempDir local to the test.
 */
#include "config/abstract_config.h"

#include <gtest/gtest.h>

#include <set>

#include "config/config_test_util.h"
#include "foundation/named_exception.h"

namespace {

using config_test::Args;
using config_test::TempDir;

// One row of the common catalogue: key, whether it is registered bare,
// whether it may change at run time, and its default text.
struct CatalogueRow {
  const char* key;
  bool bare;
  bool dynamic;
  // Compared as text with both Default() and StrVal(), so a size keeps its written form: 50M, not
  // 52428800.
  const char* def;
};

// Must match the rows of LoadDefaults: the test compares the two sizes and looks up every key, so
// a setting added there needs a row here. The order of the rows is free.
const std::vector<CatalogueRow> kCatalogue = {
    {"cfg_file", false, false, ""},
    {"log_level", false, true, "3"},
    {"log_file", false, false, ""},
    {"conn_mgr_port", false, false, "7000"},
    {"conn_mgr_port_udp", false, false, "7000"},
    {"conn_mds_port", false, false, "7001"},
    {"conn_mds_port_udp", false, false, "7001"},
    {"conn_oss_port", false, false, "7002"},
    {"conn_oss_port_udp", false, false, "7002"},
    {"conn_agent_port_udp", false, false, "7003"},
    {"conn_client_port_udp_base", false, false, "7004"},
    {"conn_user_port_udp_base", false, false, "7100"},
    {"conn_user_port_udp_shift", false, false, "60"},
    {"nr_conn_socks_pernode", false, true, "6"},
    {"conn_fallback_secs", false, true, "900"},
    {"rdma_buf_size", false, false, "16384"},
    {"rdma_buf_num", false, false, "80"},
    {"tcp_buf_size", false, false, "4194304"},
    {"rdma_tos", false, false, "0"},
    {"conn_max_decode_mem", false, false, "256M"},
    {"conn_subnet_filter_file", false, false, "/etc/nimb/net"},
    {"conn_ip_whitelist_file", false, false, ""},
    {"conn_ip_whitelist", false, false, ""},
    {"conn_auth_file", false, false, ""},
    {"conn_rdma_excluded_ips", false, false, ""},
    {"cluster_addr", false, false, ""},
    {"zone_id", false, false, "0"},
    {"interval_update_osd_states", false, true, "0"},
    {"local_ip", false, false, ""},
    {"timeout_osd_pending", false, false, "15"},
    {"local_node_id", false, false, "0"},
    {"timeout_loop_sleep", false, true, "3"},
    {"timeout_sock_send", false, true, "0"},
    {"timeout_sock_recv", false, true, "0"},
    {"timeout_sock_conn_ms", false, true, "5000"},
    {"timeout_recv_polling_ms", false, true, "5000"},
    {"tcp_keep_idle_secs", false, true, "3"},
    {"tcp_keep_interval_secs", false, true, "1"},
    {"tcp_keep_count", false, true, "3"},
    {"prefer_ipv6", false, false, "false"},
    {"s3_aws_buffer_size", true, false, "50M"},
    {"s3_aws_file_executor_nr", true, false, "12"},
    {"s3_aws_part_put_executor_nr", true, false, "12"},
    {"s3_aws_part_get_executor_nr", true, false, "12"},
    {"s3_aws_sfile_size", true, false, "5G"},
    {"s3_aws_sfile_buffer_size", true, false, "5M"},
    {"s3_aws_sfile_put_executor_nr", true, false, "32"},
    {"s3_aws_sfile_get_executor_nr", true, false, "32"},
    {"s3_aws_client_max_connections", true, false, "128"},
    {"s3_aws_client_request_timeout_ms", false, true, "300000"},
    {"enable_multi_channel", false, false, "false"},
    {"queue_threshold_ms", true, true, "500"},
    {"calc_threshold_ms", true, true, "1500"},
    {"etcd_user_name", false, false, ""},
    {"etcd_user_password", false, false, ""},
    {"resync_oplog_delay_ignore_readonly_io", true, true, "true"},
    {"rlimit_nofile", true, false, "50000000"},
    {"cidr_priority_file", true, false, "/etc/nimb/net_plane.yaml"},
    {"yaml_cfg_file", true, false, ""},
};

// Loads a configuration the way the tool does unless told otherwise.
struct Loaded {
  explicit Loaded(std::vector<std::string> args, bool strict = false, bool dash = true)
      : a(std::move(args)), cfg(a.argc(), a.argv()) {
    cfg.Init(a.argc(), a.argv(), strict, dash);
  }
  // Declared before `cfg`, because members are built in this order and `cfg` is constructed from
  // its argc and argv.
  Args a;
  AbstractConfig cfg;
};

TEST(CatalogueTest, DefaultsKindsAndRegistrationTexts) {
  for (bool dash : {true, false}) {
    SCOPED_TRACE(dash ? "dash" : "no dash");
    Loaded l({}, false, dash);
    ASSERT_EQ(l.cfg.config_items.size(), kCatalogue.size());
    std::set<std::string> keys;
    for (auto const& row : kCatalogue) {
      SCOPED_TRACE(row.key);
      // With dashes, log_level is looked up as --log_level while queue_threshold_ms stays plain;
      // without dashes every row is looked up by its plain key.
      const std::string text = (dash && !row.bare) ? std::string("--") + row.key : row.key;
      const auto it = l.cfg.config_items.find(text);
      ASSERT_NE(it, l.cfg.config_items.end());
      EXPECT_EQ(it->second->Key(), row.key);
      EXPECT_EQ(it->second->Default(), row.def);
      EXPECT_EQ(it->second->StrVal(), row.def);
      EXPECT_EQ(it->second->IsDynamic(), row.dynamic);
      EXPECT_FALSE(it->second->IsChanging());
      // Together with the equal sizes, distinct keys prove that the map holds nothing beyond the
      // table. A row listed twice could otherwise hide a missing setting.
      EXPECT_TRUE(keys.insert(row.key).second) << "two settings share the key";
      // The opposite spelling must not be registered as well. Without dashes a prefixed row's
      // opposite would be the very text just found, so the check makes sense only here.
      if (dash) {
        const std::string other = row.bare ? std::string("--") + row.key : row.key;
        EXPECT_EQ(l.cfg.config_items.count(other), 0U);
      }
    }
  }
}

// Checks the converted values and the wiring. Comparing addresses catches a row that pairs a key
// with the wrong member, which defaults alone can miss: conn_mgr_port and conn_mgr_port_udp both
// start at 7000.
TEST(CatalogueTest, TypedDefaultsAndMembers) {
  Loaded l({});
  AbstractConfig& c = l.cfg;
  EXPECT_EQ(c.s3_aws_buffer_size.Val(), 50UL << 20);
  EXPECT_EQ(c.s3_aws_sfile_size.Val(), 5UL << 30);
  EXPECT_EQ(c.s3_aws_sfile_buffer_size.Val(), 5UL << 20);
  EXPECT_EQ(c.rlimit_nofile.Val(), 50000000UL);
  EXPECT_EQ(c.timeout_sock_conn_ms.Val(), 5000U);
  EXPECT_TRUE(c.resync_oplog_delay_ignore_readonly_io.Val());
  EXPECT_EQ(c.log_level.Val(), 3);
  // Init itself reads neither an authentication file nor the net-plane file, although
  // cidr_priority_file has a default path, so both results are still in their initial state.
  EXPECT_EQ(c.conn_auth_hash, 0UL);
  EXPECT_TRUE(c.cidr_info.empty());
  EXPECT_TRUE(c.kv_map.empty());
  // Each registration points at the member named after its key.
  EXPECT_EQ(c.config_items.at("--log_level"), &c.log_level);
  EXPECT_EQ(c.config_items.at("--local_node_id"), &c.local_node_id);
  EXPECT_EQ(c.config_items.at("yaml_cfg_file"), &c.yaml_cfg_file);
  EXPECT_EQ(c.config_items.at("--cfg_file"), &c.cfg_file);
}

TEST(CatalogueTest, LoadDefaultsAgainResets) {
  Loaded l({"--log_level=5", "s3_aws_buffer_size=100M", "--local_ip=10.1.1.1"});
  EXPECT_EQ(l.cfg.log_level.Val(), 5);
  EXPECT_EQ(l.cfg.s3_aws_buffer_size.Val(), 100UL << 20);
  // The same dash value as in the first load. Passing false would register the prefixed rows again
  // under plain keys, and the size check below would fail.
  l.cfg.LoadDefaults(true);
  EXPECT_EQ(l.cfg.log_level.Val(), 3);
  EXPECT_EQ(l.cfg.s3_aws_buffer_size.Val(), 50UL << 20);
  EXPECT_EQ(l.cfg.local_ip.Val(), "");
  EXPECT_EQ(l.cfg.config_items.size(), kCatalogue.size());
}

TEST(LoadingTest, ArgumentsBeatTheFile) {
  TempDir dir;
  // The blanks around '=' are trimmed but the one inside the value stays, and the commented line
  // must not turn the level into 1.
  const std::string file =
      dir.Write("c.conf", "log_level=2\nlog_file = /var/log/a b\n# log_level=1\n");
  struct Case {
    std::vector<std::string> args;
    int level;
    std::string log_file;
  };
  // The first two rows differ only in argument order: the file says 2, yet 5 wins both times
  // because the arguments are applied again after the file. The last two rows name no file and
  // show the default 3 and a plain override.
  const std::vector<Case> cases = {
      {{"--log_level=5", "--cfg_file=" + file}, 5, "/var/log/a b"},
      {{"--cfg_file=" + file, "--log_level=5"}, 5, "/var/log/a b"},
      {{"--cfg_file=" + file}, 2, "/var/log/a b"},
      {{"--cfg_file=" + file, "--log_file=/x"}, 2, "/x"},
      {{}, 3, ""},
      {{"--log_level=5"}, 5, ""},
  };
  for (auto const& c : cases) {
    Loaded l(c.args);
    EXPECT_EQ(l.cfg.log_level.Val(), c.level) << c.args.size();
    EXPECT_EQ(l.cfg.log_file.Val(), c.log_file);
    EXPECT_TRUE(l.cfg.kv_map.empty());
  }
}

TEST(LoadingTest, UnregisteredPairsStayInKvMap) {
  TempDir dir;
  const std::string file = dir.Write("c.conf",
                                     "--log_level=2\n"
                                     "s3_aws_buffer_size=200M\n"
                                     "nope = 1\n"
                                     "enable_rdma = yes\n");
  // Under dashes a plain log_level names no setting, and neither does a dashed s3_aws_buffer_size,
  // so both stay in kv_map. The --cfg_file and s3_aws_sfile_size pairs match, are applied and
  // disappear from it.
  Loaded l({"--cfg_file=" + file, "log_level=5", "--checkalive", "--ip=10.0.0.1",
            "--s3_aws_buffer_size=100M", "s3_aws_sfile_size=1G", "--ip=10.0.0.2"});
  const std::map<std::string, std::string> expected = {
      {"----log_level", "2"},
      {"--s3_aws_buffer_size", "100M"},  // the argument replaces the file's pair
      {"--nope", "1"},
      {"--enable_rdma", "yes"},
      {"log_level", "5"},
      {"--checkalive", ""},
      {"--ip", "10.0.0.2"},  // the later argument wins
  };
  EXPECT_EQ(l.cfg.kv_map, expected);
  // Still the default: the file's pair ended up under ----log_level and the argument's under
  // log_level, so neither reached --log_level.
  EXPECT_EQ(l.cfg.log_level.Val(), 3);
  EXPECT_EQ(l.cfg.s3_aws_buffer_size.Val(), 50UL << 20);
  EXPECT_EQ(l.cfg.s3_aws_sfile_size.Val(), 1UL << 30);  // bare argument reaches the bare key
}

TEST(LoadingTest, ArgumentsAreNotTrimmedButNumbersSkipBlanks) {
  // The text after '=' is passed on with its leading blank. Reading a number skips that blank,
  // whereas a string setting keeps it.
  Loaded l({"--log_level= 5", "--log_file= /tmp/x", "--prefer_ipv6", "--rdma_tos=1=2"});
  EXPECT_EQ(l.cfg.log_level.Val(), 5);
  EXPECT_EQ(l.cfg.log_file.Val(), " /tmp/x");
  // An argument without '=' still reaches its key, and this boolean setting then reads as true.
  EXPECT_TRUE(l.cfg.prefer_ipv6.Val());
  EXPECT_EQ(l.cfg.rdma_tos.Val(), 1U);
}

TEST(LoadingTest, WithoutDashFileAndArgumentsUseBareKeys) {
  TempDir dir;
  const std::string file = dir.Write("c.conf", "log_level=2\nconn_mgr_port=7010\n");
  Loaded l({"cfg_file=" + file, "conn_mgr_port=7020", "--log_level=4"}, false, false);
  // The dashed argument names an unregistered key here, so it cannot override the file's 2 and is
  // kept in kv_map. The plain conn_mgr_port argument does match and beats the file's 7010.
  EXPECT_EQ(l.cfg.log_level.Val(), 2);
  EXPECT_EQ(l.cfg.conn_mgr_port.Val(), 7020);
  EXPECT_EQ(l.cfg.kv_map, (std::map<std::string, std::string>{{"--log_level", "4"}}));
}

TEST(LoadingTest, OnlyOneFileIsRead) {
  TempDir dir;
  const std::string second = dir.Write("second.conf", "log_level=1\n");
  const std::string first = dir.Write("first.conf", "cfg_file=" + second + "\nlog_level=2\n");
  Loaded l({"--cfg_file=" + first});
  EXPECT_EQ(l.cfg.cfg_file.Val(), first);  // the argument is applied again last
  EXPECT_EQ(l.cfg.log_level.Val(), 2);     // and the second file is never read
}

TEST(LoadingTest, NoOrMissingFileIsNotAnError) {
  TempDir dir;
  // The first argument leaves the path empty, so Init skips the file step. The second names a path
  // that does not exist, which adds no pairs and does not throw even though the load is strict.
  for (std::string arg : {std::string("--cfg_file="), "--cfg_file=" + dir.Path("missing.conf")}) {
    Loaded l({arg, "--log_level=4"}, true);
    EXPECT_EQ(l.cfg.log_level.Val(), 4);
  }
}

TEST(LoadingTest, SettingsKeepTheFirstPassWhenTheFileIsSilent) {
  TempDir dir;
  const std::string file = dir.Write("c.conf", "conn_mgr_port=7010\n");
  // Defaults are not loaded again between the two passes and the arguments take part in both, so
  // zone_id holds 4 while the file moves conn_mgr_port from 7000 to 7010.
  Loaded l({"--cfg_file=" + file, "--zone_id=4"});
  EXPECT_EQ(l.cfg.zone_id.Val(), 4U);
  EXPECT_EQ(l.cfg.conn_mgr_port.Val(), 7010);
}

TEST(LoadingTest, RefusedSizeValueIsDroppedWhenLenient) {
  TempDir dir;
  const std::string file = dir.Write("c.conf", "s3_aws_sfile_buffer_size=2G\n");
  Loaded l({"s3_aws_buffer_size=1K", "--cfg_file=" + file}, false, true);
  // The converter refuses 1K, so the setting keeps its default of 50M. The key itself is
  // registered, which is why ApplyKVMap erases the pair although its value was not taken.
  EXPECT_EQ(l.cfg.s3_aws_buffer_size.Val(), 50UL << 20);
  EXPECT_EQ(l.cfg.kv_map.count("s3_aws_buffer_size"), 0U);
}

// Runs a strict load and returns the message it throws, or "" when it loads.
std::string StrictError(std::vector<std::string> args) {
  Args a(std::move(args));
  AbstractConfig cfg(a.argc(), a.argv());
  // Only InvalidConfigException is turned into text; an unrelated exception type escapes and fails
  // the calling test.
  try {
    cfg.Init(a.argc(), a.argv(), true, true);
  } catch (InvalidConfigException const& e) {
    return e.what();
  }
  return "";
}

TEST(LoadingTest, StrictErrors) {
  TempDir dir;
  const std::string file = dir.Write("c.conf", "log_level=2\n");
  const std::string with_tmp = dir.Write("t.conf", "log_level=2\n");
  // Only the existence of this file matters, so it has no content. Its name must be the
  // configuration path plus ".tmpfile", as Init builds it.
  dir.Write("t.conf.tmpfile", "");
  const std::string bad_file = dir.Write("b.conf", "nope=1\n");
  // A bare key in the file gains the prefix and so is not registered.
  const std::string bare_in_file = dir.Write("v.conf", "s3_aws_sfile_buffer_size=2M\n");
  // Each row pairs the arguments with the exact message expected, and an empty message means that
  // the load succeeds. An empty argument still produces a pair, whose key is empty and so matches
  // no setting.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--checkalive"}, "The config argument '--checkalive' is invalid"},
      {{""}, "The config argument '' is invalid"},
      {{"log_level=5"}, "The config argument 'log_level' is invalid"},
      {{"s3_aws_buffer_size=6G"}, "The value of cfg argument 's3_aws_buffer_size' is invalid"},
      {{"--cfg_file=" + with_tmp}, "Temp config file '" + with_tmp + ".tmpfile' exists!"},
      {{"--cfg_file=" + bad_file}, "The config argument '--nope' is invalid"},
      {{"--cfg_file=" + bare_in_file},
       "The config argument '--s3_aws_sfile_buffer_size' is invalid"},
      {{"s3_aws_sfile_buffer_size=2G"},
       "The value of cfg argument 's3_aws_sfile_buffer_size' is invalid"},
      {{"--cfg_file=" + file, "--log_level=1"}, ""},
  };
  for (auto const& [args, message] : cases) {
    EXPECT_EQ(StrictError(args), message) << (args.empty() ? "" : args[0]);
  }
  // Lenient loading does not look at the temporary file.
  Loaded lenient({"--cfg_file=" + with_tmp});
  EXPECT_EQ(lenient.cfg.log_level.Val(), 2);
}

// Pairs are applied in key order: --log_level is set to 4 and erased, then --nope throws. That
// pair and --zone_id are the two left in kv_map, and zone_id keeps its default 0.
TEST(LoadingTest, StrictRefusalKeepsTheRestUnapplied) {
  Args a({"--log_level=4", "--nope=1", "--zone_id=3"});
  AbstractConfig cfg(a.argc(), a.argv());
  EXPECT_THROW(cfg.Init(a.argc(), a.argv(), true, true), InvalidConfigException);
  EXPECT_EQ(cfg.log_level.Val(), 4);
  EXPECT_EQ(cfg.zone_id.Val(), 0U);
  EXPECT_EQ(cfg.kv_map.size(), 2U);
}

TEST(LoadFileToStringsTest, TrimsSkipsAndAppends) {
  TempDir dir;
  // Covers a comment after leading blanks, an empty line, a carriage return before the newline, a
  // leading tab and a last line without a newline.
  const std::string file = dir.Write("net", "  # comment\n\n 10.0.0.0/8 \r\n#x\n\t192.168.0.0/16");
  // Starts with one entry to show that the reader appends to the list instead of replacing its
  // content.
  std::list<std::string> lines = {"first"};
  ICommonConfig::LoadFileToStrings(file.c_str(), lines);
  EXPECT_EQ(lines, (std::list<std::string>{"first", "10.0.0.0/8", "192.168.0.0/16"}));

  std::list<std::string> none;
  ICommonConfig::LoadFileToStrings(dir.Write("empty", "").c_str(), none);
  EXPECT_TRUE(none.empty());

  // Unlike a missing cfg_file, a missing line list is an error even though no strict flag is
  // involved, and the caller's list must stay as it was.
  const std::string missing = dir.Path("missing");
  try {
    ICommonConfig::LoadFileToStrings(missing.c_str(), none);
    ADD_FAILURE() << "missing file read";
  } catch (InvalidConfigException const& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file: " + missing);
  }
  EXPECT_TRUE(none.empty());
}

}  // namespace
