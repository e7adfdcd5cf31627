// Helpers for the message tests: a message's payload bytes as hex text, and
// hex text back to bytes. Test-only; included by *_test.cpp files.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "msgs/encoder.h"
#include "msgs/net_message.h"

namespace testing_payload {

inline std::string Hex(std::vector<char> const& bytes) {
  std::string out;
  char buf[4];
  for (char c : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(c));
    if (!out.empty()) out += ' ';
    out += buf;
  }
  return out;
}

inline std::vector<char> Unhex(std::string const& hex) {
  std::vector<char> out;
  for (size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// The payload as EncodePayload writes it: measured over a null buffer first,
// then written into a buffer of exactly that size.
inline std::vector<char> Payload(NetMessage const& m) {
  Encoder measure(nullptr, 0);
  m.EncodePayload(measure);
  std::vector<char> bytes(measure.position());
  Encoder e(bytes.data(), bytes.size());
  m.EncodePayload(e);
  return bytes;
}

}  // namespace testing_payload
