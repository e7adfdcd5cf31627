// Config: the status tool's configuration. It loads the common catalogue
// leniently from the tool's command line with the "--" key form, adds the
// tool's own key "enable_log", gives "conn_subnet_filter_file" an empty
// default and computes the connection authentication hash at the end of
// loading. The application owns it and serves it as the common configuration;
// the command code takes its options out of `kv_map`.
#pragma once

#include <string>

#include "config/abstract_config.h"

class Config : public AbstractConfig {
 public:
  // Loads the configuration; throws InvalidConfigException when the
  // authentication file cannot be used.
  Config(int argc, char** argv);
  ~Config() override;

  void LoadDefaults(bool dash) override;
  void InitImplicitValues() override;

  // The default client configuration file, also named in the application's
  // hint after a configuration error. The tool reads it only when an
  // argument names it.
  static constexpr char kDefaultCfgFile[] = "/etc/nimb/nimb-client.conf";

  // kDefaultCfgFile when it is a regular file, else "".
  std::string CreateDefaultCfgFilename() const;

  // Whether the tool logs at "log_level" (true) or at level 0.
  StaticConfig<bool> enable_log;
};
