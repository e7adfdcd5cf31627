#include "cluster/msgs/get_pool_resp_msg.h"

#include "cluster/pool.h"
#include "msgs/field_codecs.h"

void GetPoolRespMsg::EncodePayload(Encoder& e) const {
  e % static_cast<uint64_t>(pools.size());
  for (auto const& pool : pools) pool->EncodeEntry(e);
}

bool GetPoolRespMsg::DecodePayload(char const* buf, unsigned long len) {
  Decoder d(buf, len);
  uint64_t count = 0;
  d % count;
  std::vector<std::shared_ptr<Pool>> read;
  // Every entry takes bytes, so the count cannot outrun the payload.
  for (uint64_t i = 0; i < count && d.Good(); ++i) {
    if (!d.Charge(encdec::ItemCost<decltype(read)>() + encdec::HeapBlock(sizeof(Pool) + 16))) {
      return false;
    }
    auto pool = std::make_shared<Pool>(0, "");
    if (!pool->InitFromDesBuf(d)) return false;
    read.push_back(std::move(pool));
  }
  if (!d.Good()) return false;
  pools.swap(read);
  return true;
}
