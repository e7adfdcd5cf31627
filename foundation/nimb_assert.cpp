/*
 * A true condition returns before any logging; a false one logs its description.
 */
#include "foundation/nimb_assert.h"

#include "foundation/logger.h"

void Assert(bool condition, std::string description) {
  if (condition) return;
  NIMB_LOG_AS(LogTopic::general, kLogInfo, "Assert", "Unexpected condition {}", description);
}
