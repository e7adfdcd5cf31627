// S3TieringResyncInfo: the state of the resynchronisation (resync) of one
// tiering's second bucket from its local bucket: when the current or last
// resync started and ended, whether it is a full one, its status, its epoch
// and the work items counted for it. A plain value; the node's S3 store owns
// the records, one per tiering, and hands out copies.
#pragma once

#include <cstdint>

enum class TieringResyncStatus : uint32_t {
  kIdle = 0,       // none, or reset; free for a new resync
  kEndedHeld = 1,  // ended, still holding the tiering until the record is reset
  kRunning = 2,
  kAborted = 3,  // free for a new resync
  kEnded = 4,    // free for a new resync
};

struct S3TieringResyncInfo {
  uint32_t tiering_id = 0;
  uint64_t start_time = 0;  // seconds since the epoch; 0: none
  uint64_t end_time = 0;    // seconds since the epoch; 0 while running or when none
  bool full = false;        // a full resync rather than an incremental one
  TieringResyncStatus status = TieringResyncStatus::kIdle;
  uint32_t epoch = 0;  // resyncs started so far; counts go only to the running one
  uint64_t total = 0;  // work items counted for the running resync
  uint64_t failed = 0;
  uint64_t done = 0;
};
