// LockFactory: one reader-writer lock per path, made on first use and shared
// by every thread that asks for the same path. The factory owns its map of
// locks; a caller's copy of a lock stays valid after the factory has
// dropped that path's entry. The map is guarded by `mutex` (shared for
// lookups, exclusive for insertion and removal); a thread never asks for a
// lock while it holds one it got from here under `mutex`.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

class LockFactory {
 public:
  // The lock of `path`, created when there is none yet.
  std::shared_ptr<std::shared_mutex> GetLock(std::string& path);
  // Drops the entry of `path`; holders of its lock keep it.
  void RemoveLock(std::string const& path);

  std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<std::shared_mutex>> locks;
};
