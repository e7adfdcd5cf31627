// Channel: base of every socket; holds the small flags that every socket
// carries before the socket state proper (see socket.h).
#pragma once

#include <cstdint>

#include "net/pollable.h"

class Channel : public Pollable {
 public:
  ~Channel() override = default;

  // Set at construction; the transport never reads it.
  bool spare_flag_a = true;
  // Activity mark: set when a pool hands the stream out, cleared when the
  // pool resets its idle marks; idle streams are dropped by it.
  bool recently_used = true;
  // Zero at construction; the transport never reads them.
  bool spare_flag_b = false;
  uint32_t spare_word = 0;
};
