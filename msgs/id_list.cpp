/*
 * Writes and reads a counted list of 16-bit ids, checking the count before memory is reserved.
 */
#include "msgs/id_list.h"

namespace encdec {

void EncodeIdList(Encoder& e, std::vector<uint16_t> const& ids) {
  SizeCountWords words(e);
  uint32_t count = 0;
  for (uint16_t id : ids) {
    e % id;
    ++count;
  }
  words.Finish(count);
}

void DecodeIdList(Decoder& d, std::vector<uint16_t>& ids) {
  const uint32_t start = d.position();
  uint32_t size = 0;
  uint32_t count = 0;
  d % size % count;
  if (!d.Good()) return;
  ids.clear();
  // Widened first: in 32 bits a count of 0x80000000 would give 0 bytes.
  const uint64_t bytes = uint64_t{count} * sizeof(uint16_t);
  if (bytes > d.Remaining()) {
    d.MarkFailed();
    return;
  }
  if (!d.Charge(ContainerHeap<std::vector<uint16_t>>(count))) return;
  ids.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t id = 0;
    d % id;
    if (!d.Good()) return;
    ids.push_back(id);
  }
  // Three ids need size 14; on a mismatch the ids read stay in the vector.
  if (d.position() - start != size) d.MarkFailed();
}

}  // namespace encdec
