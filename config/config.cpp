/*
 * Loads the tool's settings on construction, layering its own defaults over the common ones.
 */
#include "config/config.h"

#include <sys/stat.h>

Config::Config(int argc, char** argv) : AbstractConfig(argc, argv) {
  // Called in this body because virtual calls reach Config's overrides only once the base is
  // built; enable_log already exists by then too.
  Init(argc, argv, false, true);
}

Config::~Config() = default;

void Config::LoadDefaults(bool dash) {
  AbstractConfig::LoadDefaults(dash);
  const std::string prefix = dash ? "--" : "";
  Register(enable_log, StaticConfig<bool>("enable_log", "false", CfgInType::Plain, nullptr),
           prefix + "enable_log");
  Register(conn_subnet_filter_file,
           StaticConfig<std::string>("conn_subnet_filter_file", "", CfgInType::Plain, nullptr),
           prefix + "conn_subnet_filter_file");
}

void Config::InitImplicitValues() { InitConnAuthHash(conn_auth_file.Val(), &conn_auth_hash); }

std::string Config::CreateDefaultCfgFilename() const {
  struct stat st;
  if (::stat(kDefaultCfgFile, &st) == 0 && S_ISREG(st.st_mode)) return kDefaultCfgFile;
  return "";
}
