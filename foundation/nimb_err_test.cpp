/*
 * Checks the code-to-name lookup at its edges, the fmt formatter built on it, and the exception
 * classes that carry their own class name. The lookup is tested once from raw numbers and once
 * from enumerators, so the name table and the enum are both tied to the same words.
 */
#include "foundation/nimb_err.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "foundation/exception.h"
#include "foundation/named_exception.h"

namespace {

TEST(NimbErrTest, NamesByCode) {
  struct Case {
    uint32_t code;
    const char* name;
  };
  // The rows sit around the borders of the table: 44 and 45 enclose the start of the unnamed
  // range, 50 and 51 its end, 54 is the last row and 55 the first value beyond it. The 32-bit
  // maximum stands for codes far outside.
  const Case cases[] = {
      {0, "OK"},
      {1, "InternalError"},
      {3, "RpcSendFailed"},
      {4, "RpcTimedout"},
      {5, "UknownNode"},
      {15, "UnknownOsd"},
      {22, "TryAgain"},
      {27, "NumericalValueOutOfRange"},
      {38, "FatalError"},
      {44, "Ignore"},
      {45, "UNEXPECTED ERR"},
      {50, "UNEXPECTED ERR"},
      {51, "NameTooLong"},
      {52, "UNEXPECTED ERR"},
      {53, "UNEXPECTED ERR"},
      {54, "NewSeqNoBase"},
      {55, "UNEXPECTED ERR"},
      {std::numeric_limits<uint32_t>::max(), "UNEXPECTED ERR"},
  };
  for (const auto& c : cases) {
    // The cast is valid for unnamed values too, because the enum has a fixed underlying type.
    EXPECT_EQ(NimbErrToStr(static_cast<NimbErr>(c.code)), c.name) << "code " << c.code;
  }
}

TEST(NimbErrTest, EveryNamedCodeHasItsEnumeratorWord) {
  // The enumerators carry the words of the names; a misplaced row in the
  // name table shows here.
  EXPECT_EQ(NimbErrToStr(NimbErr::OK), "OK");
  EXPECT_EQ(NimbErrToStr(NimbErr::Interrupted), "Interrupted");
  EXPECT_EQ(NimbErrToStr(NimbErr::UknownNode), "UknownNode");
  EXPECT_EQ(NimbErrToStr(NimbErr::NotOwner), "NotOwner");
  EXPECT_EQ(NimbErrToStr(NimbErr::AttrOutdated), "AttrOutdated");
  EXPECT_EQ(NimbErrToStr(NimbErr::InodeNotInlined), "InodeNotInlined");
  EXPECT_EQ(NimbErrToStr(NimbErr::PossibleServerCrashed), "PossibleServerCrashed");
  EXPECT_EQ(NimbErrToStr(NimbErr::NoDataAvailable), "NoDataAvailable");
  EXPECT_EQ(NimbErrToStr(NimbErr::CompressFailed), "CompressFailed");
  EXPECT_EQ(NimbErrToStr(NimbErr::S3WorkerBusy), "S3WorkerBusy");
  EXPECT_EQ(NimbErrToStr(NimbErr::RemoteFilesystemError), "RemoteFilesystemError");
  EXPECT_EQ(NimbErrToStr(NimbErr::Abort), "Abort");
  // Pins the number itself, since the value travels in messages.
  EXPECT_EQ(static_cast<uint32_t>(NimbErr::NewSeqNoBase), 54u);
}

TEST(NimbErrTest, FormatsAsName) {
  EXPECT_EQ(fmt::format("code={}", NimbErr::RpcTimedout), "code=RpcTimedout");
  EXPECT_EQ(fmt::format("err={}", NimbErr::TryAgain), "err=TryAgain");
  // A value without an enumerator still formats, as the fallback text.
  EXPECT_EQ(fmt::format("{}", static_cast<NimbErr>(52)), "UNEXPECTED ERR");
  // fmt::runtime moves the format check to run time; a literal "{:d}" could be rejected while
  // compiling and never reach the throw.
  EXPECT_THROW((void)fmt::format(fmt::runtime("{:d}"), NimbErr::OK), fmt::format_error);
}

TEST(ExceptionTest, WhatIsTheMessageAndNameIsTheClass) {
  const PThreadCreateException create("pthread_create failed err=11");
  EXPECT_STREQ(create.what(), "pthread_create failed err=11");
  EXPECT_EQ(create.name(), "PThreadCreateException");

  const SocketTimeoutException timeout(std::string("Receive timed out"));
  EXPECT_EQ(timeout.name(), "SocketTimeoutException");
  EXPECT_STREQ(timeout.what(), "Receive timed out");

  // Holding the base by reference keeps each object's real class and avoids copying; the name was
  // stored at construction, so it reads the same through the base.
  struct Case {
    const NamedException& e;
    const char* name;
  };
  const InvalidConfigException cfg("c");
  const ModuleInitException mod("m");
  const SignalException sig("Segmentation fault");
  const PThreadException join("Invalid argument");
  const CmdInterruptedException cmd("i");
  const SocketException sock("s");
  const SocketConnectException conn("c");
  const SocketDisconnectException disc("d");
  const SocketInterruptedPollException poll("p");
  const Case cases[] = {
      {cfg, "InvalidConfigException"},
      {mod, "ModuleInitException"},
      {sig, "SignalException"},
      {join, "PThreadException"},
      {cmd, "CmdInterruptedException"},
      {sock, "SocketException"},
      {conn, "SocketConnectException"},
      {disc, "SocketDisconnectException"},
      {poll, "SocketInterruptedPollException"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.name(), c.name);
}

// Catching by reference to the base keeps the derived object whole, so message and class name
// survive the wider handler.
TEST(ExceptionTest, SocketFailuresAreCaughtAsTheirBases) {
  try {
    throw SocketDisconnectException("peer closed");
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "peer closed");
    EXPECT_EQ(e.name(), "SocketDisconnectException");
  }
  try {
    throw InvalidArgsException("unknown argument --x");
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "unknown argument --x");
  }
}

}  // namespace
