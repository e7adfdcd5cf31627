#include "cluster/msgs/get_pool_resp_msg.h"

#include "cluster/pool.h"
#include "msgs/field_codecs.h"

void GetPoolRespMsg::EncodePayload(Encoder& e) const {
  e % static_cast<uint64_t>(pools.size());
  for (auto const& pool : pools) pool->EncodeEntry(e);
}

namespace {

using encdec::ContainerHeap;
using encdec::HeapBlock;

// A pool and its three capacity pools, each in the shared block that
// std::make_shared makes (the object and 16 bytes of counts), and the arrays
// of four layers that their constructors make: the layers of each, and the
// OSDs' layers by node. The members that the entry fills in are charged as
// they are decoded.
constexpr uint64_t kPoolHeap =
    HeapBlock(sizeof(Pool) + 16) + HeapBlock(sizeof(OsdCapacityPools) + 16) +
    2 * HeapBlock(sizeof(NodeCapacityPools) + 16) +
    3 * ContainerHeap<std::vector<CapacityPools::Layer>>(kNumCapacityLayers) +
    ContainerHeap<std::vector<OsdCapacityPools::NodeGrouping>>(kNumCapacityLayers);

}  // namespace

bool GetPoolRespMsg::DecodePayload(char const* buf, unsigned long len) {
  Decoder d(buf, len);
  uint64_t count = 0;
  d % count;
  std::vector<std::shared_ptr<Pool>> read;
  // Every entry takes bytes, so the count cannot outrun the payload; the
  // list grows as entries decode.
  for (uint64_t i = 0; i < count && d.Good(); ++i) {
    if (!d.Charge(encdec::GrowthHeap(read) + kPoolHeap)) return false;
    auto pool = std::make_shared<Pool>(0, "");
    if (!pool->InitFromDesBuf(d)) return false;
    read.push_back(std::move(pool));
  }
  if (!d.Good()) return false;
  pools.swap(read);
  return true;
}
