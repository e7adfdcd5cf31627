/*
 * Builds Range header texts and judges whether an answer is the range that was asked for.
 * RangeMismatch first works out how many bytes the answer should bring, from Content-Range or,
 * without one, from the content length, and compares that with the bytes kept last. Its result is
 * a reason text, so an empty string means a match.
 */
#include "tiering/s3/range_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "tiering/s3/xml_reader.h"

namespace s3 {

std::string RangeHeader(uint64_t offset, uint64_t length) {
  // Both ends are inclusive: 5 bytes from offset 10 give "bytes=10-14".
  if (length > 0) return fmt::format("bytes={}-{}", offset, offset + length - 1);
  return fmt::format("bytes={}-", offset);
}

bool ParseContentRange(std::string_view text, uint64_t* first, uint64_t* last, uint64_t* total) {
  auto number = [](std::string_view t, uint64_t* out) {
    int64_t v = 0;
    if (!XmlReader::ParseSize(t, &v)) return false;
    *out = static_cast<uint64_t>(v);
    return true;
  };
  constexpr std::string_view kUnit = "bytes ";
  if (text.substr(0, kUnit.size()) != kUnit) return false;
  text.remove_prefix(kUnit.size());
  const size_t dash = text.find('-');
  const size_t slash = text.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) {
    return false;
  }
  if (!number(text.substr(0, dash), first) ||
      !number(text.substr(dash + 1, slash - dash - 1), last) || *last < *first) {
    return false;
  }
  std::string_view t = text.substr(slash + 1);
  *total = 0;
  // Positions count from 0, so the total must exceed the last one: "bytes 0-9/10" passes, "bytes
  // 0-9/9" does not.
  return t == "*" || (number(t, total) && *total > *last);
}

std::string RangeMismatch(const GetObjectResult& r, uint64_t object_offset, uint64_t length,
                          uint64_t kept, uint64_t size_limit) {
  uint64_t want;
  if (r.content_range.empty()) {
    if (object_offset > 0) {
      return fmt::format("the store sent no Content-Range for {}",
                         RangeHeader(object_offset, length));
    }
    want = length == 0 ? r.content_length : std::min<uint64_t>(length, r.content_length);
  } else {
    uint64_t first = 0, last = 0, total = 0;
    if (!ParseContentRange(r.content_range, &first, &last, &total)) {
      return fmt::format("the store sent the range \"{}\"", r.content_range);
    }
    // The difference is one less than the byte count, so for 10 bytes asked 0-9 passes and 0-10 is
    // refused.
    if (first != object_offset || (length > 0 && last - first >= length)) {
      return fmt::format("the store sent the range \"{}\" for {}", r.content_range,
                         RangeHeader(object_offset, length));
    }
    want = last - first + 1;
    // Short of the length asked, or of the object's end (where the total
    // is known) for a range to the end.
    const bool short_of_ask = length > 0 ? want < length : total > 0;
    // Asking 100 bytes of a 40-byte object passes with "bytes 0-39/40"; a total of "*" is 0 here
    // and never equals last + 1, so a short answer without a total is refused.
    if (short_of_ask && total != last + 1) {
      return fmt::format("the store sent the range \"{}\" for {} of an object that goes on",
                         r.content_range, RangeHeader(object_offset, length));
    }
    // Without the total nothing shows that a range to the end reached it,
    // but for the caller's size hint.
    if (length == 0 && total == 0 && want != size_limit) {
      return fmt::format(
          "the store sent the range \"{}\" for {} without the object's size, where {} bytes "
          "were expected",
          r.content_range, RangeHeader(object_offset, length), size_limit);
    }
  }
  if (kept != want) return fmt::format("the store sent {} of {} bytes", kept, want);
  return {};
}

}  // namespace s3
