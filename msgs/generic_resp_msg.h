// GenericRespMsg: a peer's control answer (type 4009), sent in place of the
// expected response: a control code and a details text. The request executor
// maps the code to a result; this class only carries it.
#pragma once

#include <cstdint>
#include <string_view>

#include "msgs/simple_msg.h"

enum GenericRespCtrl : uint32_t {
  CtrlTryAgain = 0,           // try again later; details: the reason
  CtrlIndirectCommError = 1,  // the peer failed to reach a further node
  CtrlNewSeqNoBase = 2,       // a new sequence-number base
  CtrlDeniedBySlaveMgr = 3,   // refused by a management service that is not master
  CtrlS3WorkerBusy = 4,       // the object-store reload worker is busy
};

class GenericRespMsg : public SimpleIntStringMsg {
 public:
  static constexpr uint16_t kType = 4009;

  GenericRespMsg() : SimpleIntStringMsg(kType) {}
  GenericRespMsg(uint32_t control_code, std::string_view details)
      : SimpleIntStringMsg(kType, control_code, details) {}

  uint32_t GetControlCode() const { return value; }
  std::string_view GetDetails() const { return GetText(); }
};
