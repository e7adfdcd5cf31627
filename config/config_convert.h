// ConfigConvert: the converters of the size-valued settings. Each reads a
// size text strictly (decimal number, optional unit letter b/k/m/g/t/p/e for
// powers of 1024) into a byte count and answers false to refuse the text.
#pragma once

#include <string>

class ConfigConvert {
 public:
  // Any size that fits in 64 bits.
  static bool HumanStrToUInt64Limit(std::string& text, unsigned long& count);
  // 5 MiB to 5 GiB inclusive.
  static bool S3AwsBufferSize(std::string& text, unsigned long& count);
  // 1 MiB to 1 GiB inclusive.
  static bool S3AwsSfileBufferSize(std::string& text, unsigned long& count);
  // The decode budget of one message: any size of at least 1 MiB (below,
  // ordinary answers no longer decode). A budget above the most that one
  // frame can build (a 128 MiB frame of the smallest items builds some GiB)
  // is taken as that most: it never refuses a frame.
  static bool DecodeMemBudget(std::string& text, unsigned long& count);
};
