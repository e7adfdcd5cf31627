/*
 * Turns stripe patterns into bytes and back. The header fields are handled by the base class, and
 * the rest by the virtual content methods, whose template bodies live here. Both public decoders
 * go through DecodeAs, which reads the header, creates the object for the type and lets that
 * object read its own content.
 */
#include "cluster/stripe_pattern.h"

#include <cstring>

#include "foundation/logger.h"
#include "msgs/field_codecs.h"
#include "msgs/id_list.h"

template <typename Kind, StripePatternType kType, uint32_t kMinNumOsds>
void StripePatternKind<Kind, kType, kMinNumOsds>::EncodeContent(Encoder& e) const {
  e % default_nr_osds_;
  encdec::EncodeIdList(e, stripe_targets_);
}

template <typename Kind, StripePatternType kType, uint32_t kMinNumOsds>
void StripePatternKind<Kind, kType, kMinNumOsds>::DecodeContent(Decoder& d) {
  d % default_nr_osds_;
  encdec::DecodeIdList(d, stripe_targets_);
}

// The template bodies are visible in this source file alone, so a new kind needs its own
// instantiation here, or its users will not link.
template class StripePatternKind<Raid0Pattern, StripePatternType::Raid0, 1>;
template class StripePatternKind<MirrorPattern, StripePatternType::Mirror, 2>;
template class StripePatternKind<StandbyPattern, StripePatternType::Standby, 2>;

void StripePattern::Encode(Encoder& e) const {
  const uint32_t start = e.position();
  // Checked before writing: a measuring pass has no buffer to patch afterwards.
  const bool room = e.Good() && e.HasRoom(start, 4);
  e % serial_length % type % chunk_size % aux_value;
  EncodeContent(e);
  if (room) {
    // With three stripe ids this gives 26 + 6 = 32, whatever serial_length held.
    const uint32_t length = e.position() - start;
    std::memcpy(e.buffer() + start, &length, 4);
  }
}

StripePattern* StripePattern::Decode(Decoder& d) { return DecodeAs("Decode", d, false, 0); }

StripePattern* StripePattern::DecodeFmt(StripePatternFormat format, Decoder& d) {
  return DecodeAs("DecodeFmt", d, true, format);
}

StripePattern* StripePattern::DecodeAs(char const* function, Decoder& d, bool use_format,
                                       StripePatternFormat format) {
  uint32_t length = 0;
  uint32_t stored_type = 0;
  uint32_t chunk = 0;
  uint16_t aux = 0;
  d % length % stored_type % chunk % aux;
  // `length` is read just to move past it; the checks use the decoder's state and the chunk size.
  if (!d.Good() || chunk == 0) {
    d.MarkFailed();
    return nullptr;
  }
  if (use_format) {
    // Applied before the switch, so an unknown stored type still builds a StandbyPattern when the
    // bit is set.
    if (format & kStripePatternFormatStandby) {
      stored_type = static_cast<uint32_t>(StripePatternType::Standby);
    } else if (stored_type == static_cast<uint32_t>(StripePatternType::Standby)) {
      stored_type = static_cast<uint32_t>(StripePatternType::Mirror);
    }
  }
  StripePattern* pattern = nullptr;
  switch (static_cast<StripePatternType>(stored_type)) {
    case StripePatternType::Raid0:
      pattern = new Raid0Pattern(chunk, aux);
      break;
    case StripePatternType::Mirror:
      pattern = new MirrorPattern(chunk, aux);
      break;
    case StripePatternType::Standby:
      pattern = new StandbyPattern(chunk, aux);
      break;
    default:
      d.MarkFailed();
      return nullptr;
  }
  pattern->DecodeContent(d);
  // The object already exists at this point and has to be deleted before null is returned.
  if (!d.Good()) {
    NIMB_LOG_AS(LogTopic::general, kLogErr, function, "Failed to decode pattern={}", stored_type);
    delete pattern;
    d.MarkFailed();
    return nullptr;
  }
  return pattern;
}

// serial_length takes no part in the comparison.
bool StripePattern::IsStripeEntryEquals(std::shared_ptr<StripePattern> const& other) const {
  return other != nullptr && other->type == type && other->chunk_size == chunk_size &&
         other->aux_value == aux_value && IsEntryEquals(other);
}

std::string StripePattern::TypeToStr(StripePatternType t) {
  switch (t) {
    case StripePatternType::Raid0:
      return "Raid0";
    case StripePatternType::Mirror:
      return "Mirror";
    case StripePatternType::Standby:
      return "Standby";
  }
  return "Unknown:" + std::to_string(static_cast<int32_t>(t));
}
