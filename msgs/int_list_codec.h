// Codec of a std::list of integers, in the form of the other list fields:
// u32 size of the whole field (these 8 bytes included), u32 count, then the
// items in list order, each in its own width. Decoding replaces the list's
// contents; it fails the decoder, leaving the list as it was, when the
// count promises more items than the payload holds, the field does not
// take exactly its size or the list's nodes would pass the decoder's memory
// budget, all before any item is built.
#pragma once

#include <concepts>
#include <cstdint>
#include <list>

#include "msgs/field_codecs.h"

template <typename I>
requires std::integral<I>
inline Encoder& operator%(Encoder& e, std::list<I> const& items) {
  encdec::SizeCountWords words(e);
  uint32_t count = 0;
  for (I const& v : items) {
    e % v;
    ++count;
  }
  words.Finish(count);
  return e;
}

template <typename I>
requires std::integral<I>
inline Decoder& operator%(Decoder& d, std::list<I>& items) {
  const uint32_t start = d.position();
  uint32_t size = 0;
  uint32_t count = 0;
  d % size % count;
  if (!d.Good()) return d;
  const uint64_t bytes = uint64_t{count} * sizeof(I);
  if (bytes > d.Remaining() || uint64_t{size} != 8 + bytes) {
    d.MarkFailed();
    return d;
  }
  if (!d.Charge(encdec::ContainerHeap<std::list<I>>(count))) return d;
  std::list<I> read;
  for (uint32_t i = 0; i < count; ++i) {
    I v = 0;
    d % v;
    read.push_back(v);
  }
  if (!d.Good() || d.position() - start != size) {
    d.MarkFailed();
    return d;
  }
  items.swap(read);
  return d;
}
