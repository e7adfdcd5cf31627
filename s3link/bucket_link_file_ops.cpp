// The per-file operations of the link operations: the export scope test,
// the export of one file (the bucket's object checked first, then a
// multipart upload carried out by the chunks' storage services, or one empty
// PUT for an empty file), the import of one file's data, and the chunk
// queries and marks of a file.
#include <list>
#include <string>

#include "cluster/stripe_pattern.h"
#include "foundation/logger.h"
#include "foundation/nimb_assert.h"
#include "s3link/bucket_link_file_op.h"
#include "s3link/bucket_link_ops.h"
#include "tiering/context.h"
#include "tiering/joint_put_context.h"
#include "tiering/s3_io.h"
#include "tiering/s3_store.h"

namespace s3link {

namespace {

// The recorded ETag text that means "no ETag known".
constexpr char kInvalidETag[] = "ETAG_INVALID";

// The body of the zero-byte upload: a system device that reads as empty, so
// that no file has to exist or be created for it.
constexpr char kEmptyBodySource[] = "/dev/null";

bool StartsWith(std::string const& text, std::string const& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// What the file records after an export of the given type: the new ETag
// unless the object went to another bucket, the key only when it changed.
void SetNewETagAndKey(uint32_t export_type, std::string const& etag, std::string const& key,
                      std::string& new_etag, std::string& new_key) {
  new_etag = export_type == BucketLinkOps::kExportOtherBucket ? std::string() : etag;
  new_key = export_type == BucketLinkOps::kExportOtherKey ? key : std::string();
}

// The run's threads write the link's result under its lock.
void RecordExportErr(BucketLink& link, NimbErr err) {
  BucketLink::WriteGuard guard(link);
  link.export_err = static_cast<uint32_t>(err);
}

}  // namespace

NimbErr BucketLinkOps::ImportFile(BucketLink const& link, std::string const&, DFS::FileInfo& info) {
  BucketLinkFileOp op(FileOpCode::Preload);
  OperateFileChunks(link, info, op, false);
  return op.err;
}

NimbErr BucketLinkOps::IsInExportScope(BucketLink const& link, std::string const& path,
                                       DFS::FileInfo& info) {
  ExportConfig const& cfg = link.export_cfg;
  if (cfg.scope == ExportScope::None) return NimbErr::Ignore;
  if (cfg.scope == ExportScope::All) return NimbErr::OK;
  const std::string key = DFS::GenS3KeyFromPath(path, link.dir);
  switch (cfg.scope) {
    case ExportScope::Pattern:
      return key == cfg.pattern ? NimbErr::OK : NimbErr::Ignore;
    case ExportScope::Prefix:
      return StartsWith(key, cfg.prefix) ? NimbErr::OK : NimbErr::Ignore;
    case ExportScope::DirtyWithPrefix:
      if (!StartsWith(key, cfg.prefix)) return NimbErr::Ignore;
      break;
    case ExportScope::DirtyWithPattern:
      if (key != cfg.pattern) return NimbErr::Ignore;
      break;
    default:
      break;
  }

  // The dirty test: a file that moves to another key goes; a file whose data
  // lies in the bucket goes when a chunk is dirty; any other file goes.
  NimbErr r = NimbErr::OK;
  if (!info.s3_info.key.empty() && info.s3_info.key != key) {
    r = NimbErr::OK;
  } else if (info.s3_info.ons3 != 0 && info.aux_3 < 2) {
    BucketLinkFileOp op(FileOpCode::CheckDirty);
    OperateFileChunks(link, info, op, false);
    if (op.err != NimbErr::OK) {
      NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to operate chunk op={} fi={} path={} err={}",
               static_cast<uint32_t>(FileOpCode::CheckDirty), info.ToStr(), path, op.err);
      return op.err;
    }
    r = op.any_dirty ? NimbErr::OK : NimbErr::InternalError;
  }
  const bool known = cfg.scope == ExportScope::DirtyOnly ||
                     cfg.scope == ExportScope::DirtyWithPrefix ||
                     cfg.scope == ExportScope::DirtyWithPattern;
  if (!known && r == NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed check file scope={} path={}",
             static_cast<uint32_t>(cfg.scope), path);
    return NimbErr::InvalidArgument;
  }
  return r;
}

