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

uint32_t PadFor(uint64_t consumed, uint32_t align) {
  if (align <= 1) return 0;
  return static_cast<uint32_t>((align - consumed % align) % align);
}

// Reads one string field; on success points text/len at the bytes inside the
// decoder's data. Returns whether the field was well formed.
bool DecodeString(Decoder& d, uint32_t align, char const*& text, uint32_t& len) {
  const uint32_t start = d.position();
  len = 0;
  text = nullptr;
  d % len;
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
  if (d.Good()) d.Skip(PadFor(uint32_t(d.position() - start), align));
  return d.Good();
}

template <typename Container>
Encoder& EncodeStringList(Encoder& e, Container const& c) {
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
  // Every string takes at least its terminator, so the area bounds the count.
  if constexpr (requires { c.reserve(size_t{0}); }) {
    c.reserve(count < size - 8 ? count : size - 8);
  }
  if (end[-1] != '\0') {
    d.MarkFailed();
    return d;
  }
  uint32_t found = 0;
  while (p < end) {
    char const* nul = static_cast<char const*>(std::memchr(p, '\0', end - p));
    add(c, p, static_cast<size_t>(nul - p));
    ++found;
    p = nul + 1;
  }
  if (found != count) d.MarkFailed();
  return d;
}

void Append(auto& c, char const* p, size_t n) { c.emplace_back(p, n); }
void Insert(std::set<std::string>& c, char const* p, size_t n) { c.emplace(p, n); }

}  // namespace

Encoder& operator%(Encoder& e, encdec::RawStringEnc const& s) {
  const uint32_t start = e.position();
  e % s.len;
  e.PutBlock(s.str, s.len);
  e.PutBlock(kZeros, 1);
  PutZeros(e, PadFor(uint32_t(e.position() - start), s.align));
  return e;
}

Encoder& operator%(Encoder& e, encdec::StdString const& s) {
  return e % encdec::Str(std::as_const(*s.str), s.align);
}

Encoder& operator%(Encoder& e, encdec::RawStringDec const& s) {
  return e % encdec::RawStringEnc{*s.str, *s.len, s.align};
}

Decoder& operator%(Decoder& d, encdec::StdString const& s) {
  char const* text;
  uint32_t len;
  if (DecodeString(d, s.align, text, len)) {
    s.str->assign(text, len);
  } else {
    s.str->clear();
  }
  return d;
}

Decoder& operator%(Decoder& d, encdec::RawStringDec const& s) {
  char const* text;
  uint32_t len;
  if (DecodeString(d, s.align, text, len)) {
    *s.str = text;
    *s.len = len;
  } else {
    *s.str = "";
    *s.len = 0;
  }
  return d;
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
