#include "cluster/rpc_errno.h"

#include <array>

namespace {

// Indexed by the errno value; InternalError where no row is given.
constexpr std::array<int8_t, 131> MakeTable() {
  std::array<int8_t, 131> t{};
  for (auto& v : t) v = static_cast<int8_t>(NimbErr::InternalError);
  auto set = [&t](int e, NimbErr err) { t[e] = static_cast<int8_t>(err); };
  set(0, NimbErr::OK);
  set(1, NimbErr::PermissionDenied);           // EPERM
  set(2, NimbErr::DontExist);                  // ENOENT
  set(4, NimbErr::Interrupted);                // EINTR
  set(5, NimbErr::IoError);                    // EIO
  set(7, NimbErr::ArgumentListTooLong);        // E2BIG
  set(11, NimbErr::RedirtyData);               // EAGAIN
  set(12, NimbErr::OutOfMemory);               // ENOMEM
  set(14, NimbErr::BadAddress);                // EFAULT
  set(16, NimbErr::InUse);                     // EBUSY
  set(17, NimbErr::AlreadyExist);              // EEXIST
  set(20, NimbErr::NotDir);                    // ENOTDIR
  set(22, NimbErr::InvalidArgument);           // EINVAL
  set(27, NimbErr::ArgumentTooLarge);          // EFBIG
  set(28, NimbErr::NoSpaceLeft);               // ENOSPC
  set(30, NimbErr::ReadonlyFilesystem);        // EROFS
  set(34, NimbErr::NumericalValueOutOfRange);  // ERANGE
  set(36, NimbErr::NameTooLong);               // ENAMETOOLONG
  set(38, NimbErr::FatalError);                // ENOSYS
  set(39, NimbErr::NotEmpty);                  // ENOTEMPTY
  set(61, NimbErr::NoDataAvailable);           // ENODATA
  set(64, NimbErr::S3Error);                   // ENONET
  set(70, NimbErr::RpcSendFailed);             // ECOMM
  set(71, NimbErr::CompressFailed);            // EPROTO
  set(78, NimbErr::RemoteChanged);             // EREMCHG
  set(85, NimbErr::S3WorkerBusy);              // ERESTART
  set(95, NimbErr::NotSupported);              // EOPNOTSUPP
  set(110, NimbErr::RpcTimedout);              // ETIMEDOUT
  set(122, NimbErr::QuotaExceeded);            // EDQUOT
  set(130, NimbErr::MgrNotMaster);             // EOWNERDEAD
  return t;
}

constexpr std::array<int8_t, 131> kErrnoTable = MakeTable();

}  // namespace

NimbErr NimbErrFromErrno(uint32_t errno_value) {
  if (errno_value >= kErrnoTable.size()) return NimbErr::InternalError;
  return static_cast<NimbErr>(kErrnoTable[errno_value]);
}
