// AbstractConfig: base of a program's configuration. It loads the common
// catalogue's defaults, the command-line arguments and the key=value file
// named by "cfg_file" into the settings, keeps the pairs that name no key in
// `kv_map` for the program, reads the authentication, NIC-list and YAML files
// named by settings, and offers run-time changes and saving. A derived class
// builds its own members and then calls Init once from its constructor.
#pragma once

#include <map>
#include <string>

#include "config/common_config.h"

class AbstractConfig : public ICommonConfig {
 public:
  AbstractConfig(int argc, char** argv);
  ~AbstractConfig() override;

  // Registers every setting of the catalogue under "--key" (prefixed keys,
  // when `dash`) or "key", and resets it to its default.
  virtual void LoadDefaults(bool dash);
  // Hooks of a derived configuration: the first two run at the end of every
  // load, the third after every run-time change.
  virtual void InitEtcdDefaults() {}
  virtual void InitImplicitValues() {}
  virtual void InitDynamicValues() {}
  // Applies run-time changes keyed by registration text, logging each.
  virtual void DynamicSetConfig(std::map<std::string, std::string>& changes);
  // Checks one proposed change: DontExist, NotSupported, InvalidArgument or
  // OK (with `value` normalised). Without `full` only the key is looked up.
  virtual NimbErr DynamicCheck(std::string const& text, std::string& value, bool full) const;

  // Defaults, arguments, then (when "cfg_file" is set) the file and the
  // arguments again, then the hooks. Throws InvalidConfigException.
  void Init(int argc, char** argv, bool strict, bool dash);
  void LoadFromArgs(int argc, char** argv);
  void LoadFromFile(char const* path, bool dash);
  void ApplyKVMap(bool strict);

  // Rewrites (or appends) the line of `key` in the file named by "cfg_file"
  // through "<file>.tmpfile" and a rename. Throws InvalidConfigException; on
  // failure the file is unchanged and no temporary file is left.
  void SaveChangeToFile(std::string const& key, std::string const& value);
  // The line with the value of `key` replaced, or the line unchanged.
  std::string ReplaceValue(std::string const& line, std::string const& key,
                           std::string const& value, bool& replaced);
  // Logs the number of registered keys and every key with its value;
  // credentials are masked.
  void PrintConfig();

  // Stores 0 for an empty path, else the hash of the file's first 1024 bytes.
  void InitConnAuthHash(std::string const& path, unsigned long* hash);
  // Fills an empty comma-separated `list` from a line-list file.
  void InitNics(std::string const& file, std::string& list);
  void InitYamlCfgFile(std::string const& path, YAML::Node& node);
  // Reads the net-plane file into `info`; `names` receives the net names in
  // file order, separated by ','.
  void InitCidrInfo(std::string const& path,
                    std::map<std::string, std::pair<std::string, std::string>>& info,
                    std::string& names);

  // The text printed in place of a credential's value.
  static std::string MaskCredential(std::string const& value);

  // Pending pairs keyed by their exact key text; after loading only the pairs
  // whose key names no setting.
  std::map<std::string, std::string> kv_map;
  // Registration text -> setting (members of this object, not owned).
  std::map<std::string, ConfigItem*> config_items;
  StaticConfig<std::string> cfg_file;

 protected:
  // Installs a freshly built setting into `member` and registers it.
  template <typename Setting>
  void Register(Setting& member, Setting&& built, std::string const& text) {
    member = std::move(built);
    config_items[text] = &member;
  }
};
