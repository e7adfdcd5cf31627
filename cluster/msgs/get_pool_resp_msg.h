// GetPoolRespMsg (1067): the management service's answer to GetPoolMsg: the
// storage pools. Payload: u64 pool count, then each pool's entry in the form
// of the stored pool record (Pool::EncodeEntry), in list order.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "msgs/net_message.h"

class Pool;

class GetPoolRespMsg : public NetMessage {
 public:
  static constexpr uint16_t kType = 1067;

  GetPoolRespMsg() : NetMessage(kType) {}

  void EncodePayload(Encoder& e) const override;
  // Fails on a short or malformed entry; the pools read so far are dropped.
  bool DecodePayload(char const* buf, unsigned long len) override;

  std::vector<std::shared_ptr<Pool>> pools;
};
