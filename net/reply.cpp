/*
 * Moves and releases a buffer and its message as a pair, keeping the message's lifetime inside the
 * buffer's.
 */
#include "net/reply.h"

#include <utility>

#include "msgs/abstract_net_message_factory.h"
#include "msgs/net_message.h"

Reply::Reply(char* buf, NetMessage* msg) noexcept : buf_(buf), msg_(msg) {}

Reply::~Reply() { Reset(); }

Reply::Reply(Reply&& other) noexcept : buf_(std::move(other.buf_)), msg_(std::move(other.msg_)) {}

Reply& Reply::operator=(Reply&& other) noexcept {
  // Without this test, self-assignment would release the very parts it is about to take.
  if (this != &other) {
    Reset();
    buf_ = std::move(other.buf_);
    msg_ = std::move(other.msg_);
  }
  return *this;
}

void Reply::Reset() noexcept {
  msg_.reset();
  buf_.reset();
}

NetMessage* Reply::Decode(AbstractNetMessageFactory& factory, uint32_t len) {
  // Drops the earlier message before the factory reads the buffer again.
  msg_.reset();
  msg_.reset(factory.ConstructFromRawBuf(buf_.get(), len));
  return msg_.get();
}

void Reply::Release(char** buf, NetMessage** msg) noexcept {
  if (msg != nullptr) *msg = msg_.release();
  if (buf != nullptr) *buf = buf_.release();
  // Releases whichever part was not handed out.
  Reset();
}
