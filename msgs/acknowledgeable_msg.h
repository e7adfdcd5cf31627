// AcknowledgeableMsg and AcknowledgeableMsgEncDec<T>: messages whose receiver
// answers with an Ack (type 4003) carrying the same ack id. The id text is
// not owned: the sender sets it before each send; a decoded id points into
// the receive buffer.
#pragma once

#include <cstdint>

#include "msgs/field_codecs.h"
#include "msgs/net_message.h"

class AcknowledgeableMsg : public NetMessage {
 public:
  using NetMessage::NetMessage;

  void SetAckID(char const* id, uint32_t len) {
    ackID = id;
    ackIDLen = len;
  }

  char const* ackID = "";
  uint32_t ackIDLen = 0;
};

// T's fields, then the ack id in the string form with alignment 1.
template <typename T>
class AcknowledgeableMsgEncDec : public AcknowledgeableMsg {
 public:
  using AcknowledgeableMsg::AcknowledgeableMsg;

  void EncodePayload(Encoder& e) const override {
    T const& self = static_cast<T const&>(*this);
    T::Fields(self, e);
    e % encdec::RawStr(self.ackID, self.ackIDLen);
  }

  bool DecodePayload(char const* buf, unsigned long len) override {
    Decoder d(buf, len);
    T& self = static_cast<T&>(*this);
    T::Fields(self, d);
    d % encdec::RawStr(self.ackID, self.ackIDLen);
    return d.Good();
  }
};
