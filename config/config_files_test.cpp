/*
 * Checks how AbstractConfig reads the files that settings name, by calling its Init methods
 * directly on real files in a temporary directory. Error cases go through a helper that turns the
 * configuration exception into its message, so that tests can compare exact texts. Beside the
 * results, the tests pin down what an output argument holds after a failure. The permission test
 * forks, because changed user ids must not leak into the test process.
 */
#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config/abstract_config.h"
#include "config/config_test_util.h"
#include "foundation/named_exception.h"

namespace {

using config_test::TempDir;

// An empty result means that nothing was thrown. An exception of another type is not caught here
// and fails the running test.
std::string ErrorOf(std::function<void()> const& f) {
  try {
    f();
  } catch (InvalidConfigException const& e) {
    return e.what();
  }
  return "";
}

std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

// Gives the same bytes at the same index whatever n is, so Pattern(1024) is exactly the start of
// Pattern(2000). The hash cases rely on this to show that bytes after the first 1024 have no
// effect.
std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>((i * i) % 251);
  return s;
}

// The framework builds a new fixture for each test, so neither files nor configuration state carry
// over from one test to the next.
class ConfigFilesTest : public ::testing::Test {
 protected:
  TempDir dir;
  AbstractConfig cfg{0, nullptr};
};

// The expected values were computed independently from the published
// SuperFastHash algorithm: upper half = hash of the first n/2 bytes, lower
// half = hash of the rest, over at most the first 1024 bytes.
TEST_F(ConfigFilesTest, AuthHashOfFilesOfSeveralLengths) {
  struct Case {
    std::string name;
    std::string content;
    unsigned long hash;
  };
  const std::vector<Case> cases = {
      {"four", "abcd", 0x516b8b4403a3477cUL},
      // 2 + 3 bytes; the last byte is above 0x7f and counts as negative.
      {"five", Bytes({0x10, 0x20, 0x30, 0x40, 0xF0}), 0x019f39a72fbfca33UL},
      {"text", "key material\n", 0x467c08b0f6347274UL},
      {"long", Pattern(2000), 0x3560882f24a414e9UL},
      {"exact", Pattern(1024), 0x3560882f24a414e9UL},
  };
  for (auto const& c : cases) {
    // Starts from a value that no case expects, so a call that leaves the output alone is noticed.
    unsigned long hash = 1;
    cfg.InitConnAuthHash(dir.Write(c.name, c.content), &hash);
    EXPECT_EQ(hash, c.hash) << c.name;
  }
  // The name of the file plays no part.
  unsigned long again = 0;
  cfg.InitConnAuthHash(dir.Write("other-name", "abcd"), &again);
  EXPECT_EQ(again, 0x516b8b4403a3477cUL);
}

TEST_F(ConfigFilesTest, AuthHashErrors) {
  // A nonzero start shows that an empty path really stores 0 instead of leaving the variable as it
  // was.
  unsigned long hash = 7;
  cfg.InitConnAuthHash("", &hash);
  EXPECT_EQ(hash, 0UL);

  // Three bytes is one short of the minimum of four, so this file gets the same message as one
  // with no bytes.
  const std::string short_file = dir.Write("three", "abc");
  const std::string empty_file = dir.Write("empty", "");
  const std::string missing = dir.Path("missing");
  // A directory can be opened read-only and fails only at the read, which is why its case expects
  // the "Unable to read" message.
  const std::string directory = dir.Path("adir");
  ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {short_file, "Auth file is empty: " + short_file},
      {empty_file, "Auth file is empty: " + empty_file},
      {missing, "Unable to open " + missing + " (SysErr: No such file or directory)"},
      {directory, "Unable to read " + directory + " (SysErr: Is a directory)"},
  };
  for (auto const& [path, message] : cases) {
    hash = 7;
    EXPECT_EQ(ErrorOf([&] { cfg.InitConnAuthHash(path, &hash); }), message);
    // The hash is stored as the last step of InitConnAuthHash, so a call that throws leaves the
    // caller's value in place.
    EXPECT_EQ(hash, 7UL);
  }
}

