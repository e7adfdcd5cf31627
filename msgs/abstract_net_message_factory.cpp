/*
 * Turns a received buffer into a message in fixed steps: read the header fields, have the subclass
 * build an object for the type, check feature flags and header flags, then decode the payload. The
 * first step that fails ends the work, sets the type to 0 and still returns the object. The raw
 * entry point only parses and passes on, so all verdicts and log lines come from
 * ConstructFromPreprocessedBuf.
 */
#include "msgs/abstract_net_message_factory.h"

#include <cstring>

#include "foundation/logger.h"
#include "msgs/op_code_kv.h"

namespace {

// Copies bytes because a field may lie unaligned in the buffer. The width comes from the field's
// type and nothing is bounds-checked, so callers compare the length with kHeaderSize first.
template <typename T>
void ReadAt(char const* buf, unsigned offset, T& field) {
  std::memcpy(&field, buf + offset, sizeof field);
}

constexpr unsigned kTypeOffset = 16;

bool LineAllowed(AbstractNetMessageFactory::LineGate const* gate) {
  return gate == nullptr || (*gate)();
}

}  // namespace

AbstractNetMessageFactory::~AbstractNetMessageFactory() = default;

unsigned short AbstractNetMessageFactory::MsgTypeOf(char const* buf, unsigned long len) {
  uint16_t type = 0;
  if (buf != nullptr && len >= NetMessage::kHeaderSize) ReadAt(buf, kTypeOffset, type);
  return type;
}

NetMessage* AbstractNetMessageFactory::ConstructFromRawBuf(char* buf, unsigned long len,
                                                           LineGate const* gate) {
  NetMessageHeader header;
  if (buf == nullptr || len < NetMessage::kHeaderSize) {
    // The type is enough here: a message of type 0 is returned before another header field is
    // read.
    header.msgType = 0;
    return ConstructFromPreprocessedBuf(&header, nullptr, 0, gate);
  }
  ReadAt(buf, 0, header.msgLength);
  ReadAt(buf, 4, header.msgFeatureFlags);
  ReadAt(buf, 6, header.msgFlags);
  ReadAt(buf, 7, header.msgHeaderFlags);
  // Bytes 8 to 15 are skipped, so their content cannot cause a refusal.
  ReadAt(buf, kTypeOffset, header.msgType);
  ReadAt(buf, 18, header.msgTargetID);
  ReadAt(buf, 20, header.msgArgU32);
  ReadAt(buf, 24, header.msgArgU64A);
  ReadAt(buf, 32, header.msgArgU64B);
  return ConstructFromPreprocessedBuf(&header, buf + NetMessage::kHeaderSize,
                                      len - NetMessage::kHeaderSize, gate);
}

NetMessage* AbstractNetMessageFactory::ConstructFromPreprocessedBuf(NetMessageHeader* header,
                                                                    char* payload,
                                                                    unsigned long len,
                                                                    LineGate const* gate) {
  NetMessage* msg = ConstructFromMsgType(header->msgType);
  if (msg->msgType == 0) {
    if (LineAllowed(gate)) {
      NIMB_LOG(LogTopic::general, kLogWarn, "Received an invalid or unhandled msg type={} ",
               OpCodeKV::toStr(header->msgType));
    }
    return msg;
  }

  msg->msgFeatureFlags = header->msgFeatureFlags;
  if ((header->msgFeatureFlags & ~msg->GetFeatureMask()) != 0) {
    if (LineAllowed(gate)) {
      NIMB_LOG(LogTopic::general, kLogWarn,
               "Received a msg with incompatible feature flags. op_code={}, flags={:#x}",
               OpCodeKV::toStr(header->msgType), header->msgFeatureFlags);
    }
    msg->msgType = 0;
    return msg;
  }

  uint8_t header_flags = header->msgHeaderFlags;
  // Clears the three mirroring bits in the local copy only: 0x07 becomes 0 and passes, while 0x09
  // leaves 0x08 and is refused, with the full 0x09 in the log.
  if (msg->IsSupportMirroring()) header_flags &= ~uint8_t{0x07};
  if (header_flags != 0) {
    if (LineAllowed(gate)) {
      NIMB_LOG(LogTopic::general, kLogWarn,
               "Received a msg with invalid header flags, op_code={}, flags={:#x}",
               OpCodeKV::toStr(header->msgType), header->msgHeaderFlags);
    }
    msg->msgType = 0;
    return msg;
  }

  // Must come before decoding, since a mirrored message expects its trailer only when bit 0 of the
  // header flags is set.
  static_cast<NetMessageHeader&>(*msg) = *header;

  if (!msg->DecodePayload(payload, len)) {
    if (LineAllowed(gate)) {
      NIMB_LOG(LogTopic::general, kLogInfo,
               "Failed to decode msg. op_code={}, msg_payload_buf_len={}",
               OpCodeKV::toStr(header->msgType), len);
    }
    msg->msgType = 0;
  }
  return msg;
}
