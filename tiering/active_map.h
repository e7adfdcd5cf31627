// ActiveMap: which endpoints of one bucket id are up, shared by the client
// pool and every S3 client it builds for that id (through a shared pointer),
// so that a client built for a changed configuration of the same bucket
// starts with the endpoints earlier clients found down. `bits` and `hosts`
// are read and changed only under `mutex`.
#pragma once

#include <mutex>
#include <string>
#include <vector>

struct ActiveMap {
  std::mutex mutex;
  std::vector<bool> bits;  // one per endpoint, in list order; true: up
  std::string hosts;       // the endpoint list the bits were made for; empty when new
};
