// Run-time changes of the dynamic settings, saving a changed value into the
// configuration file, and writing the whole configuration to the log.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "config/abstract_config.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"

namespace {

constexpr char const* kCredentialKeys[] = {"etcd_user_password"};

bool IsCredential(ConfigItem const& item) {
  const std::string key = item.Key();
  for (char const* credential : kCredentialKeys) {
    if (key == credential) return true;
  }
  return false;
}

// The value of a setting as it may appear in a log line.
std::string LoggableValue(ConfigItem const& item, std::string const& value) {
  return IsCredential(item) ? AbstractConfig::MaskCredential(value) : value;
}

// Writes one whole text to the stream and reports whether it all went out.
bool WriteAll(FILE* out, std::string const& text) {
  return std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0;
}

}  // namespace

std::string AbstractConfig::MaskCredential(std::string const& value) {
  return value.empty() ? std::string() : std::string("***");
}

NimbErr AbstractConfig::DynamicCheck(std::string const& text, std::string& value, bool full) const {
  const auto it = config_items.find(text);
  if (it == config_items.end()) return NimbErr::DontExist;
  if (!full) return NimbErr::OK;
  if (!it->second->IsDynamic() && text != "cidr_priority") return NimbErr::NotSupported;
  if (!it->second->FormatCheck(value)) return NimbErr::InvalidArgument;
  return NimbErr::OK;
}

void AbstractConfig::DynamicSetConfig(std::map<std::string, std::string>& changes) {
  bool changed = false;
  for (auto const& [text, value] : changes) {
    const auto it = config_items.find(text);
    if (it != config_items.end()) {
      const NimbErr err = it->second->SetStr(value, &changed);
      if (err != NimbErr::OK || changed) {
        NIMB_LOG(LogTopic::general, kLogInfo, "Set config key={} value={} err={}", text,
                 LoggableValue(*it->second, value), err);
      } else {
        NIMB_LOG(LogTopic::general, kLogCtx, "Config not changed key={}", text);
      }
    } else if (text != "log_audit" && text != "cidr_priority") {
      NIMB_LOG(LogTopic::general, kLogWarn, "No such config key={}", text);
    }
  }
  InitDynamicValues();
  if (Logger* logger = Logger::logger_.get()) logger->SetLogLevelAll(log_level.Val());
}

std::string AbstractConfig::ReplaceValue(std::string const& line, std::string const& key,
                                         std::string const& value, bool& replaced) {
  if (line.compare(0, key.size(), key) != 0) return line;
  const size_t eq = line.find_first_not_of(' ', key.size());
  if (eq == std::string::npos || line[eq] != '=') return line;
  // The reader keeps everything after "=" as the value (there are no
  // trailing comments), so the whole old value goes: what is saved reads
  // back as exactly `value`.
  replaced = true;
  return line.substr(0, eq + 1) + " " + value;
}

void AbstractConfig::SaveChangeToFile(std::string const& key, std::string const& value) {
  const std::string path = cfg_file.Val();
  const std::string tmp_path = path + ".tmpfile";

  // A line feed would turn the value into further lines of the file.
  if (key.find_first_of("\r\n") != std::string::npos ||
      value.find_first_of("\r\n") != std::string::npos) {
    throw InvalidConfigException("Invalid line break in the value of cfg argument '" + key + "'");
  }

  // The file is opened first, so that a missing file never creates or
  // truncates a temporary file.
  std::ifstream in(path);
  if (!in.is_open() || in.fail()) throw InvalidConfigException("Failed to open map file: " + path);
  // The new file keeps the old one's permissions: it may hold credentials.
  struct stat st;
  const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0600;
  const int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FILE* out = fd < 0 ? nullptr : ::fdopen(fd, "w");
  if (out == nullptr) {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(tmp_path.c_str());
    }
    throw InvalidConfigException("Failed to open map file: " + path);
  }

  auto fail = [&](int err) {
    if (out != nullptr) std::fclose(out);
    ::unlink(tmp_path.c_str());
    throw InvalidConfigException("Failed to save map file: " + path +
                                 " (SysErr: " + std::strerror(err) + ")");
  };

  struct stat tmp_st;
  if (::fstat(fd, &tmp_st) != 0) fail(errno);
  if (S_ISREG(tmp_st.st_mode) && ::fchmod(fd, mode) != 0) fail(errno);

  bool replaced = false;
  std::string line;
  while (std::getline(in, line)) {
    if (!WriteAll(out, ReplaceValue(line, key, value, replaced) + "\n")) fail(errno);
  }
  if (in.bad()) fail(EIO);
  if (!replaced && !WriteAll(out, key + " = " + value + "\n")) fail(errno);
  if (::fsync(fileno(out)) != 0) fail(errno);
  const int close_rc = std::fclose(out);
  out = nullptr;
  if (close_rc != 0) fail(errno);
  if (std::rename(tmp_path.c_str(), path.c_str()) != 0) fail(errno);
}

void AbstractConfig::PrintConfig() {
  NIMB_LOG(LogTopic::general, kLogInfo, "The config item size is {}", config_items.size());
  for (auto const& [text, item] : config_items) {
    NIMB_LOG(LogTopic::general, kLogInfo, "{}: {}", text, LoggableValue(*item, item->StrVal()));
  }
}
