// Reply: the owned answer of one request/response exchange: the receive
// buffer (from malloc) and the reply message that the message factory built
// from it, which may point into that buffer. A Reply releases both together,
// the message first, whenever it lets go of them: when it is destroyed,
// Reset(), or assigned another Reply. It is movable, not copyable, and empty
// after construction, Reset() and being moved from.
//
// Who holds one: ReqRespArgs keeps the reply of its exchange in `reply`;
// MsgLib::SendReq (net/msg_lib_executor.h) wraps the executor's
// out-parameter exchange and hands what it answered to the caller's Reply;
// RPC keeps the latest answer in one. A caller reads the answer with As<T>()
// and lets the Reply go; nothing is freed or deleted by hand.
//
//   Reply reply;
//   if (MsgLib::SendReq(node, req, StatStoragePathRespMsg::kType, reply, timeout)) {
//     auto* resp = reply.As<StatStoragePathRespMsg>();
//     ...
//   }
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/malloc_buf.h"

class AbstractNetMessageFactory;
class NetMessage;

class Reply {
 public:
  Reply() noexcept = default;
  // Takes over `buf` (from malloc, or null) and `msg` (from new, or null; it
  // may point into `buf`).
  Reply(char* buf, NetMessage* msg) noexcept;
  ~Reply();
  Reply(Reply&& other) noexcept;
  // Releases what this reply held (message first), then takes `other`'s.
  Reply& operator=(Reply&& other) noexcept;
  Reply(Reply const&) = delete;
  Reply& operator=(Reply const&) = delete;

  // Deletes the message, then frees the buffer.
  void Reset() noexcept;

  // Builds the message from the first `len` bytes of the held buffer (which
  // must hold that many) through `factory`, in place of an earlier message.
  // Returns the message; the factory never answers null.
  NetMessage* Decode(AbstractNetMessageFactory& factory, uint32_t len);

  // For the executor's out-parameter operation only: hands the message to
  // *msg and the buffer to *buf, whose owner deletes the message before
  // freeing the buffer; a part whose out-parameter is null is released here.
  // The reply is empty afterwards.
  void Release(char** buf, NetMessage** msg) noexcept;

  NetMessage* msg() const noexcept { return msg_.get(); }
  char* buf() const noexcept { return buf_.get(); }
  // The message as `T`; null when there is none or it is of another class.
  template <typename T>
  T* As() const {
    return dynamic_cast<T*>(msg_.get());
  }

 private:
  // Declared in this order so that the message goes first.
  MallocBuf buf_;
  std::unique_ptr<NetMessage> msg_;
};
