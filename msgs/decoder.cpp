/*
 * Settles the charges that the inline Charge() cannot: the first one reads the budget from the
 * calling thread's application, and one that does not fit is logged and fails the cursor.
 */
#include "msgs/decoder.h"

#include "config/common_config.h"
#include "foundation/abstract_app.h"
#include "foundation/logger.h"
#include "foundation/pthread.h"

namespace {

uint64_t DecodeBudget() {
  AbstractApp* app = PThread::GetCurrentApp();
  ICommonConfig* cfg = app != nullptr ? app->common_config() : nullptr;
  return cfg != nullptr ? cfg->conn_max_decode_mem.Val() : Decoder::kDefaultDecodeBudget;
}

}  // namespace

bool Decoder::ChargeSlow(uint64_t bytes) {
  if (!Good()) return false;
  if (!budget_read_) {
    budget_ = DecodeBudget();
    budget_read_ = true;
  }
  // charged_ never exceeds budget_, so this subtraction cannot wrap, while charged_ + bytes could.
  if (bytes > budget_ - charged_) return Refuse(bytes);
  charged_ += bytes;
  return true;
}

bool Decoder::Refuse(uint64_t bytes) {
  NIMB_LOG(LogTopic::general, kLogWarn,
           "Refused to decode msg over the memory budget. budget={} needed={} "
           "msg_payload_buf_len={}",
           budget_, charged_ + bytes, size_);
  MarkFailed();
  return false;
}
