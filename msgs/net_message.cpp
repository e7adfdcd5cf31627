/*
 * Encodes a message as its 40-byte header followed by the payload its class writes, and supplies
 * defaults for the virtual operations, so a class overrides just what it supports. A caller can
 * pass a null buffer to measure the size, allocate, and encode again.
 */
#include "msgs/net_message.h"

#include <cstring>

#include "msgs/field_codecs.h"

NetMessage::~NetMessage() = default;

bool NetMessage::Process(RespCtx&) { return false; }
std::string NetMessage::ToStr() const { return "NoMsgDetails"; }
bool NetMessage::IgnoreWarning() { return false; }
uint32_t NetMessage::GetFeatureMask() const { return 0; }
bool NetMessage::IsSupportMirroring() const { return false; }
bool NetMessage::IsSupportsOriginalClientID() const { return false; }
void NetMessage::RemoveIpv6Flag() {}
void NetMessage::RemoveSyncNicFlag() {}
void NetMessage::RemoveVersionInfo() {}

NetMessage::EncodeResult NetMessage::EncodeMessage(char* buf, unsigned long len) const {
  Encoder e(buf, len);
  if (char* at = e.Reserve(kHeaderSize)) {
    // The whole header fits: its fields go to their fixed offsets at once.
    auto put = [at](unsigned offset, auto const& field) {
      std::memcpy(at + offset, &field, sizeof field);
    };
    put(0, msgLength);
    put(4, msgFeatureFlags);
    put(6, msgFlags);
    put(7, msgHeaderFlags);
    put(8, kPrefix);
    put(16, msgType);
    put(18, msgTargetID);
    put(20, msgArgU32);
    put(24, msgArgU64A);
    put(32, msgArgU64B);
  } else {
    // Writes field by field so that the position still advances past the header when the buffer is
    // null or short.
    e % msgLength % msgFeatureFlags % msgFlags % msgHeaderFlags;
    e.PutBlock(kPrefix, sizeof kPrefix);
    e % msgType % msgTargetID % msgArgU32 % msgArgU64A % msgArgU64B;
  }
  EncodePayload(e);
  const uint32_t total = e.position();
  // The total is known only after the payload, so it replaces the msgLength written first.
  if (buf != nullptr && len >= 4) std::memcpy(buf, &total, 4);
  return {e.Good(), total};
}
