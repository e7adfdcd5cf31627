// DynamicConfig<T>: a setting whose value may change while the program runs
// (T is int, unsigned int, unsigned long or bool). Every value is an atomic
// with sequentially consistent stores, so readers in any thread need no lock.
#pragma once

#include <atomic>

#include "config/base_config.h"

template <typename T>
class DynamicConfig : public BaseConfig<T> {
  static_assert(!std::is_same_v<T, std::string> && !std::is_same_v<T, unsigned short>,
                "no dynamic setting of this type");

 public:
  DynamicConfig() = default;
  // Throws InvalidConfigException when the converter refuses the default text.
  DynamicConfig(std::string key, std::string default_str, CfgInType in_type,
                typename BaseConfig<T>::Converter converter)
      : BaseConfig<T>(std::move(key), std::move(default_str), in_type, std::move(converter)) {
    const T v = this->ReadDefault();
    value.store(v);
    last_value.store(v);
  }
  DynamicConfig(const DynamicConfig&) = delete;
  DynamicConfig& operator=(const DynamicConfig& other) {
    if (this != &other) {
      BaseConfig<T>::operator=(other);
      value.store(other.value.load());
      synced_value.store(other.synced_value.load());
      last_value.store(other.last_value.load());
      track_changes = other.track_changes;
    }
    return *this;
  }
  ~DynamicConfig() = default;

  T Val() const override { return value.load(); }

  NimbErr InitStr(std::string text, bool strict, bool* changed) override {
    T tmp{};
    const NimbErr err = this->Convert(tmp, text, strict);
    if (err != NimbErr::OK) return err;
    if (changed != nullptr) *changed = tmp != last_value.load();
    value.store(tmp);
    last_value.store(tmp);
    return NimbErr::OK;
  }

  NimbErr SetStr(std::string text, bool* changed) override {
    return InitStr(std::move(text), false, changed);
  }

  bool IsChanging() const override { return track_changes && synced_value.load() != value.load(); }
  bool IsDynamic() const override { return true; }
  void Sync() override {
    if (track_changes) synced_value.store(value.load());
  }

 private:
  std::atomic<T> value{};
  std::atomic<T> synced_value{};
  std::atomic<T> last_value{};
  bool track_changes = false;
};