// Runs InitConnAuthHash in a child process whose real, effective and
// file-system user ids are set first; returns 0 when the hash was computed,
// 1 when it was refused with "Permission denied", 2 otherwise.
int HashAs(std::string const& path, uid_t ruid, uid_t euid, uid_t fsuid) {
  const pid_t pid = fork();
  if (pid == 0) {
    int code = 2;
    // The saved id stays 0. This call also moves the file-system id to the new effective id, so
    // setfsuid has to come after it.
    if (setresuid(ruid, euid, 0) == 0) {
      setfsuid(fsuid);
      try {
        AbstractConfig cfg(0, nullptr);
        unsigned long hash = 0;
        cfg.InitConnAuthHash(path, &hash);
        code = hash == 0x516b8b4403a3477cUL ? 0 : 2;
      } catch (InvalidConfigException const& e) {
        code =
            std::string(e.what()).find("(SysErr: Permission denied)") != std::string::npos ? 1 : 2;
      }
    }
    // Leaves without unwinding or exit handlers. Otherwise the child would go on as a second test
    // run and remove the temporary directory that the parent still uses.
    _exit(code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which matches none of the expected codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(ConfigFilesTest, PermissionRetryOnlyWithoutRaisedIds) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to switch user ids";
  const std::string path = dir.Write("auth", "abcd");
  // Only the owner, root, may read the file, so a file-system id of 65534 is refused at the first
  // open.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // mkdtemp creates the directory with mode 0700. Opening it to others lets the refusal come from
  // the file's own mode and not from the path to it.
  ASSERT_EQ(::chmod(dir.Path("").c_str(), 0755), 0);
  constexpr uid_t kNobody = 65534;
  // Effective ids equal to the real ones: the retry under them succeeds.
  EXPECT_EQ(HashAs(path, 0, 0, kNobody), 0);
  // Effective ids raised over the real ones (a set-id program): no retry.
  EXPECT_EQ(HashAs(path, kNobody, 0, kNobody), 1);
  // Nothing to retry with: the caller simply may not read the file.
  EXPECT_EQ(HashAs(path, kNobody, kNobody, kNobody), 1);
}

TEST_F(ConfigFilesTest, NicListFromFile) {
  // Covers surrounding spaces, a comment line and a blank line; just the two trimmed addresses may
  // reach the joined list.
  const std::string file = dir.Write("nics", " 10.0.0.1 \n# x\n\n10.0.0.2\n");
  std::string list;
  cfg.InitNics(file, list);
  EXPECT_EQ(list, "10.0.0.1,10.0.0.2");

  list = "10.0.0.1";
  EXPECT_EQ(ErrorOf([&] { cfg.InitNics(file, list); }),
            "nic_file and nic_list cannot be used together");
  cfg.InitNics("", list);
  EXPECT_EQ(list, "10.0.0.1");

  std::string none;
  // A missing NIC file is no error, unlike a missing authentication or YAML file: the list simply
  // stays empty.
  cfg.InitNics(dir.Path("missing"), none);
  EXPECT_EQ(none, "");
  cfg.InitNics("", none);
  EXPECT_EQ(none, "");
}

TEST_F(ConfigFilesTest, GenericYamlFile) {
  YAML::Node node;
  // An empty path returns before the node is touched, so it is still the null node it was built
  // as.
  cfg.InitYamlCfgFile("", node);
  EXPECT_TRUE(node.IsNull());

  const std::string file =
      dir.Write("cfg.yaml", "network:\n  enable_rdma_ips: [10.0.0.1, 10.0.0.2]\n");
  cfg.InitYamlCfgFile(file, node);
  ASSERT_TRUE(node["network"]["enable_rdma_ips"].IsSequence());
  EXPECT_EQ(node["network"]["enable_rdma_ips"][1].as<std::string>(), "10.0.0.2");

  const std::string missing = dir.Path("missing.yaml");
  EXPECT_EQ(ErrorOf([&] { cfg.InitYamlCfgFile(missing, node); }),
            "Failed to open file: " + missing);
  const std::string broken = dir.Write("broken.yaml", "a: [1, 2\n");
  // The parser's own wording is not compared; it is enough that its exception arrives as a
  // configuration error.
  EXPECT_NE(ErrorOf([&] { cfg.InitYamlCfgFile(broken, node); }), "");
  EXPECT_EQ(node["network"]["enable_rdma_ips"].size(), 2U);  // kept after a failed load
}

using CidrMap = std::map<std::string, std::pair<std::string, std::string>>;

TEST_F(ConfigFilesTest, NetPlaneFile) {
  struct Case {
    std::string name;
    std::string yaml;
    bool throws;
    CidrMap map;
    std::string names;
  };
  // The second entry gives ipv6 no value. That is a YAML null, which reads as the text "null" and
  // is not an error.
  const std::string two =
      "other: 1\n"
      "net_configs:\n"
      "  - net_name: a\n"
      "    cidr: {ipv4: 10.0.0.0/8, ipv6: 'fd00::/8'}\n"
      "    extra: x\n"
      "  - net_name: b\n"
      "    cidr:\n"
      "      ipv4: 192.168.0.0/16\n"
      "      ipv6:\n";
  // A repeated name is listed twice in names, while the map keeps its last entry. In "missing
  // ipv6" the first entry is already in the map when the second throws, so a failed load can leave
  // partial results.
  const std::vector<Case> cases = {
      {"two",
       two,
       false,
       {{"a", {"10.0.0.0/8", "fd00::/8"}}, {"b", {"192.168.0.0/16", "null"}}},
       "a,b"},
      {"repeat",
       two + "  - net_name: a\n    cidr: {ipv4: 1.0.0.0/8, ipv6: ~}\n",
       false,
       {{"a", {"1.0.0.0/8", "null"}}, {"b", {"192.168.0.0/16", "null"}}},
       "a,b,a"},
      {"missing ipv6",
       "net_configs:\n  - {net_name: a, cidr: {ipv4: x, ipv6: y}}\n  - {net_name: b, cidr: {ipv4: "
       "z}}\n",
       true,
       {{"a", {"x", "y"}}},
       ""},
      {"empty", "", false, {}, ""},
      {"no key", "something: else\n", false, {}, ""},
      {"null list", "net_configs:\n", false, {}, ""},
      {"scalar list", "net_configs: word\n", false, {}, ""},
      {"mapping list", "net_configs: {net_name: a}\n", true, {}, ""},
      {"scalar entry", "net_configs: [word]\n", true, {}, ""},
      {"sequence as text",
       "net_configs:\n  - {net_name: [a], cidr: {ipv4: x, ipv6: y}}\n",
       true,
       {},
       ""},
      {"plain word", "word\n", true, {}, ""},
      {"syntax", "net_configs: [\n", true, {}, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Write("net_plane.yaml", c.yaml);
    // Both outputs must start empty for each case: InitCidrInfo adds to what it is given and at
    // the end drops the first character of names, turning ",a,b" into "a,b".
    CidrMap map;
    std::string names;
    const std::string error = ErrorOf([&] { cfg.InitCidrInfo(path, map, names); });
    EXPECT_EQ(!error.empty(), c.throws) << error;
    EXPECT_EQ(map, c.map);
    // After a throw names may still carry its leading comma, such as ",a", so it is compared only
    // for loads that succeed.
    if (!c.throws) {
      EXPECT_EQ(names, c.names);
    }
  }
  CidrMap map;
  std::string names;
  // An empty path is not a way to switch this file off, as it is for the generic YAML file; it
  // fails like any path that cannot be opened.
  EXPECT_EQ(ErrorOf([&] { cfg.InitCidrInfo("", map, names); }), "Failed to open file: ");
}

}  // namespace
