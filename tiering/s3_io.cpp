/*
 * Holds the parts of S3IO that need no store access: InitForOsd keeps its arguments in the object,
 * the two buffer operations answer Ok without touching theirs, and the parser pair forwards to the
 * S3 layer's start and stop.
 */
#include "tiering/s3_io.h"

#include <fmt/format.h>

#include "tiering/s3/s3_client.h"

AbortPredicate ShouldAbortAwsTask;

namespace tiering {

std::string ListObjectsContext::ToStr() const {
  return fmt::format("(bcfg={} prefix={} marker={} batch={})", bcfg.ToStr(), prefix, marker, batch);
}

void S3IO::InitForOsd(uint16_t id_1, uint16_t id_2, bool flag, S3BucketCfg& cfg,
                      AbortPredicate pred) {
  owner_id_1 = id_1;
  owner_id_2 = id_2;
  owner_flag = flag;
  bucket_cfg = cfg;
  abort_pred = pred;
}

Status S3IO::PutJointObjectFromBuffer(JointPutContext&, char*, long) { return Status::Ok; }

Status S3IO::GetObjectToBuffer(Context&, char**) { return Status::Ok; }

void S3IO::InitParser() { s3::Init(); }

void S3IO::CleanupParser() { s3::Shutdown(); }

}  // namespace tiering
