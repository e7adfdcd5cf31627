#include "config/cfg_convert.h"

#include <limits>
#include <sstream>

#include "foundation/string_tk.h"
#include "foundation/unit_tools.h"

namespace cfg {

template <typename T>
void Convert(std::string const& text, T& value, CfgInType kind) {
  std::stringstream ss;  // decimal base, blanks skipped, classic locale
  ss.imbue(std::locale::classic());
  if (kind == CfgInType::HumanStr) {
    ss << UnitTools::HumanStrToInt64(text.c_str());
  } else if constexpr (std::is_same_v<T, bool>) {
    ss << (StringTk::StrToBool(text.c_str()) ? '1' : '0');
  } else {
    ss << text;
  }
  ss >> value;
  ss.clear();
}

template void Convert<int>(std::string const&, int&, CfgInType);
template void Convert<unsigned int>(std::string const&, unsigned int&, CfgInType);
template void Convert<unsigned short>(std::string const&, unsigned short&, CfgInType);
template void Convert<unsigned long>(std::string const&, unsigned long&, CfgInType);
template void Convert<bool>(std::string const&, bool&, CfgInType);

void RemovePrefixZero(std::string& text) {
  if (text.empty() || text[0] != '0') return;
  const size_t first = text.find_first_not_of('0');
  if (first == std::string::npos) {
    text = "0";
  } else if (text[first] >= '0' && text[first] <= '9') {
    text.erase(0, first);
  } else {
    text.erase(0, first - 1);
  }
}

std::string SizeToHumanStr(uint64_t bytes) {
  constexpr uint64_t kSignedMax = static_cast<uint64_t>(std::numeric_limits<long>::max());
  if (bytes <= kSignedMax) return UnitTools::Int64ToHumanStr(static_cast<long>(bytes));
  // Above the signed range: a multiple of 1024 is printed one unit lower by
  // the toolkit and then lifted by one letter; anything else is plain digits.
  if (bytes % 1024 != 0) return std::to_string(bytes);
  std::string text = UnitTools::Int64ToHumanStr(static_cast<long>(bytes / 1024));
  static const std::string kLetters = "KMGTPE";
  const size_t at = kLetters.find(text.back());
  if (at == std::string::npos) return text + 'K';
  text.back() = kLetters[at + 1];  // bytes / 1024 < 2^54, so never 'E'
  return text;
}

}  // namespace cfg
