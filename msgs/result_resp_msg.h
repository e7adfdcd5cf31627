// ResultRespMsg<T>: base of the metadata-service answers that this system
// reads only for their result: the first u32 of the payload, a NimbErr.
// Bytes after it belong to the answer's other fields, which the readers of
// each answer decode where they need them; the result decoder ignores them.
#pragma once

#include <cstdint>

#include "foundation/nimb_err.h"
#include "msgs/net_message_enc_dec.h"

template <typename T>
class ResultRespMsg : public NetMessageEncDec<T> {
 public:
  explicit ResultRespMsg(uint16_t type, NimbErr r = NimbErr::OK)
      : NetMessageEncDec<T>(type), result(static_cast<uint32_t>(r)) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.result;
  }

  // The result code that the typed send returns for this answer.
  NimbErr RpcResult() const { return static_cast<NimbErr>(result); }

  uint32_t result;
};
