// PooledSocket: a socket that a connection pool keeps, with the pool's
// bookkeeping. The pool owns the sockets it keeps.
#pragma once

#include "foundation/time.h"
#include "net/socket.h"

class PooledSocket : public Socket {
 public:
  PooledSocket() = default;
  ~PooledSocket() override = default;

  bool first_used() override { return first_use; }

  // The stream lies idle in its pool's list.
  bool available = false;
  // Stamped when the stream is connected; zero means never stamped.
  Time create_time{Time::kZero};
  // Close the stream at release instead of keeping it.
  bool expired = false;
  // Not yet handed out from the idle list.
  bool first_use = true;
};
