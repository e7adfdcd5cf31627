// Codec of a list of 16-bit ids: u32 size of the whole field (these 8 bytes
// included), u32 count, then the ids of 2 bytes each. The size and count are
// written as zeros first and filled in at the end, so a measuring pass over a
// null buffer gives the exact size.
#pragma once

#include <cstdint>
#include <vector>

#include "msgs/field_codecs.h"

namespace encdec {

// Writes the ids in list order.
void EncodeIdList(Encoder& e, std::vector<uint16_t> const& ids);

// Empties `ids` and reads the list into it; fails the decoder when the ids
// run short or would pass the decoder's memory budget (both before any is
// read) or the field did not take exactly its size.
void DecodeIdList(Decoder& d, std::vector<uint16_t>& ids);

}  // namespace encdec
