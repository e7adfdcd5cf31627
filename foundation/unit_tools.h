// UnitTools: static helpers for byte sizes and time spans written for
// people: reading a size or span with a unit letter, validating such a text,
// printing a byte count with a unit, and converting between unit names and
// factors. Byte units are powers of 1024 unless a flag asks for powers of
// 1000. No instances; the only state is a lazily built table of time units.
#pragma once

#include <string>

// The kind of file system of a quota block device. Quota block counts of
// `Xfs` are in 512-byte blocks; every other kind counts bytes.
enum class QuotaBlockDeviceFsType : int {
  Unknown = 0,
  Ext = 1,
  Xfs = 2,
  Zfs = 3,
};

class UnitTools {
 public:
  UnitTools() = delete;

  // Reading and checking texts. The lenient readers never fail; a product
  // beyond the signed 64-bit range comes out as the nearest end of the range.
  static long HumanStrToInt64(char const* s);
  static bool IsValidHumanStr(std::string s);
  static bool HumanStrToUInt64Limit(std::string const& s, unsigned long& out, unsigned long limit,
                                    bool pow1024, bool refuse_b);
  static long TimeHumanStrToInt64(char const* s);
  static bool IsValidTimeHumanStr(std::string s);

  // Printing.
  static std::string Int64ToHumanStr(long v);
  static std::string UInt64ToHumanStr(unsigned long v, bool pow1024);
  static std::string Int64ToHumanStrDecimal(long v, bool pow1024);
  static std::string QuotaBlockCountToHumanStr(unsigned long count, QuotaBlockDeviceFsType kind);

  // Converting. Results are cut toward zero.
  static long KBToByte(double v);
  static long MBToByte(double v);
  static long GBToByte(double v);
  static long TBToByte(double v);
  static long PBToByte(double v);
  static double ByteToMB(double v);
  static double ByteToXbyte(long bytes, std::string* unit);
  static double ByteToXbyte(long bytes, std::string* unit, bool round);
  static double MBToXbyte(long mb, std::string* unit);
  static double MBToXbyte(long mb, std::string* unit, bool round);
  static long XbyteToByte(double v, std::string unit);
  static std::string NormalizeByteUnits(std::string unit);
  static double ByteUnitToDouble(std::string unit);
  static unsigned long QuotaBlockCountToByte(unsigned long count, QuotaBlockDeviceFsType kind);
};
