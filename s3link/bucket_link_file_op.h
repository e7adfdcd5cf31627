// s3link::BucketLinkFileOp: one per-file operation on the chunks of a file
// (load its data from the bucket, upload it as parts of a multipart upload,
// ask whether it is dirty or exported, mark it as needing no upload). The
// caller fills `op` (and, for an upload, `upload_id` and `key`), hands the
// record to BucketLinkOps::OperateFileChunks, which sends one chunk request
// per storage target and folds the answers into the result members. A plain
// value owned by the caller.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "foundation/nimb_err.h"
#include "s3link/msgs/bucket_link_chunk_op_resp_msg.h"

namespace s3link {

// What the storage services are asked to do with each chunk of a file.
enum class FileOpCode : uint32_t {
  Preload = 1,        // load the chunk from the object store; answers its hot size
  UploadPart = 2,     // upload the chunk as parts of `upload_id`; answers the parts
  CheckDirty = 3,     // answer 1 when the chunk is dirty
  CheckExported = 4,  // answer 1 when the chunk is exported
  SetDontUpload = 5,  // mark the chunk as needing no upload
};

struct BucketLinkFileOp {
  explicit BucketLinkFileOp(FileOpCode code) : op(code) {}

  FileOpCode op;
  std::string upload_id;  // UploadPart: the multipart upload
  std::string key;        // UploadPart: the object key
  // The parts the chunks reported (part number, ETag), in chunk order.
  std::list<BucketLinkChunkOpRespMsg::Part> parts;
  bool any_dirty = false;     // a chunk reported that it is dirty
  bool all_exported = true;   // cleared when a chunk reported that it is not exported
  NimbErr err = NimbErr::OK;  // the error of the first failing chunk
};

}  // namespace s3link