NimbErr BucketLinkOps::NeedDoUpload(BucketLink const& link, std::string const& path,
                                    DFS::FileInfo& info) {
  return IsInExportScope(link, path, info);
}

NimbErr BucketLinkOps::ExportFile(BucketLink& link, std::string const& path, DFS::FileInfo& info,
                                  std::string& new_etag, std::string& new_key) {
  ExportConfig const& cfg = link.export_cfg;
  std::string key;
  if (cfg.name == NameRule::Same) {
    key = DFS::GenS3KeyFromPath(path, link.dir);
  } else if (cfg.name == NameRule::Suffix) {
    key = DFS::GenS3KeyFromPath(path, link.dir) + cfg.suffix;
  }
  const NimbErr r = CheckS3FileChanged(info, key, cfg.etag_scope);
  if (r == NimbErr::OK) {
    return info.size != 0 ? UploadObjectByMultipart(link, info, key, new_etag, new_key)
                          : UploadZeroObjDirectly(link, info, key, new_etag, new_key);
  }
  if (r == NimbErr::InternalError) RecordExportErr(link, r);
  return r;
}

NimbErr BucketLinkOps::CheckS3FileChanged(DFS::FileInfo& info, std::string const& key,
                                          ExportConfig::ETagScope etag_scope) {
  if (s3io == nullptr) {
    Assert(false, "export without an object I/O");
    return NimbErr::InternalError;
  }
  tiering::Context ctx;
  ctx.s3_key = key;
  const tiering::Status st = s3io->HeadObject(ctx, false);
  if (st == tiering::Status::S3NotFound) return NimbErr::OK;
  if (st != tiering::Status::Ok) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to HeadObject file={} err={}", info.ToStr(),
             st.ToStr());
    return NimbErr::InternalError;
  }
  std::string const& recorded = info.s3_info.etag;
  if (recorded == kInvalidETag || etag_scope == ExportConfig::ETagScope::DontCheckETag ||
      recorded == ctx.etag) {
    return NimbErr::OK;
  }
  NIMB_LOG(LogTopic::s3, kLogErr,
           "Failed to export file={} to s3, because remote s3 file changed, old_s3_etag={} "
           "new_s3_etag={}",
           info.ToStr(), recorded, ctx.etag);
  return NimbErr::RemoteChanged;
}

NimbErr BucketLinkOps::UploadObjectByMultipart(BucketLink const& link, DFS::FileInfo& info,
                                               std::string const& key, std::string& new_etag,
                                               std::string& new_key) {
  const uint64_t part_size = info.pattern != nullptr ? info.pattern->chunk_size : 0;
  const uint64_t size = static_cast<uint64_t>(info.size);
  if (part_size == 0 || s3io == nullptr) {
    Assert(false, "multipart export without a chunk size or an object I/O");
    return NimbErr::InvalidArgument;
  }
  const uint64_t nr_parts = (size + part_size - 1) / part_size;
  if (nr_parts > kMaxUploadParts) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Cant put file={} size={} larger than thresold={}",
             info.ToStr(), size, kMaxUploadParts * part_size);
    return NimbErr::ArgumentTooLarge;
  }
  const S3BucketCfg cfg = s3io->bucket_cfg;
  std::string upload_id;
  const tiering::Status created = s3io->CreateMultipartUploadID(cfg, key, upload_id);
  // No client is a condition of this node that may pass (RpcSendFailed,
  // repeated as for every other operation); a store that refused is not.
  if (created != tiering::Status::Ok) return created.ToNimbErr();
  if (upload_id.empty()) return NimbErr::S3Error;

  BucketLinkFileOp op(FileOpCode::UploadPart);
  op.upload_id = upload_id;
  op.key = key;
  OperateFileChunks(link, info, op, false);
  if (op.err != NimbErr::OK) {
    NIMB_LOG(LogTopic::s3, kLogErr, "Failed to export file={} err={}", info.ToStr(), op.err);
    return op.err;
  }
  std::list<tiering::JointPutCompletedPart> parts;
  for (auto const& [number, etag] : op.parts) {
    tiering::JointPutCompletedPart part;
    part.part_number = static_cast<int32_t>(number);
    part.etag = etag;
    parts.push_back(std::move(part));
  }
  std::string etag;
  if (s3io->CompleteMultipartUpload(cfg, key, upload_id, parts, etag) == tiering::Status::Ok) {
    SetNewETagAndKey(GetExportType(link, key, info), etag, key, new_etag, new_key);
    NIMB_LOG(LogTopic::s3, kLogDbg, "new_s3_etag={}, new_s3_key={}", new_etag, new_key);
    return NimbErr::OK;
  }

  // Why the upload could not be completed: the object the file records is
  // gone, or it changed, or neither (the unfinished upload stays with the
  // bucket).
  tiering::Context ctx;
  ctx.s3_key = info.s3_info.key;
  const tiering::Status st = s3io->HeadObject(ctx, false);
  if (st == tiering::Status::S3NotFound) {
    NIMB_LOG(LogTopic::s3, kLogErr,
             "Failed to export file={} to s3, because it had been removed from remote s3. "
             "ignore it !",
             info.ToStr());
    return NimbErr::DontExist;
  }
  std::string const& recorded = info.s3_info.etag;
  if (st != tiering::Status::Ok || recorded == kInvalidETag || recorded == ctx.etag) {
    return NimbErr::InternalError;
  }
  NIMB_LOG(LogTopic::s3, kLogErr,
           "Failed to export file={} to s3, because remote s3 file changed, old_s3_etag={}, "
           "new_s3_etag={}",
           info.ToStr(), recorded, ctx.etag);
  return NimbErr::RemoteChanged;
}

