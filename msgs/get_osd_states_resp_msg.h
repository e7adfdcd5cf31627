// GetOsdStatesRespMsg (1050): the management service's answer to
// GetOsdStatesMsg: per target its reach state and consistency state, as three
// lists paired by position. Payload: the ids (u16 list), the reach states (u8
// list), the consistency states (u8 list).
#pragma once

#include <cstdint>
#include <list>

#include "msgs/int_list_codec.h"
#include "msgs/net_message_enc_dec.h"

class GetOsdStatesRespMsg : public NetMessageEncDec<GetOsdStatesRespMsg> {
 public:
  static constexpr uint16_t kType = 1050;

  GetOsdStatesRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.ids % m.reach_states % m.consistency_states;
  }

  std::list<uint16_t> ids;
  std::list<uint8_t> reach_states;
  std::list<uint8_t> consistency_states;
};
