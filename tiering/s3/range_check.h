// The byte ranges of GetObject: the Range header of a request and the check
// that an answer is the range it asked for. Single GETs and the parts of a
// download both take an answer only after this check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tiering/s3/model.h"

namespace s3 {

// The exception name of a download part whose answer is not its range.
inline constexpr char kRangeMismatch[] = "RangeMismatch";

// "bytes=FIRST-LAST" for `length` bytes from `offset`; "bytes=FIRST-" (to
// the object's end) when `length` is 0.
std::string RangeHeader(uint64_t offset, uint64_t length);

// Parses "bytes FIRST-LAST/TOTAL" (TOTAL may be "*": *total is then 0).
bool ParseContentRange(std::string_view text, uint64_t* first, uint64_t* last, uint64_t* total);

// Why the answer `r` to a GET of `length` bytes from `object_offset`
// (length 0: to the object's end) is not that range, of which `kept` bytes
// were kept; empty when it is. An answer without a Content-Range stands for
// the whole object, so only for a range from 0, cut to the length asked
// (the client refuses a 200 to a range from further on before its body is
// read; any other status says nothing of where its bytes lie); fewer bytes
// than asked are only right when the object ends there. A range to the end
// ends where the store's total says; where the store sends "*" instead, it
// must bring `size_limit` bytes, the rest of the object by the caller's
// size hint (unused for a length asked).
std::string RangeMismatch(const GetObjectResult& r, uint64_t object_offset, uint64_t length,
                          uint64_t kept, uint64_t size_limit);

}  // namespace s3
