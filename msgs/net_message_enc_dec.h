// NetMessageEncDec<T> and MirroredMessageBase<T>: the bases through which a
// message class T states its payload once for both directions.
//
// T provides its field list as
//   template <typename Self, typename Coder>
//   static void Fields(Self& m, Coder& c) { c % m.a % encdec::Str(m.b); }
// which is instantiated with a const T and an Encoder for encoding and with
// a T and a Decoder for decoding.
#pragma once

#include "msgs/field_codecs.h"
#include "msgs/net_message.h"

template <typename T>
class NetMessageEncDec : public NetMessage {
 public:
  using NetMessage::NetMessage;

  void EncodePayload(Encoder& e) const override { T::Fields(static_cast<T const&>(*this), e); }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    T::Fields(static_cast<T&>(*this), d);
    return d.Good();
  }
};

// A mirrored request: when msgHeaderFlags bit 0 is set, the payload ends with
// the mirror trailer (mirrorArgU8 as 1 byte, then mirrorArgU32 as 4 bytes).
template <typename T>
class MirroredMessageBase : public NetMessage {
 public:
  using NetMessage::NetMessage;

  bool IsSupportMirroring() const override { return true; }

  void EncodePayload(Encoder& e) const override {
    T::Fields(static_cast<T const&>(*this), e);
    if (HasMirrorTrailer()) e % mirrorArgU8 % mirrorArgU32;
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    T::Fields(static_cast<T&>(*this), d);
    if (HasMirrorTrailer()) d % mirrorArgU8 % mirrorArgU32;
    return d.Good();
  }

  bool HasMirrorTrailer() const { return (msgHeaderFlags & 0x01) != 0; }

  uint32_t mirrorArgU32 = 0;
  uint8_t mirrorArgU8 = 0;
};