NimbErr BucketLinkOps::UploadZeroObjDirectly(BucketLink const& link, DFS::FileInfo& info,
                                             std::string const& key, std::string& new_etag,
                                             std::string& new_key) {
  if (s3io == nullptr) {
    Assert(false, "export without an object I/O");
    return NimbErr::InternalError;
  }
  // Every number of the context is 0: the object's owner, project, size and
  // time metadata are 0.
  tiering::Context ctx;
  ctx.s3_key = key;
  ctx.local_file = kEmptyBodySource;
  const tiering::Status st = s3io->PutObject(ctx);
  if (st != tiering::Status::Ok) {
    NIMB_LOG(LogTopic::s3, kLogWarn, "Failed to export 0 byte file to s3, err={}", st.ToStr());
    return NimbErr::InternalError;
  }
  SetNewETagAndKey(GetExportType(link, key, info), ctx.etag, key, new_etag, new_key);
  NIMB_LOG(LogTopic::s3, kLogDbg, "new_s3_etag={} new_s3_key={}", new_etag, new_key);
  return NimbErr::OK;
}

uint32_t BucketLinkOps::GetExportType(BucketLink const& link, std::string const& key,
                                      DFS::FileInfo& info) {
  const uint32_t import_id = link.import_cfg.bucket_id;
  const uint32_t export_id = link.export_cfg.bucket_id;
  if (import_id != export_id) {
    if (s3_store == nullptr) {
      Assert(false, "export type without the bucket configurations");
      return kExportOtherBucket;
    }
    const S3BucketCfg from = s3_store->GetS3BucketCfg(import_id);
    const S3BucketCfg to = s3_store->GetS3BucketCfg(export_id);
    if (from.host != to.host || from.bucket != to.bucket) {
      NIMB_LOG(LogTopic::s3, kLogDbg,
               "Export different bucket, import=({},{},{}), export=({},{},{})", import_id,
               from.host, from.bucket, export_id, to.host, to.bucket);
      return kExportOtherBucket;
    }
  }
  return key == info.s3_info.key ? kExportSameKey : kExportOtherKey;
}

BucketLinkOps::FileExportedCheck BucketLinkOps::CheckFileExported(BucketLink const& link,
                                                                  std::string const&,
                                                                  DFS::FileInfo& info) {
  BucketLinkFileOp op(FileOpCode::CheckExported);
  OperateFileChunks(link, info, op, false);
  FileExportedCheck check;
  check.failed = op.err != NimbErr::OK;
  check.exported = !check.failed && op.all_exported;
  return check;
}

NimbErr BucketLinkOps::SetFileDontUpload(BucketLink const& link, std::string const&,
                                         DFS::FileInfo& info, bool flag) {
  BucketLinkFileOp op(FileOpCode::SetDontUpload);
  OperateFileChunks(link, info, op, flag);
  return op.err;
}

}  // namespace s3link
