/*
 * Encodes and decodes string lists for three containers through one pair of templates, and writes
 * single strings that do not fit the buffer. A list decode walks the run twice: the first pass
 * checks it and totals its heap, the second builds the strings.
 */
#include "msgs/field_codecs.h"

#include <cstring>
#include <utility>

namespace {

constexpr char kZeros[16] = {};

void PutZeros(Encoder& e, uint64_t n) {
  while (n > 0) {
    const uint64_t chunk = n < sizeof kZeros ? n : sizeof kZeros;
    e.PutBlock(kZeros, chunk);
    n -= chunk;
  }
}

template <typename Container>
Encoder& EncodeStringList(Encoder& e, Container const& c) {
  // The strings "a" and "bc" end up with size 8 + 2 + 3 = 13 and count 2.
  encdec::SizeCountWords words(e);
  uint32_t count = 0;
  for (std::string const& s : c) {
    e.PutBlock(s.data(), s.size());
    e.PutBlock(kZeros, 1);
    ++count;
  }
  words.Finish(count);
  return e;
}

template <typename Container, typename Add>
Decoder& DecodeStringList(Decoder& d, Container& c, Add add) {
  uint32_t size = 0;
  uint32_t count = 0;
  d % size % count;
  if (!d.Good()) return d;
  c.clear();
  // An empty list has to leave here: with no bytes after the count, end[-1] below would read the
  // count word.
  if (size == 8) {
    if (count != 0) d.MarkFailed();
    return d;
  }
  if (size < 8 || d.Remaining() < uint64_t{size} - 8) {
    d.MarkFailed();
    return d;
  }
  char const* p = d.Cursor();
  char const* const end = p + (size - 8);
  d.Skip(size - 8);
  // With a zero byte last, no memchr below can return null.
  if (end[-1] != '\0') {
    d.MarkFailed();
    return d;
  }
  // Count the strings and what they will take before building any.
  uint64_t found = 0;
  uint64_t texts = 0;
  for (char const* q = p; q < end; ++found) {
    char const* nul = static_cast<char const*>(std::memchr(q, '\0', end - q));
    texts += encdec::TextHeap(static_cast<uint64_t>(nul - q));
    q = nul + 1;
  }
  if (found != count) {
    d.MarkFailed();
    return d;
  }
  // Two 20-character strings in a vector charge 80 for the array of 64 bytes and 32 per text, 144
  // in all.
  if (!d.Charge(encdec::ContainerHeap<Container>(count) + texts)) return d;
  if constexpr (requires { c.reserve(size_t{0}); }) c.reserve(count);
  while (p < end) {
    char const* nul = static_cast<char const*>(std::memchr(p, '\0', end - p));
    add(c, p, static_cast<size_t>(nul - p));
    p = nul + 1;
  }
  return d;
}

void Append(auto& c, char const* p, size_t n) { c.emplace_back(p, n); }
// A repeated string is dropped, so the set may hold fewer items than the count, which was charged
// in full.
void Insert(std::set<std::string>& c, char const* p, size_t n) { c.emplace(p, n); }

}  // namespace

Encoder& encdec::EncodeStringPieces(Encoder& e, RawStringEnc const& s) {
  const uint32_t start = e.position();
  e % s.len;
  e.PutBlock(s.str, s.len);
  e.PutBlock(kZeros, 1);
  // Padding counts from the length word: "ab" at align 4 takes 4 + 2 + 1 bytes, then 1 zero.
  PutZeros(e, StringPad(uint32_t(e.position() - start), s.align));
  return e;
}

Encoder& operator%(Encoder& e, std::list<std::string> const& l) { return EncodeStringList(e, l); }
Encoder& operator%(Encoder& e, std::vector<std::string> const& l) { return EncodeStringList(e, l); }
Encoder& operator%(Encoder& e, std::set<std::string> const& l) { return EncodeStringList(e, l); }

Decoder& operator%(Decoder& d, std::list<std::string>& l) {
  return DecodeStringList(d, l, [](auto& c, char const* p, size_t n) { Append(c, p, n); });
}
Decoder& operator%(Decoder& d, std::vector<std::string>& l) {
  return DecodeStringList(d, l, [](auto& c, char const* p, size_t n) { Append(c, p, n); });
}
Decoder& operator%(Decoder& d, std::set<std::string>& l) {
  return DecodeStringList(d, l, [](auto& c, char const* p, size_t n) { Insert(c, p, n); });
}
