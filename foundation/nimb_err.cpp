/*
 * Turns a numeric result code into its name through a table that is indexed by the code itself.
 * Row order is therefore a contract: row n must hold the name of the enumerator with value n, and
 * unused values keep an empty row so that later names stay in place.
 */
#include "foundation/nimb_err.h"

#include <array>

namespace {

// Names of the codes 0 to 54; an empty entry is a value without a name.
constexpr std::array<const char*, 55> kNimbErrNames = {
    "OK",                        // 0
    "InternalError",             // 1
    "Interrupted",               // 2
    "RpcSendFailed",             // 3
    "RpcTimedout",               // 4
    "UknownNode",                // 5
    "NotOwner",                  // 6
    "AlreadyExist",              // 7
    "DontExist",                 // 8
    "InUse",                     // 9
    "AttrOutdated",              // 10
    "RedirtyData",               // 11
    "NotDir",                    // 12
    "NotEmpty",                  // 13
    "NoSpaceLeft",               // 14
    "UnknownOsd",                // 15
    "WouldBlock",                // 16
    "InodeNotInlined",           // 17
    "SaveError",                 // 18
    "ArgumentTooLarge",          // 19
    "InvalidArgument",           // 20
    "BadAddress",                // 21
    "TryAgain",                  // 22
    "PossibleServerCrashed",     // 23
    "PermissionDenied",          // 24
    "QuotaExceeded",             // 25
    "OutOfMemory",               // 26
    "NumericalValueOutOfRange",  // 27
    "NoDataAvailable",           // 28
    "NotSupported",              // 29
    "UnknownPool",               // 30
    "IoError",                   // 31
    "ReadonlyFilesystem",        // 32
    "CompressFailed",            // 33
    "S3Error",                   // 34
    "MgrNotMaster",              // 35
    "S3WorkerBusy",              // 36
    "QuantityExceeded",          // 37
    "FatalError",                // 38
    "ShareViolation",            // 39
    "RemoteFilesystemError",     // 40
    "ArgumentListTooLong",       // 41
    "RemoteChanged",             // 42
    "Abort",                     // 43
    "Ignore",                    // 44
    "",
    "",
    "",
    "",
    "",
    "",             // 45-50
    "NameTooLong",  // 51
    "",
    "",              // 52-53
    "NewSeqNoBase",  // 54
};

}  // namespace

// The size test comes first, because a code read from a message can hold any 32-bit value and must
// not index past the 55 rows. The second test reads the first character, so no row may be null; a
// gap is an empty string instead. Code 51 gives "NameTooLong", 52 lands on an empty row and 55
// fails the size test, so the last two give the fallback text.
std::string NimbErrToStr(NimbErr err) {
  const auto code = static_cast<uint32_t>(err);
  if (code < kNimbErrNames.size() && kNimbErrNames[code][0] != '\0') return kNimbErrNames[code];
  return "UNEXPECTED ERR";
}
