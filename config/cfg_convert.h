// Free reading and normalising functions of the typed settings: the lenient
// text-to-value reading shared by every setting (and by command code that
// reads plain numbers), leading-zero normalisation, and the exact size text
// of an unsigned byte count.
#pragma once

#include <cstdint>
#include <string>

#include "config/config_item.h"

namespace cfg {

// Reads `text` into `value` the way a formatted stream extraction does: blanks
// skipped, an optional sign, the leading decimal digits; signed values clamp
// at the bounds of the type, unsigned ones wrap a negative number whose
// magnitude fits and saturate otherwise; a text with no number gives 0 and an
// all-blank one leaves `value` untouched. HumanStr texts are first turned into
// a byte count, bool Plain texts into 1 or 0 by the truth-word rule. Never
// fails. Defined for int, unsigned int, unsigned short, unsigned long, bool.
template <typename T>
void Convert(std::string const& text, T& value, CfgInType kind);

// '007' -> '7', '000' -> '0', '00x1' -> '0x1'; a text not starting with '0'
// stays as it is.
void RemovePrefixZero(std::string& text);

// The exact size text of a byte count ('50M', '15E', '1025K', '1536'), valid
// for the whole unsigned 64-bit range.
std::string SizeToHumanStr(uint64_t bytes);

}  // namespace cfg
