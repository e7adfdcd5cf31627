// Helpers for the tests of this folder: byte vectors, the 40-byte header as
// it travels, and encoding a message into an exactly sized buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "msgs/net_message.h"

namespace wiretest {

using Bytes = std::vector<uint8_t>;

// The header fields of a frame; msgLength is filled in from the payload.
using HeaderBytes = NetMessageHeader;

inline void Append(Bytes& out, void const* p, size_t n) {
  auto const* b = static_cast<uint8_t const*>(p);
  out.insert(out.end(), b, b + n);
}

// Header and payload, msgLength = the total size.
inline Bytes Frame(HeaderBytes const& h, Bytes const& payload) {
  Bytes out;
  const uint32_t total = uint32_t(40 + payload.size());
  Append(out, &total, 4);
  Append(out, &h.msgFeatureFlags, 2);
  Append(out, &h.msgFlags, 1);
  Append(out, &h.msgHeaderFlags, 1);
  Append(out, "nimb404", 8);
  Append(out, &h.msgType, 2);
  Append(out, &h.msgTargetID, 2);
  Append(out, &h.msgArgU32, 4);
  Append(out, &h.msgArgU64A, 8);
  Append(out, &h.msgArgU64B, 8);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

inline Bytes Frame(uint16_t type, Bytes const& payload) {
  HeaderBytes h;
  h.msgType = type;
  return Frame(h, payload);
}

// Encodes a message the way senders do: measure, then encode for real.
inline Bytes EncodeToBytes(NetMessage const& msg) {
  const auto [fit, size] = msg.EncodeMessage(nullptr, 0);
  Bytes out(size);
  const auto [fit2, size2] = msg.EncodeMessage(reinterpret_cast<char*>(out.data()), out.size());
  if (!fit2 || size2 != size) out.clear();
  (void)fit;
  return out;
}

inline Bytes Str(std::string const& s) { return Bytes(s.begin(), s.end()); }

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes U32(uint32_t v) {
  Bytes out;
  Append(out, &v, 4);
  return out;
}

inline Bytes U64(uint64_t v) {
  Bytes out;
  Append(out, &v, 8);
  return out;
}

}  // namespace wiretest
