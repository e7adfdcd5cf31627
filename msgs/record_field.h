// Record fields of the metadata requests. A request holds each record it
// carries twice: a pointer to the sender's record (not owned), which the
// encoder writes, and a member of its own, which the decoder fills before it
// points the pointer at it. encdec::Record serves both directions inside a
// field list.
#pragma once

#include <type_traits>

#include "msgs/field_codecs.h"

namespace encdec {

// Writes the record the pointer refers to (it must not be null).
template <typename Rec>
inline void Record(Encoder& e, Rec const* const& ptr, Rec const& /*own*/) {
  Rec::Encode(ptr, e);
}

// Reads the record into `own` and points `ptr` at it.
template <typename Rec>
inline void Record(Decoder& d, Rec const*& ptr, Rec& own) {
  Rec::Encode(&own, d);
  ptr = &own;
}

template <typename Coder>
inline constexpr bool kDecoding = std::is_same_v<Coder, Decoder>;

}  // namespace encdec
