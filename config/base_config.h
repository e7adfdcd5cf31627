// BaseConfig<T>: a setting over the value type T (int, unsigned int,
// unsigned short, unsigned long, bool or std::string) with an optional
// converter that replaces the built-in lenient reading. StaticConfig and
// DynamicConfig add where the value lives.
#pragma once

#include <functional>
#include <string>
#include <type_traits>

#include "config/cfg_convert.h"
#include "config/config_item.h"
#include "foundation/named_exception.h"
#include "foundation/string_tk.h"
#include "foundation/unit_tools.h"

template <typename T>
class BaseConfig : public ConfigItem {
 public:
  using Converter = std::function<bool(std::string&, T&)>;

  BaseConfig() = default;
  BaseConfig(std::string key, std::string default_str, CfgInType in_type, Converter converter)
      : ConfigItem(std::move(key), std::move(default_str), in_type),
        converter(std::move(converter)) {}

  BaseConfig& operator=(BaseConfig&& other) noexcept {
    if (this != &other) {
      ConfigItem::operator=(std::move(other));
      converter = std::move(other.converter);
      other.converter = nullptr;
    }
    return *this;
  }

  std::string Key() const override { return key; }
  std::string Default() const override { return default_str; }

  std::string StrVal() const override {
    const T v = Val();
    if (in_type == CfgInType::Plain) return PlainText(v);
    if constexpr (std::is_same_v<T, unsigned long>) {
      return cfg::SizeToHumanStr(v);
    } else {
      return UnitTools::Int64ToHumanStr(StringTk::StrToInt64(PlainText(v).c_str()));
    }
  }

  bool FormatCheck(std::string& text) const override {
    if (!ShapeIsValid(text)) return false;
    if (converter) {
      T scratch{};
      if (!converter(text, scratch)) return false;
    }
    if constexpr (std::is_unsigned_v<T>) cfg::RemovePrefixZero(text);  // bool is unsigned too
    return true;
  }

  virtual T Val() const = 0;

  // Reads `text` into `value` with the converter when there is one, else by
  // the lenient rules of cfg::Convert (a text setting copies the text).
  NimbErr Convert(T& value, std::string& text, bool strict) const {
    if (!converter) {
      if constexpr (std::is_same_v<T, std::string>) {
        value = text;
      } else {
        cfg::Convert<T>(text, value, in_type);
      }
      return NimbErr::OK;
    }
    if (converter(text, value)) return NimbErr::OK;
    if (strict) throw InvalidConfigException("The value of cfg argument '" + key + "' is invalid");
    return NimbErr::InvalidArgument;
  }

 protected:
  ~BaseConfig() = default;
  BaseConfig(const BaseConfig&) = default;
  BaseConfig& operator=(const BaseConfig&) = default;

  // Reads the default text strictly; used by the constructors of the
  // subclasses. Throws when the converter refuses the default.
  T ReadDefault() const {
    T v{};
    std::string text = default_str;
    Convert(v, text, true);
    return v;
  }

  Converter converter;

 private:
  static std::string PlainText(const T& v) {
    if constexpr (std::is_same_v<T, std::string>) {
      return v;
    } else if constexpr (std::is_same_v<T, bool>) {
      return StringTk::BoolToStr(v);
    } else {
      return std::to_string(v);
    }
  }

  bool ShapeIsValid(const std::string& text) const {
    if (in_type == CfgInType::HumanStr) return UnitTools::IsValidHumanStr(text);
    if constexpr (std::is_same_v<T, std::string>) {
      return true;
    } else if constexpr (std::is_same_v<T, bool>) {
      return StringTk::IsBool(text);
    } else if constexpr (std::is_signed_v<T>) {
      const bool sign = !text.empty() && (text[0] == '+' || text[0] == '-');
      return StringTk::IsDigital(sign ? text.substr(1) : text);
    } else {
      return StringTk::IsDigital(text);
    }
  }
};
