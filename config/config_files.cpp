// The files that settings name: the connection authentication file, NIC
// line-list files, the generic YAML file and the net-plane YAML file.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "config/abstract_config.h"
#include "foundation/hsieh_hash.h"
#include "foundation/named_exception.h"
#include "foundation/string_tk.h"

namespace {

constexpr int kAuthBytes = 1024;
constexpr int kAuthMinBytes = 4;

std::string SysErrText(int err) { return std::strerror(err); }

// Opens the authentication file read-only. When permission is denied, tries
// once more with the thread's file-system ids set to the effective ids, and
// only when those were not raised over the real ids, so that a set-id program
// never reads, on the caller's behalf, a file the caller may not read.
int OpenAuthFile(std::string const& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 || errno != EACCES) return fd;
  if (geteuid() != getuid() || getegid() != getgid()) return fd;

  const uid_t old_fsuid = static_cast<uid_t>(setfsuid(geteuid()));
  const gid_t old_fsgid = static_cast<gid_t>(setfsgid(getegid()));
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const int saved = errno;
  setfsuid(old_fsuid);
  setfsgid(old_fsgid);
  errno = saved;
  return fd;
}

}  // namespace

void AbstractConfig::InitConnAuthHash(std::string const& path, unsigned long* hash) {
  if (path.empty()) {
    *hash = 0;
    return;
  }
  const int fd = OpenAuthFile(path);
  if (fd < 0)
    throw InvalidConfigException("Unable to open " + path + " (SysErr: " + SysErrText(errno) + ")");

  char buf[kAuthBytes];
  const ssize_t n = ::read(fd, buf, sizeof(buf));
  const int read_err = errno;
  ::close(fd);
  if (n < 0)
    throw InvalidConfigException("Unable to read " + path + " (SysErr: " + SysErrText(read_err) +
                                 ")");
  if (n < kAuthMinBytes) throw InvalidConfigException("Auth file is empty: " + path);

  const int len = static_cast<int>(n);
  const int half = len / 2;
  const uint64_t upper = math::HsiehHash(buf, half);
  const uint64_t lower = math::HsiehHash(buf + half, len - half);
  *hash = (upper << 32) | lower;
}

void AbstractConfig::InitNics(std::string const& file, std::string& list) {
  if (!list.empty()) {
    if (!file.empty())
      throw InvalidConfigException("nic_file and nic_list cannot be used together");
    return;
  }
  if (file.empty()) return;
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return;
  std::list<std::string> lines;
  LoadFileToStrings(file.c_str(), lines);
  list = StringTk::implode(',', lines, true);
}

void AbstractConfig::InitYamlCfgFile(std::string const& path, YAML::Node& node) {
  if (path.empty()) return;
  std::ifstream in(path);
  if (!in.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  try {
    node = YAML::Load(in);
  } catch (YAML::Exception const& e) {
    throw InvalidConfigException(e.what());
  }
}

void AbstractConfig::InitCidrInfo(std::string const& path,
                                  std::map<std::string, std::pair<std::string, std::string>>& info,
                                  std::string& names) {
  std::ifstream in(path);
  if (!in.is_open()) throw InvalidConfigException("Failed to open file: " + path);
  try {
    const YAML::Node root = YAML::Load(in);
    const YAML::Node nets = root["net_configs"];
    for (auto const& entry : nets) {
      std::string name = entry["net_name"].as<std::string>();
      std::string ipv4 = entry["cidr"]["ipv4"].as<std::string>();
      std::string ipv6 = entry["cidr"]["ipv6"].as<std::string>();
      names += ',';
      names += name;
      info[std::move(name)] = {std::move(ipv4), std::move(ipv6)};
    }
  } catch (YAML::Exception const& e) {
    throw InvalidConfigException(e.what());
  }
  if (!names.empty()) names.erase(0, 1);
}
