// NetMessage: base of every wire message, with the 40-byte header fields and
// the virtual operations the transport and the factory call.
//
// On the wire a message is the header (little-endian, no gaps) followed by
// the payload of its class:
//   0 msgLength u32 (total, header included)   4 msgFeatureFlags u16
//   6 msgFlags u8   7 msgHeaderFlags u8         8 prefix "nimb404\0"
//   16 msgType u16  18 msgTargetID u16          20 msgArgU32 u32
//   24 msgArgU64A u64                           32 msgArgU64B u64
// A message object is owned by whoever built it or received it from the
// factory; a received one may point into its receive buffer, which must
// outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

class Encoder;

// The header as the factory parses it (the prefix left out), field for field
// as NetMessage holds it.
struct NetMessageHeader {
  uint32_t msgLength = 0;
  uint16_t msgFeatureFlags = 0;
  uint8_t msgFlags = 0;
  uint8_t msgHeaderFlags = 0;
  uint16_t msgType = 0;
  uint16_t msgTargetID = 0;
  uint32_t msgArgU32 = 0xFFFFFFFFu;
  uint64_t msgArgU64A = 0;
  uint64_t msgArgU64B = 0;
};

class NetMessage : public NetMessageHeader {
 public:
  static constexpr uint32_t kHeaderSize = 40;
  static constexpr char kPrefix[8] = {'n', 'i', 'm', 'b', '4', '0', '4', '\0'};

  // Receive context that the transport builds for Process (defined by the
  // transport, see net/resp_ctx.h); messages only pass it on.
  struct RespCtx;

  // Whether the whole message fit, and its total size in bytes (correct also
  // when it did not fit).
  using EncodeResult = std::pair<bool, uint32_t>;

  explicit NetMessage(uint16_t type) { msgType = type; }
  NetMessage(NetMessage const&) = delete;
  NetMessage& operator=(NetMessage const&) = delete;
  virtual ~NetMessage();

  // Handles a received message; returns whether it was handled.
  virtual bool Process(RespCtx& ctx);
  // One-line text of the fields for logs.
  virtual std::string ToStr() const;
  virtual bool IgnoreWarning();
  // The msgFeatureFlags bits the class accepts.
  virtual uint32_t GetFeatureMask() const;
  // Whether the class accepts the mirroring header flags (bits 0 to 2).
  virtual bool IsSupportMirroring() const;
  virtual bool IsSupportsOriginalClientID() const;
  // Hooks to drop optional parts before sending to a node lacking a feature.
  virtual void RemoveIpv6Flag();
  virtual void RemoveSyncNicFlag();
  virtual void RemoveVersionInfo();
  virtual void EncodePayload(Encoder& e) const = 0;
  // Reads the payload; returns whether it was well formed. May keep pointers
  // into buf.
  virtual bool DecodePayload(char const* buf, unsigned long len) = 0;

  // Writes header and payload into buf (which may be null); msgLength on the
  // wire is the total size.
  EncodeResult EncodeMessage(char* buf, unsigned long len) const;

  // The peer a received message came from, where the transport knows it.
  std::string peer;
  // The CIDR name of the datagram socket a received message arrived on.
  std::string cidr;
};
