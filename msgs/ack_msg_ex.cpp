#include "msgs/ack_msg_ex.h"

#include <string>

#include "foundation/abstract_app.h"
#include "foundation/program.h"
#include "net/acknowledgment_store.h"

bool AckMsgEx::Process(RespCtx&) {
  Program::app->ack_store()->ReceivedAck(std::string(text));
  return true;
}
