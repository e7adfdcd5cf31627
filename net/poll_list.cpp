/*
 * Keys one map entry on each descriptor, so adding and removing go by number, not by object.
 */
#include "net/poll_list.h"

void PollList::add(Pollable* p) { entries_.emplace(p->GetFD(), p); }

void PollList::remove(Pollable* p) { entries_.erase(p->GetFD()); }

void PollList::RmByFd(int fd) { entries_.erase(fd); }

Pollable* PollList::get(int fd) const {
  auto it = entries_.find(fd);
  return it == entries_.end() ? nullptr : it->second;
}
