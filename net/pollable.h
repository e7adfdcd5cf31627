// Pollable: something with a file descriptor that a poll list can watch.
#pragma once

class Pollable {
 public:
  virtual ~Pollable() = default;
  virtual int GetFD() const = 0;
};
