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
  e % msgLength % msgFeatureFlags % msgFlags % msgHeaderFlags;
  e.PutBlock(kPrefix, sizeof kPrefix);
  e % msgType % msgTargetID % msgArgU32 % msgArgU64A % msgArgU64B;
  EncodePayload(e);
  const uint32_t total = e.position();
  if (buf != nullptr && len >= 4) std::memcpy(buf, &total, 4);
  return {e.Good(), total};
}
