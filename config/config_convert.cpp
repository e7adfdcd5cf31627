/*
 * Turns size texts into byte counts: one strict parse takes what fits in an unsigned long, and the
 * bounded converters go through a shared helper that adds an inclusive range check.
 */
#include "config/config_convert.h"

#include <limits>

#include "foundation/unit_tools.h"

namespace {

constexpr unsigned long kMiB = 1UL << 20;
constexpr unsigned long kGiB = 1UL << 30;

// The parse must come first, since count is compared only once it holds a parsed size. 4M gives
// 4194304, below the 5242880 that S3AwsBufferSize needs but inside S3AwsSfileBufferSize.
bool ReadInRange(std::string& text, unsigned long& count, unsigned long low, unsigned long high) {
  return ConfigConvert::HumanStrToUInt64Limit(text, count) && count >= low && count <= high;
}

}  // namespace

bool ConfigConvert::HumanStrToUInt64Limit(std::string& text, unsigned long& count) {
  return UnitTools::HumanStrToUInt64Limit(text, count, std::numeric_limits<unsigned long>::max(),
                                          true, false);
}

bool ConfigConvert::S3AwsBufferSize(std::string& text, unsigned long& count) {
  return ReadInRange(text, count, 5 * kMiB, 5 * kGiB);
}

bool ConfigConvert::S3AwsSfileBufferSize(std::string& text, unsigned long& count) {
  return ReadInRange(text, count, kMiB, kGiB);
}

bool ConfigConvert::DecodeMemBudget(std::string& text, unsigned long& count) {
  return ReadInRange(text, count, kMiB, std::numeric_limits<unsigned long>::max());
}
