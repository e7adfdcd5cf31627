// NetMessage::RespCtx: what a receiver hands to NetMessage::Process for one
// received message: where it came from, the socket it arrived on and the
// buffer through which a handler answers. Built by the datagram servers and
// the local connection workers; the message classes only pass it on. The
// buffers and the socket are borrowed from the receiver.
#pragma once

#include <sys/socket.h>

#include <cstdint>

#include "msgs/net_message.h"

class Socket;

// The per-message record that a stream receiver hands to a handler, cleared
// for every message: words a handler may use for its own bookkeeping of the
// message (none of this program's handlers does).
struct MsgRecord {
  uint64_t words[4] = {};
};

struct NetMessage::RespCtx {
  // The sender's address; null on a stream.
  sockaddr const* from = nullptr;
  // The socket the message arrived on.
  Socket* sock = nullptr;
  // The answer buffer and its size.
  char* resp_buf = nullptr;
  uint32_t resp_buf_len = 0;
  // Per-message record of a stream receiver, cleared; null for datagrams.
  MsgRecord* msg_record = nullptr;
  // Set by stream receivers.
  bool is_stream = false;
};
