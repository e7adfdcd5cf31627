/*
 * Supplies a consistent copy of the management address with its port, and reads list files into
 * trimmed lines.
 */
#include "config/common_config.h"

#include <fstream>

#include "foundation/named_exception.h"
#include "foundation/string_tk.h"

ICommonConfig::ICommonConfig() = default;

ICommonConfig::~ICommonConfig() = default;

ICommonConfig::MgmtAddress ICommonConfig::GetMgmtAddress() const {
  ReaderLock lock(rwlock_);
  MgmtAddress address;
  address.cluster_addr = cluster_addr.Val();
  address.port_udp = conn_mgr_port_udp.Val();
  return address;
}

void ICommonConfig::LoadFileToStrings(char const* path, std::list<std::string>& lines) {
  std::ifstream in(path);
  if (!in.is_open() || in.fail())
    throw InvalidConfigException(std::string("Failed to open file: ") + path);
  std::string line;
  while (std::getline(in, line)) {
    std::string trimmed = StringTk::trim(line);
    if (!trimmed.empty() && trimmed[0] != '#') lines.push_back(std::move(trimmed));
  }
}
