#include "cluster/pool_record.h"

#include <cstring>
#include <type_traits>

#include "cluster/capacity_pools.h"
#include "msgs/field_codecs.h"

namespace pool_record {
namespace {

// A u32 entry count in front of a run, written as 0 first and filled in at
// the end when the buffer had room for it.
class CountWord {
 public:
  explicit CountWord(Encoder& e)
      : at_(e.Good() && e.HasRoom(e.position(), 4) ? e.buffer() + e.position() : nullptr) {
    e % uint32_t{0};
  }
  void Finish(uint32_t count) {
    if (at_ != nullptr) std::memcpy(at_, &count, 4);
  }

 private:
  char* at_;
};

// Reads the length and count words of a sized field; false (decoder failed)
// when they run short.
bool GetHead(Decoder& d, uint32_t* length, uint32_t* count) {
  d % *length % *count;
  return d.Good();
}

// Checks the stored length against the bytes the field took.
void CheckLength(Decoder& d, uint32_t start, uint32_t length) {
  if (d.Good() && d.position() - start != length) d.MarkFailed();
}

// Where `key` is in the set or map `c`, its node built when it is not there
// yet: the node is charged to the decoder first, and a key that is there
// already builds and charges nothing. c.end() when the budget refuses the
// node.
template <typename Container>
typename Container::iterator PlaceCharged(Decoder& d, Container& c,
                                          typename Container::key_type key) {
  constexpr bool kIsSet =
      std::is_same_v<typename Container::key_type, typename Container::value_type>;
  const auto at = c.lower_bound(key);
  if (at != c.end()) {
    if constexpr (kIsSet) {
      if (*at == key) return at;
    } else {
      if (at->first == key) return at;
    }
  }
  if (!d.Charge(encdec::NodeHeap<Container>())) return c.end();
  if constexpr (kIsSet) {
    return c.emplace_hint(at, key);
  } else {
    return c.try_emplace(at, key);
  }
}

}  // namespace

void PutIdSet(Encoder& e, const IdSet& ids) {
  encdec::SizeCountWords words(e);
  for (uint16_t id : ids) e % id;
  words.Finish(static_cast<uint32_t>(ids.size()));
}

void GetIdSet(Decoder& d, IdSet& ids) {
  const uint32_t start = d.position();
  uint32_t length = 0;
  uint32_t count = 0;
  if (!GetHead(d, &length, &count)) return;
  ids.clear();
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t id = 0;
    d % id;
    if (!d.Good() || PlaceCharged(d, ids, id) == ids.end()) return;
  }
  CheckLength(d, start, length);
}

// The head of a per-layer list; the capacity objects hold exactly four
// layers, so any other count fails the decoder.
bool GetLayersHead(Decoder& d, uint32_t* length) {
  uint32_t count = 0;
  if (!GetHead(d, length, &count)) return false;
  if (count != kNumCapacityLayers) {
    d.MarkFailed();
    return false;
  }
  return true;
}

void PutLayerList(Encoder& e, const std::vector<IdSet>& layers) {
  encdec::SizeCountWords words(e);
  for (const IdSet& layer : layers) PutIdSet(e, layer);
  words.Finish(static_cast<uint32_t>(layers.size()));
}

void GetLayerList(Decoder& d, std::vector<IdSet>& layers) {
  const uint32_t start = d.position();
  uint32_t length = 0;
  if (!GetLayersHead(d, &length)) return;
  layers.clear();
  for (uint32_t i = 0; i < kNumCapacityLayers && d.Good(); ++i) GetIdSet(d, layers.emplace_back());
  CheckLength(d, start, length);
}

void PutNodeGrouping(Encoder& e, const std::vector<NodeGrouping>& grouping) {
  encdec::SizeCountWords words(e);
  for (const NodeGrouping& layer : grouping) {
    CountWord nodes(e);
    for (const auto& [node, osds] : layer) {
      e % node;
      PutIdSet(e, osds);
    }
    nodes.Finish(static_cast<uint32_t>(layer.size()));
  }
  words.Finish(static_cast<uint32_t>(grouping.size()));
}

void GetNodeGrouping(Decoder& d, std::vector<NodeGrouping>& grouping) {
  const uint32_t start = d.position();
  uint32_t length = 0;
  if (!GetLayersHead(d, &length)) return;
  grouping.clear();
  for (uint32_t i = 0; i < kNumCapacityLayers && d.Good(); ++i) {
    NodeGrouping& layer = grouping.emplace_back();
    uint32_t nodes = 0;
    d % nodes;
    for (uint32_t j = 0; j < nodes && d.Good(); ++j) {
      uint32_t node = 0;
      d % node;
      IdSet osds;
      GetIdSet(d, osds);
      if (!d.Good()) break;
      const auto at = PlaceCharged(d, layer, node);
      if (at != layer.end()) at->second = std::move(osds);
    }
  }
  CheckLength(d, start, length);
}

void PutNodeMap(Encoder& e, const std::map<uint16_t, uint32_t>& osd_nodes) {
  CountWord entries(e);
  for (const auto& [osd, node] : osd_nodes) e % osd % node;
  entries.Finish(static_cast<uint32_t>(osd_nodes.size()));
}

void GetNodeMap(Decoder& d, std::map<uint16_t, uint32_t>& osd_nodes) {
  uint32_t count = 0;
  d % count;
  if (!d.Good()) return;
  osd_nodes.clear();
  for (uint32_t i = 0; i < count && d.Good(); ++i) {
    uint16_t osd = 0;
    uint32_t node = 0;
    d % osd % node;
    if (!d.Good()) break;
    const auto at = PlaceCharged(d, osd_nodes, osd);
    if (at != osd_nodes.end()) at->second = node;
  }
}

}  // namespace pool_record
