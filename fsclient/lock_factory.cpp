/*
 * Looks a path's lock up under a shared hold of `mutex` and takes the exclusive hold only to
 * insert or erase.
 */
#include "fsclient/lock_factory.h"

#include <mutex>

#include "foundation/nimb_assert.h"

std::shared_ptr<std::shared_mutex> LockFactory::GetLock(std::string& path) {
  {
    std::shared_lock<std::shared_mutex> read(mutex);
    auto it = locks.find(path);
    if (it != locks.end()) return it->second;
  }
  // Another thread may insert the path between the two holds, hence the second lookup.
  std::unique_lock<std::shared_mutex> write(mutex);
  auto it = locks.find(path);
  if (it != locks.end()) return it->second;
  auto [pos, inserted] = locks.emplace(path, std::make_shared<std::shared_mutex>());
  Assert(inserted, path);
  return pos->second;
}

void LockFactory::RemoveLock(std::string const& path) {
  std::unique_lock<std::shared_mutex> write(mutex);
  locks.erase(path);
}
