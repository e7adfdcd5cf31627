// PollList: index from a file descriptor to the Pollable that owns it, used
// by an epoll loop to find the socket of a reported descriptor. It does not
// own the objects it points to. No lock: its owner uses it from one thread.
#pragma once

#include <cstddef>
#include <map>

#include "net/pollable.h"

class PollList {
 public:
  PollList() = default;

  // Inserts (p->GetFD(), p); an existing entry for that descriptor stays.
  void add(Pollable* p);
  void remove(Pollable* p);
  void RmByFd(int fd);

  // The entry for `fd`, or null.
  Pollable* get(int fd) const;
  size_t size() const { return entries_.size(); }

 private:
  std::map<int, Pollable*> entries_;
};
