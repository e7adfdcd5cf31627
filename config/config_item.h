// ConfigItem: one named configuration setting as the loader and the run-time
// change code see it, through the map from registration text to setting.
// Settings are plain members of the configuration object; the map holds
// non-owning pointers and nothing deletes a setting through this base.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/nimb_err.h"

// How the texts of a setting are read.
enum class CfgInType : uint32_t {
  Plain = 0,     // a decimal number, a truth word or literal text
  HumanStr = 1,  // a size with an optional unit letter, such as "50M"
};

class ConfigItem {
 public:
  ConfigItem() = default;
  ConfigItem(std::string key, std::string default_str, CfgInType in_type)
      : key(std::move(key)), default_str(std::move(default_str)), in_type(in_type) {}

  virtual std::string Key() const = 0;
  virtual std::string Default() const = 0;
  virtual std::string StrVal() const = 0;
  // Reads `text` and stores it; throws InvalidConfigException instead of
  // returning InvalidArgument when `strict` is set.
  virtual NimbErr InitStr(std::string text, bool strict, bool* changed) = 0;
  // Checks a proposed run-time value, normalising it in place on success.
  virtual bool FormatCheck(std::string& text) const = 0;
  // The run-time change; only dynamic settings accept it.
  virtual NimbErr SetStr(std::string /*text*/, bool* /*changed*/) { return NimbErr::NotSupported; }
  virtual bool IsChanging() const { return false; }
  virtual bool IsDynamic() const { return false; }
  virtual void Sync() {}

 protected:
  // Not virtual on purpose: settings are never deleted through this base.
  ~ConfigItem() = default;
  ConfigItem(const ConfigItem&) = default;
  ConfigItem& operator=(const ConfigItem&) = default;
  ConfigItem(ConfigItem&&) = default;
  ConfigItem& operator=(ConfigItem&&) = default;

  std::string key;          // without any "--" prefix; named in error messages
  std::string default_str;  // default text as the catalogue gives it
  CfgInType in_type = CfgInType::Plain;
};
