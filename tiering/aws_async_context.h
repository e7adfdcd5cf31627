// AwsAsyncContext: the caller context a large-object transfer carries: the
// owner values of the object I/O that started it, handed back to the
// process-wide abort predicate. The transfer handle holds it through a
// shared pointer.
//
// TransferAbortCheck is the progress callback of every transfer manager of
// the S3 clients: it asks the abort predicate (ShouldAbortAwsTask) about the
// transfer that reported progress and aborts the transfer when the
// predicate says so.
#pragma once

#include <cstdint>
#include <memory>

#include "tiering/s3/async_caller_context.h"
#include "tiering/s3/transfer_handle.h"
#include "tiering/s3/transfer_manager.h"

class AwsAsyncContext : public s3::AsyncCallerContext {
 public:
  AwsAsyncContext(uint16_t id_1, uint16_t id_2, bool flag)
      : owner_id_1(id_1), owner_id_2(id_2), owner_flag(flag) {}
  ~AwsAsyncContext() override = default;

  uint16_t owner_id_1 = 0;
  uint16_t owner_id_2 = 0;
  bool owner_flag = false;
};

namespace tiering {

void TransferAbortCheck(s3::TransferManager* manager,
                        const std::shared_ptr<s3::TransferHandle>& handle);

}  // namespace tiering
