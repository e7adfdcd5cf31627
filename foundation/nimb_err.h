// NimbErr: the one result code of the whole file system. Every operation that
// can fail in an expected way returns it, and it travels as a 32-bit unsigned
// value inside response messages. NimbErrToStr and the fmt formatter turn a
// code into its name for log lines and printed output.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

enum class NimbErr : uint32_t {
  OK = 0,
  InternalError = 1,
  Interrupted = 2,
  RpcSendFailed = 3,
  RpcTimedout = 4,
  UknownNode = 5,
  NotOwner = 6,
  AlreadyExist = 7,
  DontExist = 8,
  InUse = 9,
  AttrOutdated = 10,
  RedirtyData = 11,
  NotDir = 12,
  NotEmpty = 13,
  NoSpaceLeft = 14,
  UnknownOsd = 15,
  WouldBlock = 16,
  InodeNotInlined = 17,
  SaveError = 18,
  ArgumentTooLarge = 19,
  InvalidArgument = 20,
  BadAddress = 21,
  TryAgain = 22,
  PossibleServerCrashed = 23,
  PermissionDenied = 24,
  QuotaExceeded = 25,
  OutOfMemory = 26,
  NumericalValueOutOfRange = 27,
  NoDataAvailable = 28,
  NotSupported = 29,
  UnknownPool = 30,
  IoError = 31,
  ReadonlyFilesystem = 32,
  CompressFailed = 33,
  S3Error = 34,
  MgrNotMaster = 35,
  S3WorkerBusy = 36,
  QuantityExceeded = 37,
  FatalError = 38,
  ShareViolation = 39,
  RemoteFilesystemError = 40,
  ArgumentListTooLong = 41,
  RemoteChanged = 42,
  Abort = 43,
  Ignore = 44,
  NameTooLong = 51,
  NewSeqNoBase = 54,
};

// The name of a code ("OK", "TryAgain", ...); "UNEXPECTED ERR" for a value
// that has no name.
std::string NimbErrToStr(NimbErr err);

// Prints a NimbErr as its name. Only a bare "{}" replacement field is
// accepted.
template <>
struct fmt::formatter<NimbErr> {
  constexpr auto parse(fmt::format_parse_context& ctx) -> decltype(ctx.begin()) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for NimbErr");
    return it;
  }
  template <typename FormatContext>
  auto format(NimbErr err, FormatContext& ctx) const -> decltype(ctx.out()) {
    return fmt::format_to(ctx.out(), "{}", NimbErrToStr(err));
  }
};
