// The stripe-pattern field of the metadata requests that carry a pattern. A
// request points at the sender's pattern (not owned), which the encoder
// writes, and owns the pattern it decoded, which replaces an earlier one and
// which the pattern pointer then refers to (null when the block did not
// decode, with the decoder failed).
#pragma once

#include <memory>

#include "cluster/stripe_pattern.h"

namespace encdec {

inline void Pattern(Encoder& e, StripePattern const* const& pattern,
                    std::unique_ptr<StripePattern> const& /*own*/) {
  pattern->Encode(e);
}

inline void Pattern(Decoder& d, StripePattern const*& pattern,
                    std::unique_ptr<StripePattern>& own) {
  own.reset(StripePattern::Decode(d));
  pattern = own.get();
}

}  // namespace encdec
