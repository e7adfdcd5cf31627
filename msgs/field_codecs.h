// Field codecs: the operator% overloads that move one field at a time between
// an object and an Encoder or a Decoder, and the string wrappers of the
// encdec namespace.
//
// A message states its payload once as a chain of operator% applications in
// wire order, written as a template over the object and the coder; encoding
// instantiates it with a const object, so the encdec::Str/RawStr helpers pick
// the writing wrapper for const members and the reading wrapper otherwise.
// Integers travel little-endian in their own width, with no alignment.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "msgs/decoder.h"
#include "msgs/encoder.h"

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and written by plain copies");

namespace encdec {

// A text to write: characters, length without terminator, alignment (>= 1).
struct RawStringEnc {
  char const* str;
  uint32_t len;
  uint32_t align;
};

// A text to read by copy into a std::string.
struct StdString {
  std::string* str;
  uint32_t align;
};

// A text to read without copy: receives the address of the text inside the
// decoded buffer and its length.
struct RawStringDec {
  char const** str;
  uint32_t* len;
  uint32_t align;
};

inline RawStringEnc Str(std::string const& s, uint32_t align = 1) {
  return {s.data(), static_cast<uint32_t>(s.size()), align};
}
inline StdString Str(std::string& s, uint32_t align = 1) { return {&s, align}; }

inline RawStringEnc RawStr(char const* const& s, uint32_t const& len, uint32_t align = 1) {
  return {s, len, align};
}
inline RawStringDec RawStr(char const*& s, uint32_t& len, uint32_t align = 1) {
  return {&s, &len, align};
}

// Size and count words in front of a run of items (string lists, the rows of
// a table): reserved as zeros when the run starts and filled in at the end,
// each only if the buffer had room for it when the run started.
class SizeCountWords {
 public:
  explicit SizeCountWords(Encoder& e)
      : enc_(e),
        start_(e.position()),
        size_at_(e.Good() && e.HasRoom(start_, 4) ? e.buffer() + start_ : nullptr),
        count_at_(size_at_ != nullptr && e.HasRoom(start_ + 4, 4) ? size_at_ + 4 : nullptr) {
    const uint32_t zero[2] = {0, 0};
    e.PutBlock(zero, sizeof zero);
  }
  void Finish(uint32_t count) {
    const uint32_t size = enc_.position() - start_;
    if (size_at_ != nullptr) std::memcpy(size_at_, &size, 4);
    if (count_at_ != nullptr) std::memcpy(count_at_, &count, 4);
  }

 private:
  Encoder& enc_;
  uint32_t start_;
  char* size_at_;
  char* count_at_;
};

// What a decoder charges to its memory budget (msgs/decoder.h): every heap
// block that it builds, at the size the allocator takes for it (glibc's
// malloc on x86-64: the request and an 8-byte header rounded up to 16
// bytes, at least 32), so that the budget bounds the real heap.

// The heap block of `n` requested bytes.
constexpr uint64_t HeapBlock(uint64_t n) {
  const uint64_t block = (n + 8 + 15) / 16 * 16;
  return block < 32 ? 32 : block;
}

// The heap that a std::string built from `len` characters owns beyond its
// object: none within the inline buffer, else one block of len + 1.
constexpr uint64_t TextHeap(uint64_t len) { return len < 16 ? 0 : HeapBlock(len + 1); }

// The heap that assigning `len` characters to `s` adds: none when they fit
// its capacity, else a new buffer of len + 1 (at least twice the old
// capacity, as the string grows).
inline uint64_t AssignHeap(std::string const& s, uint64_t len) {
  if (len <= s.capacity()) return 0;
  const uint64_t doubled = uint64_t{s.capacity()} * 2;
  return HeapBlock((len < doubled ? doubled : len) + 1);
}

// One node of a node-based container (a list node: two links; a tree node
// of a set or map: colour and three links), the item's own heap aside.
template <typename Container>
constexpr uint64_t NodeHeap() {
  using T = typename Container::value_type;
  if constexpr (requires { typename Container::key_compare; }) {
    return HeapBlock(4 * sizeof(void*) + sizeof(T));
  } else {
    return HeapBlock(2 * sizeof(void*) + sizeof(T));
  }
}

// The heap of `count` items of a container, their own heap aside: for a
// vector the one array that reserve(count) makes, for a list, set or map
// one node per item.
template <typename Container>
constexpr uint64_t ContainerHeap(uint64_t count) {
  using T = typename Container::value_type;
  if constexpr (requires(Container c) { c.reserve(size_t{0}); }) {
    return count == 0 ? 0 : HeapBlock(count * sizeof(T));
  } else {
    return count * NodeHeap<Container>();
  }
}

// The array that one more push_back onto `v` allocates: none while there is
// room, else twice the size (at least one slot).
template <typename T>
uint64_t GrowthHeap(std::vector<T> const& v) {
  if (v.size() < v.capacity()) return 0;
  return HeapBlock((v.empty() ? 1 : 2 * v.size()) * sizeof(T));
}

}  // namespace encdec

