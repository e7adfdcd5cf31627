// The field forms of the pool record (the one binary value that holds all
// storage pools; little-endian, packed):
//   id set:        u32 field length (8 + 2n), u32 n, n x u16 ascending
//   layer list:    u32 field length, u32 layer count (4), the layers' id sets
//   node grouping: u32 field length, u32 layer count (4), per layer u32 node
//                  count and per node a u32 node id and its id set
//   node map:      u32 entry count, per entry u16 OSD id and u32 node id
// Lengths count the whole field from the first byte of the length itself.
// The writers fill the length and count words in at the end, so a pass over
// a null buffer measures; the readers fail the decoder on a short field, a
// length that does not match the bytes taken, or a layer count other than
// four, and never size anything by a count taken from the data. Every node
// of a set or map is charged to the decoder's memory budget before it is
// built (a repeated key builds none), so a record that would build past the
// budget fails the decoder there.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "msgs/decoder.h"
#include "msgs/encoder.h"

namespace pool_record {

using IdSet = std::set<uint16_t>;
using NodeGrouping = std::map<uint32_t, IdSet>;

void PutIdSet(Encoder& e, const IdSet& ids);
// Leaves `ids` as it was when the length or count runs short; otherwise
// replaces it by the ids read (a repeated id is kept once).
void GetIdSet(Decoder& d, IdSet& ids);

void PutLayerList(Encoder& e, const std::vector<IdSet>& layers);
void GetLayerList(Decoder& d, std::vector<IdSet>& layers);

void PutNodeGrouping(Encoder& e, const std::vector<NodeGrouping>& grouping);
// A node that repeats within one layer takes the later set.
void GetNodeGrouping(Decoder& d, std::vector<NodeGrouping>& grouping);

void PutNodeMap(Encoder& e, const std::map<uint16_t, uint32_t>& osd_nodes);
// A repeated OSD takes the later node.
void GetNodeMap(Decoder& d, std::map<uint16_t, uint32_t>& osd_nodes);

}  // namespace pool_record
