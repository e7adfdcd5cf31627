/*
 * Checks how typed settings turn text into values, check its format, report changes and print
 * themselves back. Tables pair texts with expected results and are run through freshly built
 * StaticConfig and DynamicConfig objects, while the size converters are tried both directly and
 * attached to a setting. A refusal is judged by its return code or exception and, where a value
 * was already stored, by that value staying put. Each test builds its own settings, so the tests
 * do not depend on their order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "config/cfg_convert.h"
#include "config/config_convert.h"
#include "config/dynamic_config.h"
#include "config/static_config.h"
#include "foundation/named_exception.h"

namespace {

// Also the base for wrapped negatives: "-5" read as unsigned long is 2^64 - 5, written here as
// kU64Max - 4.
constexpr unsigned long kU64Max = std::numeric_limits<unsigned long>::max();
constexpr unsigned long kMiB = 1UL << 20;
constexpr unsigned long kGiB = 1UL << 30;
// Needs a 64-bit unsigned long. 15 * kEiB still fits, while 16 * kEiB would be 2^64 and wrap to 0.
constexpr unsigned long kEiB = 1UL << 60;

// What InitStr stores for one text in a setting of each value type.
struct ReadCase {
  // Doubles as the expected value of a string setting, which keeps its text unchanged.
  std::string text;
  CfgInType kind;
  int as_int;
  unsigned int as_uint;
  // The magnitude is held against the type's range before the sign is applied: "-5" wraps to 65536
  // - 5 = 65531, but "-70000" is out of range and gives 65535.
  unsigned short as_ushort;
  unsigned long as_ulong;
  // A plain text is matched as a word, so "007" is false; a text read as a size is true when its
  // number is not zero, so there "007" is true.
  bool as_bool;
};

// The default "0" and the null converter leave the outcome to InitStr alone. A return code other
// than OK fails the test but still yields the stored value, so this suits only texts that are
// expected to be accepted.
template <typename T>
T StoreStatic(std::string const& text, CfgInType kind, bool strict) {
  StaticConfig<T> s("k", "0", kind, nullptr);
  EXPECT_EQ(s.InitStr(text, strict, nullptr), NimbErr::OK) << text;
  return s.Val();
}

template <typename T>
T StoreDynamic(std::string const& text, CfgInType kind, bool strict) {
  DynamicConfig<T> d("k", "0", kind, nullptr);
  bool changed = false;
  EXPECT_EQ(d.InitStr(text, strict, &changed), NimbErr::OK) << text;
  // The setting starts from "0", which reads as T{}, so a change must be reported exactly when the
  // result differs from T{}: "007" reports one, "-0" does not. This would not hold for
  // std::string, whose starting value would be "0" and not the empty text.
  EXPECT_EQ(changed, d.Val() != T{}) << text;
  return d.Val();
}

TEST(TypedSettingsTest, LenientReadingOfEveryValueType) {
  using P = CfgInType;
  // Reading stops at the first character that does not fit, so "3.7" gives 3 and "0x10" gives 0.
  // As a size, "5k" is 5 * 1024 = 5120. Values beyond the range stop at the bound: "3000000000"
  // becomes 2147483647 as int. For unsigned int, "-3000000000" has a magnitude that fits, so it
  // wraps to 4294967296 - 3000000000 = 1294967296.
  const std::vector<ReadCase> cases = {
      // The probe texts, plain.
      {"0x10", P::Plain, 0, 0, 0, 0, false},
      {"-1", P::Plain, -1, 4294967295U, 65535, kU64Max, false},
      {"007", P::Plain, 7, 7, 7, 7, false},
      {" 5", P::Plain, 5, 5, 5, 5, false},
      {"5k", P::Plain, 5, 5, 5, 5, false},
      // The probe texts read as sizes.
      {"0x10", P::HumanStr, 0, 0, 0, 0, false},
      {"-1", P::HumanStr, -1, 4294967295U, 65535, kU64Max, true},
      {"007", P::HumanStr, 7, 7, 7, 7, true},
      {" 5", P::HumanStr, 5, 5, 5, 5, true},
      {"5k", P::HumanStr, 5120, 5120, 5120, 5120, true},
      // Bounds, signs and malformed numbers.
      {"abc", P::Plain, 0, 0, 0, 0, false},
      {"", P::Plain, 0, 0, 0, 0, true},
      {"   ", P::Plain, 0, 0, 0, 0, false},
      {"+4", P::Plain, 4, 4, 4, 4, false},
      {"3.7", P::Plain, 3, 3, 3, 3, false},
      {"-5", P::Plain, -5, 4294967291U, 65531, kU64Max - 4, false},
      {"-0", P::Plain, 0, 0, 0, 0, false},
      {"70000", P::Plain, 70000, 70000, 65535, 70000, false},
      {"-70000", P::Plain, -70000, 4294897296U, 65535, kU64Max - 69999, false},
      {"3000000000", P::Plain, 2147483647, 3000000000U, 65535, 3000000000UL, false},
      {"-3000000000", P::Plain, -2147483648, 1294967296U, 65535, kU64Max - 2999999999UL, false},
      {"4294967296", P::Plain, 2147483647, 4294967295U, 65535, 4294967296UL, false},
      {"99999999999999999999", P::Plain, 2147483647, 4294967295U, 65535, kU64Max, false},
      {"1", P::Plain, 1, 1, 1, 1, true},
  };
  for (auto const& c : cases) {
    // Several texts occur under both kinds, so the text alone would not identify a failing row.
    SCOPED_TRACE("text '" + c.text + "' kind " + std::to_string(static_cast<int>(c.kind)));
    // Without a converter, strict reading stores the same values as lenient reading and refuses
    // none of these texts, not even "abc".
    for (bool strict : {false, true}) {
      EXPECT_EQ(StoreStatic<int>(c.text, c.kind, strict), c.as_int);
      EXPECT_EQ(StoreStatic<unsigned int>(c.text, c.kind, strict), c.as_uint);
      EXPECT_EQ(StoreStatic<unsigned short>(c.text, c.kind, strict), c.as_ushort);
      EXPECT_EQ(StoreStatic<unsigned long>(c.text, c.kind, strict), c.as_ulong);
      EXPECT_EQ(StoreStatic<bool>(c.text, c.kind, strict), c.as_bool);
      EXPECT_EQ(StoreStatic<std::string>(c.text, c.kind, strict), c.text);
      EXPECT_EQ(StoreDynamic<int>(c.text, c.kind, strict), c.as_int);
      EXPECT_EQ(StoreDynamic<unsigned int>(c.text, c.kind, strict), c.as_uint);
      EXPECT_EQ(StoreDynamic<unsigned long>(c.text, c.kind, strict), c.as_ulong);
      EXPECT_EQ(StoreDynamic<bool>(c.text, c.kind, strict), c.as_bool);
    }
  }
}

TEST(TypedSettingsTest, TruthWords) {
  // Case is ignored, and the empty text counts as true.
  for (std::string t : {"", "1", "y", "On", "YES", "True", "tRuE"}) {
    EXPECT_TRUE(StoreStatic<bool>(t, CfgInType::Plain, false)) << t;
  }
  // There is no trimming and no numeric reading, so " 1", "yes " and "2" are false. Unknown words
  // such as "enable" are stored as false and not refused, because StoreStatic also expects OK.
  for (std::string t : {"0", "false", "no", "off", "2", " 1", "enable", "yes "}) {
    EXPECT_FALSE(StoreStatic<bool>(t, CfgInType::Plain, false)) << t;
  }
}

TEST(TypedSettingsTest, ConvertLeavesValueForBlankText) {
  int v = 42;
  // Blank text leaves the target untouched, so a caller must initialise it. A setting given blank
  // text ends up with 0 instead, as the table of the lenient reading test shows.
  cfg::Convert<int>("  ", v, CfgInType::Plain);
  EXPECT_EQ(v, 42);
  unsigned int u = 9;
  cfg::Convert<unsigned int>("12x", u, CfgInType::Plain);
  EXPECT_EQ(u, 12U);
}

struct SizeCase {
  std::string text;
  // Takes the text by non-const reference, so a caller has to pass a string it can afford to see
  // altered.
  bool (*converter)(std::string&, unsigned long&);
  std::optional<unsigned long> count;  // empty: refused
};

TEST(TypedSettingsTest, SizeConverters) {
  auto* buf = &ConfigConvert::S3AwsBufferSize;
  auto* sbuf = &ConfigConvert::S3AwsSfileBufferSize;
  auto* any = &ConfigConvert::HumanStrToUInt64Limit;
  // The rows sit on both sides of each bound. S3AwsBufferSize takes 5M to 5G: 5120K is exactly 5
  // MiB and passes, 5119K does not; 5120M is 5 GiB and passes, 5121M does not.
  // S3AwsSfileBufferSize takes 1M to 1G in the same way. HumanStrToUInt64Limit is bounded only by
  // the type, so 16E, which is 2^64, is refused. A leading zero, blank or sign and the two-letter
  // unit "MB" are refused whatever the amount.
  const std::vector<SizeCase> cases = {
      {"5M", buf, 5 * kMiB},
      {"5m", buf, 5 * kMiB},
      {"5120K", buf, 5 * kMiB},
      {"5242880b", buf, 5 * kMiB},
      {"5242880", buf, 5 * kMiB},
      {"50M", buf, 50 * kMiB},
      {"5G", buf, 5 * kGiB},
      {"5120M", buf, 5 * kGiB},
      {"5119K", buf, std::nullopt},
      {"5121M", buf, std::nullopt},
      {"6G", buf, std::nullopt},
      {"050M", buf, std::nullopt},
      {"50MB", buf, std::nullopt},
      {" 50M", buf, std::nullopt},
      {"-5M", buf, std::nullopt},
      {"", buf, std::nullopt},
      {"1M", sbuf, kMiB},
      {"1024K", sbuf, kMiB},
      {"1G", sbuf, kGiB},
      {"1023K", sbuf, std::nullopt},
      {"1025M", sbuf, std::nullopt},
      {"0", any, 0},
      {"15E", any, 15 * kEiB},
      {"16E", any, std::nullopt},
      {"18446744073709551615", any, kU64Max},
      {"18446744073709551616", any, std::nullopt},
  };
  for (auto const& c : cases) {
    // A copy goes to the converter, so the failure messages still show the text as listed.
    std::string text = c.text;
    unsigned long count = 0;
    const bool ok = c.converter(text, count);
    EXPECT_EQ(ok, c.count.has_value()) << c.text;
    // Reading an empty optional is undefined, so the amounts are compared only when both sides
    // hold one. What a refusing converter leaves in count is not examined.
    if (ok && c.count) {
      EXPECT_EQ(count, *c.count) << c.text;
    }
  }
}

// The same refusal has two forms: lenient reading returns InvalidArgument, strict reading throws
// with the key in the message. Both must keep the previous value.
TEST(TypedSettingsTest, ConverterRefusalLenientAndStrict) {
  StaticConfig<unsigned long> s("s3_aws_buffer_size", "50M", CfgInType::HumanStr,
                                ConfigConvert::S3AwsBufferSize);
  EXPECT_EQ(s.Val(), 50 * kMiB);
  for (std::string bad : {"5119K", "6G", "050M", ""}) {
    EXPECT_EQ(s.InitStr(bad, false, nullptr), NimbErr::InvalidArgument) << bad;
    EXPECT_EQ(s.Val(), 50 * kMiB) << bad;
    try {
      s.InitStr(bad, true, nullptr);
      // Reached only when nothing was thrown. It records a failure without throwing, so the
      // handler below does not swallow it.
      ADD_FAILURE() << "strict reading accepted " << bad;
    } catch (InvalidConfigException const& e) {
      EXPECT_STREQ(e.what(), "The value of cfg argument 's3_aws_buffer_size' is invalid");
    }
    EXPECT_EQ(s.Val(), 50 * kMiB) << bad;
  }
  // Earlier refusals leave the setting usable, and strict reading accepts a text within the
  // bounds.
  EXPECT_EQ(s.InitStr("100M", true, nullptr), NimbErr::OK);
  EXPECT_EQ(s.Val(), 100 * kMiB);

  DynamicConfig<unsigned long> d("size", "1M", CfgInType::HumanStr,
                                 ConfigConvert::S3AwsSfileBufferSize);
  // Starts as true so that a refusal that cleared the flag would be noticed.
  bool changed = true;
  EXPECT_EQ(d.SetStr("2G", &changed), NimbErr::InvalidArgument);
  EXPECT_TRUE(changed);  // left as the caller set it
  EXPECT_EQ(d.Val(), kMiB);
}

// The default text passes through the converter during construction, so a refused default leaves
// no object behind, for static and dynamic settings alike.
TEST(TypedSettingsTest, RefusedDefaultThrowsNamingTheKey) {
  try {
    StaticConfig<unsigned long> s("s3_aws_sfile_buffer_size", "2G", CfgInType::HumanStr,
                                  ConfigConvert::S3AwsSfileBufferSize);
    ADD_FAILURE() << "default accepted";
  } catch (InvalidConfigException const& e) {
    EXPECT_STREQ(e.what(), "The value of cfg argument 's3_aws_sfile_buffer_size' is invalid");
  }
  EXPECT_THROW(DynamicConfig<unsigned long>("d", "x", CfgInType::HumanStr,
                                            ConfigConvert::HumanStrToUInt64Limit),
               InvalidConfigException);
}

// FormatCheck outcome: empty = refused, else the normalised text.
struct CheckCase {
  std::string text;
  // The as_uint column serves unsigned int, unsigned short and unsigned long; as_uint_size is an
  // unsigned long read as a size.
  std::optional<std::string> as_int, as_uint, as_bool, as_uint_size;
};

TEST(TypedSettingsTest, FormatCheckOfEveryKind) {
  const auto no = std::nullopt;
  // This check is stricter than storing: " 5" and "0x10" are stored by InitStr but refused here.
  // Signed settings keep leading zeros, unsigned ones drop them ("007" becomes "7", "000" becomes
  // "0"), and sizes drop them before the unit too ("007K" becomes "7K"). A bool takes just the
  // exact words "true" and "false".
  const std::vector<CheckCase> cases = {
      {"0x10", no, no, no, no},
      {"-1", "-1", no, no, no},
      {"007", "007", "7", no, "7"},
      {" 5", no, no, no, no},
      {"5k", no, no, no, "5k"},
      {"+5", "+5", no, no, no},
      {"-0", "-0", no, no, no},
      {"+", no, no, no, no},
      {"-", no, no, no, no},
      {"", no, no, no, no},
      {"+-5", no, no, no, no},
      {"000", "000", "0", no, "0"},
      {"99999999999", "99999999999", "99999999999", no, "99999999999"},
      {"true", no, no, "true", no},
      {"false", no, no, "false", no},
      {"True", no, no, no, no},
      {"1", "1", "1", no, "1"},
      {"yes", no, no, no, no},
      {"007K", no, no, no, "7K"},
  };
  StaticConfig<int> i("i", "0", CfgInType::Plain, nullptr);
  DynamicConfig<unsigned int> u("u", "0", CfgInType::Plain, nullptr);
  StaticConfig<unsigned short> us("us", "0", CfgInType::Plain, nullptr);
  DynamicConfig<unsigned long> ul("ul", "0", CfgInType::Plain, nullptr);
  DynamicConfig<bool> b("b", "false", CfgInType::Plain, nullptr);
  StaticConfig<std::string> s("s", "", CfgInType::Plain, nullptr);
  StaticConfig<unsigned long> size("size", "0", CfgInType::HumanStr, nullptr);
  // FormatCheck may rewrite its argument, so the text comes in by value and the rewritten copy is
  // the result.
  auto check = [](ConfigItem const& item, std::string text) -> std::optional<std::string> {
    if (!item.FormatCheck(text)) return std::nullopt;
    return text;
  };
  for (auto const& c : cases) {
    SCOPED_TRACE("text '" + c.text + "'");
    EXPECT_EQ(check(i, c.text), c.as_int);
    EXPECT_EQ(check(u, c.text), c.as_uint);
    EXPECT_EQ(check(us, c.text), c.as_uint);
    EXPECT_EQ(check(ul, c.text), c.as_uint);
    EXPECT_EQ(check(b, c.text), c.as_bool);
    // A string setting accepts each text of the table as it is, the empty one included.
    EXPECT_EQ(check(s, c.text), c.text);
    EXPECT_EQ(check(size, c.text), c.as_uint_size);
  }
  // The plain check has no range test; storing saturates.
  EXPECT_EQ(u.InitStr("99999999999", false, nullptr), NimbErr::OK);
  EXPECT_EQ(u.Val(), 4294967295U);
}

TEST(TypedSettingsTest, FormatCheckAppliesTheConverter) {
  StaticConfig<unsigned long> s("s3_aws_buffer_size", "50M", CfgInType::HumanStr,
                                ConfigConvert::S3AwsBufferSize);
  // An accepted text keeps its spelling: "50m" is not turned into "50M".
  for (std::string ok : {"50M", "50m", "5G"}) {
    std::string t = ok;
    EXPECT_TRUE(s.FormatCheck(t)) << ok;
    EXPECT_EQ(t, ok);
  }
  // "5242880b" is refused although the converter alone takes it as 5 MiB. "050M" is refused too,
  // while the size setting without a converter only strips leading zeros.
  for (std::string bad : {"4M", "7E", "050M", "5242880b", "6G"}) {
    EXPECT_FALSE(s.FormatCheck(bad)) << bad;
  }
  // Checking a text stores nothing, whether it passes or not.
  EXPECT_EQ(s.Val(), 50 * kMiB);
}

TEST(TypedSettingsTest, RemovePrefixZero) {
  // A zero goes only while a digit follows it: "0010" becomes "10" and "00x1" becomes "0x1", but
  // "0k" and the last zero of "000" stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},   {"7", "7"},      {"007", "7"}, {"0010", "10"}, {"000", "0"},
      {"0", "0"}, {"00x1", "0x1"}, {"0k", "0k"}, {"x00", "x00"}, {"0true", "0true"},
  };
  for (auto const& [in, out] : cases) {
    std::string t = in;
    cfg::RemovePrefixZero(t);
    EXPECT_EQ(t, out) << in;
  }
}

TEST(TypedSettingsTest, SetStrReportsChangesOnlyOnDynamicSettings) {
  DynamicConfig<int> level("log_level", "3", CfgInType::Plain, nullptr);
  bool changed = true;
  // A change is judged by value and not by text: "03" reads as 3, which is already stored, so the
  // flag is actively cleared.
  EXPECT_EQ(level.SetStr("03", &changed), NimbErr::OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(level.SetStr("4", &changed), NimbErr::OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(level.Val(), 4);
  EXPECT_EQ(level.SetStr("4", nullptr), NimbErr::OK);

  StaticConfig<int> port("conn_mgr_port", "7000", CfgInType::Plain, nullptr);
  changed = true;
  // A static setting refuses before touching the flag or the value, even for a well-formed text.
  EXPECT_EQ(port.SetStr("7010", &changed), NimbErr::NotSupported);
  EXPECT_TRUE(changed);
  EXPECT_EQ(port.Val(), 7000);
  StaticConfig<std::string> text("t", "a", CfgInType::Plain, nullptr);
  EXPECT_EQ(text.SetStr("b", nullptr), NimbErr::NotSupported);
  EXPECT_EQ(text.Val(), "a");
  EXPECT_FALSE(port.IsDynamic());
  EXPECT_TRUE(level.IsDynamic());
}

TEST(TypedSettingsTest, StrVal) {
  DynamicConfig<int> level("log_level", "-5", CfgInType::Plain, nullptr);
  EXPECT_EQ(level.StrVal(), "-5");
  StaticConfig<bool> flag("f", "yes", CfgInType::Plain, nullptr);
  EXPECT_EQ(flag.StrVal(), "true");
  DynamicConfig<bool> off("g", "no", CfgInType::Plain, nullptr);
  EXPECT_EQ(off.StrVal(), "false");
  // The text is rebuilt from the stored value and not remembered: "-1" wrapped to 2^64 - 1 when it
  // was read, so that number is printed.
  DynamicConfig<unsigned long> max("q", "-1", CfgInType::Plain, nullptr);
  EXPECT_EQ(max.StrVal(), "18446744073709551615");
  StaticConfig<unsigned short> id("id", "0042", CfgInType::Plain, nullptr);
  EXPECT_EQ(id.StrVal(), "42");
  StaticConfig<std::string> text("t", " a b ", CfgInType::Plain, nullptr);
  EXPECT_EQ(text.StrVal(), " a b ");

  // Size settings print the exact unit form, over the whole unsigned range.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"50M", "50M"},
      {"5G", "5G"},
      {"1536", "1536"},
      {"1025K", "1025K"},
      {"0", "0"},
      {"7E", "7E"},
      {"8E", "8E"},
      {"15E", "15E"},
      {"9007199254740993K", "9007199254740993K"},  // 2^63 + 1024
      {"18446744073709551615", "18446744073709551615"},
      {"9223372036854775808", "8E"},
      {"9223372036854775809", "9223372036854775809"},
  };
  // The largest unit that divides the value exactly is used. 9223372036854775808 is 8 * 2^60 and
  // prints as "8E"; one more is not a multiple of 1024 and prints as digits, as does 1536.
  // 9007199254740993K holds 2^53 + 1, which a double cannot represent, so the amount has to stay
  // in integers.
  for (auto const& [in, out] : sizes) {
    StaticConfig<unsigned long> s("s3_aws_sfile_size", in, CfgInType::HumanStr,
                                  ConfigConvert::HumanStrToUInt64Limit);
    EXPECT_EQ(s.StrVal(), out) << in;
  }
  StaticConfig<int> signed_size("n", "-2k", CfgInType::HumanStr, nullptr);
  EXPECT_EQ(signed_size.StrVal(), "-2K");
}

TEST(TypedSettingsTest, KeyDefaultAndChangeTracking) {
  DynamicConfig<unsigned int> d("nr_conn_socks_pernode", "6", CfgInType::Plain, nullptr);
  EXPECT_EQ(d.Key(), "nr_conn_socks_pernode");
  EXPECT_EQ(d.Default(), "6");
  EXPECT_EQ(d.SetStr("9", nullptr), NimbErr::OK);
  // SetStr leaves no change pending, and Sync neither creates one nor disturbs the new value.
  EXPECT_FALSE(d.IsChanging());
  d.Sync();
  EXPECT_FALSE(d.IsChanging());
  EXPECT_EQ(d.Val(), 9U);

  // Installing a built setting into a default-constructed member.
  DynamicConfig<unsigned int> member;
  EXPECT_EQ(member.Val(), 0U);
  // Assignment has to carry the key and the value along, since the member was built without
  // either.
  member = d;
  EXPECT_EQ(member.Val(), 9U);
  EXPECT_EQ(member.Key(), "nr_conn_socks_pernode");
  bool changed = true;
  EXPECT_EQ(member.SetStr("9", &changed), NimbErr::OK);
  EXPECT_FALSE(changed);  // last value copied too

  StaticConfig<unsigned long> smember;
  smember = StaticConfig<unsigned long>("s3_aws_buffer_size", "50M", CfgInType::HumanStr,
                                        ConfigConvert::S3AwsBufferSize);
  EXPECT_EQ(smember.Val(), 50 * kMiB);
  EXPECT_EQ(smember.InitStr("1G", false, nullptr), NimbErr::OK);
  EXPECT_EQ(smember.InitStr("6G", false, nullptr), NimbErr::InvalidArgument);  // converter moved in
  // Skips the converter: 7 is far below its 5M minimum and is stored all the same.
  smember.SetUnlocked(7);
  EXPECT_EQ(smember.Val(), 7U);
}

}  // namespace
