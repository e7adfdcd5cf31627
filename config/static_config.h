// StaticConfig<T>: a setting whose value is fixed once loading is over; a
// run-time change is refused with NotSupported. The value is a plain member,
// read without locks after loading.
#pragma once

#include "config/base_config.h"

template <typename T>
class StaticConfig : public BaseConfig<T> {
 public:
  StaticConfig() = default;
  // Throws InvalidConfigException when the converter refuses the default text.
  StaticConfig(std::string key, std::string default_str, CfgInType in_type,
               typename BaseConfig<T>::Converter converter)
      : BaseConfig<T>(std::move(key), std::move(default_str), in_type, std::move(converter)) {
    value = this->ReadDefault();
  }
  StaticConfig(StaticConfig&&) = delete;
  StaticConfig& operator=(StaticConfig&& other) noexcept {
    if (this != &other) {
      BaseConfig<T>::operator=(std::move(other));
      value = std::move(other.value);
    }
    return *this;
  }
  ~StaticConfig() = default;

  T Val() const override { return value; }

  NimbErr InitStr(std::string text, bool strict, bool* /*changed*/) override {
    T tmp{};
    const NimbErr err = this->Convert(tmp, text, strict);
    if (err != NimbErr::OK) return err;
    value = std::move(tmp);
    return NimbErr::OK;
  }

  // Replaces the value with no reading, check or synchronisation.
  void SetUnlocked(T v) { value = std::move(v); }

 private:
  T value{};
};

// A static setting whose refused text is a configuration error in every
// load, the lenient one included: for a setting where the default in place
// of a mistyped value would go unnoticed and change what the program
// guards. The refusal throws InvalidConfigException with the message of a
// strict load.
template <typename T>
class CheckedStaticConfig : public StaticConfig<T> {
 public:
  using StaticConfig<T>::StaticConfig;

  NimbErr InitStr(std::string text, bool /*strict*/, bool* changed) override {
    return StaticConfig<T>::InitStr(std::move(text), true, changed);
  }
};
