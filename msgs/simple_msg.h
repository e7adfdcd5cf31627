// The simple message family: bases of the many message types whose payload
// is nothing, one integer, one text, or an integer and a text. The concrete
// class supplies the type. Texts are held as pointer and length and are not
// owned: a sender's text must outlive the encoding, a decoded text points
// into the receive buffer. Payload bytes after the fields are ignored.
#pragma once

#include <cstdint>
#include <string_view>

#include "msgs/field_codecs.h"
#include "msgs/net_message_enc_dec.h"

// No payload: encoding writes nothing, decoding always succeeds.
class SimpleMsg : public NetMessage {
 public:
  using NetMessage::NetMessage;

  void EncodePayload(Encoder&) const override {}
  bool DecodePayload(char const*, unsigned long) override { return true; }
};

// Payload: one unsigned integer of V's width; decoding needs all its bytes
// (a shorter payload reads the value as 0).
template <typename V>
class SimpleValueMsg : public NetMessageEncDec<SimpleValueMsg<V>> {
 public:
  explicit SimpleValueMsg(uint16_t type, V v = 0)
      : NetMessageEncDec<SimpleValueMsg<V>>(type), value(v) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.value;
  }

  V value;
};

using SimpleIntMsg = SimpleValueMsg<uint32_t>;
using SimpleUInt16Msg = SimpleValueMsg<uint16_t>;
using SimpleInt64Msg = SimpleValueMsg<uint64_t>;

// Payload: text (u32 length, bytes, 0x00).
class SimpleStringMsg : public NetMessageEncDec<SimpleStringMsg> {
 public:
  explicit SimpleStringMsg(uint16_t type, std::string_view t = {})
      : NetMessageEncDec(type), text(t.data() ? t.data() : ""), textLen(uint32_t(t.size())) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % encdec::RawStr(m.text, m.textLen);
  }

  std::string_view GetText() const { return {text, textLen}; }

  char const* text;
  uint32_t textLen;
};

// Payload: value, u32; then text (u32 length, bytes, 0x00).
class SimpleIntStringMsg : public NetMessageEncDec<SimpleIntStringMsg> {
 public:
  explicit SimpleIntStringMsg(uint16_t type, uint32_t v = 0, std::string_view t = {})
      : NetMessageEncDec(type),
        value(v),
        text(t.data() ? t.data() : ""),
        textLen(uint32_t(t.size())) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.value % encdec::RawStr(m.text, m.textLen);
  }

  std::string_view GetText() const { return {text, textLen}; }

  uint32_t value;
  char const* text;
  uint32_t textLen;
};
