#include "msgs/ack_msg_ex.h"

#include <string>

#include "foundation/abstract_app.h"
#include "foundation/acknowledgment_store.h"
#include "foundation/program.h"

bool AckMsgEx::Process(RespCtx&) {
  // A process without an application or store awaits no acknowledgement:
  // the id is ignored, as the store ignores ids nobody awaits.
  AcknowledgmentStore* store = Program::app != nullptr ? Program::app->ack_store() : nullptr;
  if (store != nullptr) store->ReceivedAck(std::string(text));
  return true;
}
