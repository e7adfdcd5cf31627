// GetStatesAndMirrorGroupsRespMsg (1054): the management service's answer to
// GetStatesAndMirrorGroupsMsg: the targets' states and the mirror groups in
// one answer. Payload, in this order: target ids (u16 list), reach states
// (u8 list), consistency states (u8 list), mirror-group ids, masters and
// slaves (u16 lists), and the per-network reach text (a string; empty when
// the request did not ask for it with feature bit 0x2).
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "msgs/int_list_codec.h"
#include "msgs/net_message_enc_dec.h"

class GetStatesAndMirrorGroupsRespMsg : public NetMessageEncDec<GetStatesAndMirrorGroupsRespMsg> {
 public:
  static constexpr uint16_t kType = 1054;

  GetStatesAndMirrorGroupsRespMsg() : NetMessageEncDec(kType) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.target_ids % m.reach_states % m.consistency_states % m.group_ids % m.masters % m.slaves %
        encdec::Str(m.cidr_reach_text);
  }

  std::list<uint16_t> target_ids;
  std::list<uint8_t> reach_states;
  std::list<uint8_t> consistency_states;
  std::list<uint16_t> group_ids;
  std::list<uint16_t> masters;
  std::list<uint16_t> slaves;
  std::string cidr_reach_text;
};
