// AbstractNetMessageFactory: turns a received buffer into a message object of
// the class for its type and checks the header against what the class
// accepts. Every rejection gives a message of type 0 (never null, never an
// exception). Stateless; any number of threads may use one factory.
#pragma once

#include <functional>

#include "msgs/net_message.h"

class AbstractNetMessageFactory {
 public:
  virtual ~AbstractNetMessageFactory();

  // A new message of the class for that type, owned by the caller; never
  // null; type 0 for a type the factory does not know.
  virtual NetMessage* ConstructFromMsgType(unsigned short type) = 0;

  // The type word of the header at the start of `buf`; 0 when the buffer
  // is shorter than a header.
  static unsigned short MsgTypeOf(char const* buf, unsigned long len);

  // Asked before each line that a refusal writes; false keeps the line out
  // of the log (a datagram server passes its rate limit).
  using LineGate = std::function<bool()>;

  // buf starts with the 40-byte header; a shorter buffer gives the invalid
  // message. The result may point into buf, which must outlive it.
  NetMessage* ConstructFromRawBuf(char* buf, unsigned long len, LineGate const* gate = nullptr);
  // A parsed header and the payload behind it.
  NetMessage* ConstructFromPreprocessedBuf(NetMessageHeader* header, char* payload,
                                           unsigned long len, LineGate const* gate = nullptr);
};
