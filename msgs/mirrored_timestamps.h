// MirroredTimestamps: the four (seconds, nanoseconds) timestamps that a
// metadata service puts into the requests it forwards to its mirror partner.
// A plain value inside the carrying request.
//
// Wire form by MirroredTimestampsFormat: SecondsOnly writes the four seconds
// (32 bytes); WithNanoseconds writes seconds and nanoseconds of each in turn
// (64 bytes). Reading SecondsOnly leaves the nanoseconds as they were.
#pragma once

#include <cstdint>

#include "msgs/field_codecs.h"

enum class MirroredTimestampsFormat : int {
  SecondsOnly = 0,
  WithNanoseconds = 1,
};

struct MirroredTimestamps {
  struct Stamp {
    int64_t sec = 0;
    int64_t nsec = 0;
  };

  template <typename This, typename Ctx>
  static void EncodeFmt(MirroredTimestampsFormat format, This obj, Ctx& ctx) {
    for (auto& t : obj->t) {
      ctx % t.sec;
      if (format == MirroredTimestampsFormat::WithNanoseconds) ctx % t.nsec;
    }
  }

  // The format that a feature bit of the carrying request selects.
  static MirroredTimestampsFormat FormatFor(bool with_nanoseconds) {
    return with_nanoseconds ? MirroredTimestampsFormat::WithNanoseconds
                            : MirroredTimestampsFormat::SecondsOnly;
  }

  Stamp t[4];
};