// Integers, bool and char.
template <typename I>
requires std::integral<I>
inline Encoder& operator%(Encoder& e, I const& v) {
  if constexpr (std::same_as<I, bool>) {
    const uint8_t b = v ? 1 : 0;
    e.PutBlock(&b, 1);
  } else {
    e.PutBlock(&v, sizeof v);
  }
  return e;
}

template <typename I>
requires std::integral<I>
inline Decoder& operator%(Decoder& d, I& v) {
  if constexpr (std::same_as<I, bool>) {
    uint8_t b = 0;
    d.GetBlock(&b, 1);
    v = b != 0;
  } else {
    I tmp = 0;
    d.GetBlock(&tmp, sizeof tmp);
    v = tmp;
  }
  return d;
}

// Strings: u32 length, the bytes, 0x00, zero padding to the alignment counted
// from the field's own first byte.
namespace encdec {

// The zero padding after a string field of `consumed` bytes.
inline uint32_t StringPad(uint64_t consumed, uint32_t align) {
  if (align <= 1) return 0;
  return static_cast<uint32_t>((align - consumed % align) % align);
}

// A string field that does not fit, written piece by piece so that the
// cursor ends as every partial write leaves it.
Encoder& EncodeStringPieces(Encoder& e, RawStringEnc const& s);

// Reads one string field; on success points text/len at the bytes inside the
// decoder's data. Returns whether the field was well formed.
inline bool DecodeString(Decoder& d, uint32_t align, char const*& text, uint32_t& len) {
  const uint32_t start = d.position();
  len = 0;
  text = nullptr;
  d.GetBlock(&len, 4);
  if (d.Good()) {
    if (d.Remaining() < uint64_t{len} + 1) {
      d.MarkFailed();
    } else {
      text = d.Cursor();
      const bool terminated = text[len] == '\0';
      d.Skip(uint64_t{len} + 1);
      if (!terminated) d.MarkFailed();
    }
  }
  if (d.Good()) d.Skip(StringPad(uint32_t(d.position() - start), align));
  return d.Good();
}

}  // namespace encdec

inline Encoder& operator%(Encoder& e, encdec::RawStringEnc const& s) {
  const uint64_t body = uint64_t{4} + s.len + 1;
  const uint32_t pad = encdec::StringPad(body, s.align);
  char* at = e.Reserve(body + pad);
  if (at == nullptr) return encdec::EncodeStringPieces(e, s);
  std::memcpy(at, &s.len, 4);
  if (s.len != 0) std::memcpy(at + 4, s.str, s.len);
  at[4 + s.len] = '\0';
  if (pad != 0) std::memset(at + 5 + s.len, 0, pad);
  return e;
}
// The reading wrappers also write, from the text they point at, so that a
// field list instantiated with a non-const object encodes as well.
inline Encoder& operator%(Encoder& e, encdec::StdString const& s) {
  return e % encdec::RawStringEnc{s.str->data(), static_cast<uint32_t>(s.str->size()), s.align};
}
inline Encoder& operator%(Encoder& e, encdec::RawStringDec const& s) {
  return e % encdec::RawStringEnc{*s.str, *s.len, s.align};
}
[[gnu::always_inline]] inline Decoder& operator%(Decoder& d, encdec::StdString const& s) {
  char const* text;
  uint32_t len;
  if (encdec::DecodeString(d, s.align, text, len) && d.Charge(encdec::AssignHeap(*s.str, len))) {
    s.str->assign(text, len);
  } else {
    s.str->clear();
  }
  return d;
}
inline Decoder& operator%(Decoder& d, encdec::RawStringDec const& s) {
  char const* text;
  uint32_t len;
  if (encdec::DecodeString(d, s.align, text, len)) {
    *s.str = text;
    *s.len = len;
  } else {
    *s.str = "";
    *s.len = 0;
  }
  return d;
}

// String lists: u32 size of the whole field, u32 count, 0x00-terminated
// strings. Decoding replaces the container's contents; the strings are
// counted and charged to the decoder's budget before any is built, so a
// list that does not hold its count, or would pass the budget, leaves the
// container empty.
Encoder& operator%(Encoder& e, std::list<std::string> const& l);
Encoder& operator%(Encoder& e, std::vector<std::string> const& l);
Encoder& operator%(Encoder& e, std::set<std::string> const& l);
Decoder& operator%(Decoder& d, std::list<std::string>& l);
Decoder& operator%(Decoder& d, std::vector<std::string>& l);
Decoder& operator%(Decoder& d, std::set<std::string>& l);
