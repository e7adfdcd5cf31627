// StripePattern: how a file's data is laid out over storage targets (chunk
// size, the ordered stripe targets, the number of targets new files get).
// Raid0Pattern stripes over OSDs, MirrorPattern over mirror groups and
// StandbyPattern over standby groups. Plain values without locks; Decode,
// DecodeFmt and clone hand out heap objects that the caller owns and deletes
// through the virtual destructor, other holders share them by shared_ptr.
//
// Wire form (offsets from the pattern's start, n stripe ids):
//   0 u32 length of the whole pattern (26 + 2n)   4 u32 type
//   8 u32 chunk size                             12 u16 aux value
//   14 u32 default OSD count                     18 u32 list length (8 + 2n)
//   22 u32 n                                     26 u16 x n stripe ids
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "msgs/decoder.h"
#include "msgs/encoder.h"

enum class StripePatternType : uint32_t {
  Raid0 = 1,
  Mirror = 2,
  Standby = 3,
};

// Bits that select how DecodeFmt reads the type; bit 0 builds a
// StandbyPattern whatever the data says.
using StripePatternFormat = uint32_t;
constexpr StripePatternFormat kStripePatternFormatStandby = 0x1;

class StripePattern {
 public:
  virtual ~StripePattern() = default;

  virtual StripePattern* clone() const = 0;
  virtual uint32_t default_nr_osds() const = 0;
  virtual void set_default_nr_osds(uint32_t n) = 0;
  virtual uint32_t MinNrOsds() const = 0;
  virtual uint32_t AssignedNrOsds() const = 0;
  virtual uint32_t min_num_osds() const = 0;
  virtual std::vector<uint16_t> const& ImmutableStripeOsds() const = 0;
  virtual std::vector<uint16_t>& MutableStripeOsds() = 0;
  // Copies the other pattern's stripe ids over this one's when both lists
  // have the same length; false (nothing changed) otherwise.
  virtual bool UpdateStripeOsds(StripePattern const* other) = 0;
  // The kind's content behind the header: default OSD count and stripe list.
  virtual void EncodeContent(Encoder& e) const = 0;
  virtual void DecodeContent(Decoder& d) = 0;
  // Same kind, same default OSD count, same stripe ids in the same order.
  virtual bool IsEntryEquals(std::shared_ptr<StripePattern> const& other) const = 0;

  // Writes the whole pattern and fills in its length field when the buffer
  // had room for it; a pass over a null buffer measures the size.
  void Encode(Encoder& e) const;

  // Reads one pattern: a new object of the kind named by the type, or null
  // with the decoder failed (a short header, chunk size 0, an unknown type, or
  // a content that does not decode, which is logged).
  static StripePattern* Decode(Decoder& d);
  // As Decode, with the type taken by `format` (see StripePatternFormat): bit
  // 0 set builds a StandbyPattern; clear, a stored Standby type reads as
  // Mirror.
  static StripePattern* DecodeFmt(StripePatternFormat format, Decoder& d);

  // Same type, chunk size and aux value, and IsEntryEquals.
  bool IsStripeEntryEquals(std::shared_ptr<StripePattern> const& other) const;

  std::string TypeToStr() const { return TypeToStr(static_cast<StripePatternType>(type)); }
  // "Raid0", "Mirror", "Standby", else "Unknown:" and the value as a signed
  // number.
  static std::string TypeToStr(StripePatternType type);

  uint32_t serial_length = 0;  // placeholder of the length field
  uint32_t type = 0;
  uint32_t chunk_size = 0;
  uint16_t aux_value = 0;  // carried unchanged

 protected:
  StripePattern(StripePatternType t, uint32_t chunk, uint16_t aux)
      : type(static_cast<uint32_t>(t)), chunk_size(chunk), aux_value(aux) {}
  StripePattern(StripePattern const&) = default;

 private:
  static StripePattern* DecodeAs(char const* function, Decoder& d, bool use_format,
                                 StripePatternFormat format);
};

// The content shared by the three kinds; Kind is the concrete class.
template <typename Kind, StripePatternType kType, uint32_t kMinNumOsds>
class StripePatternKind : public StripePattern {
 public:
  explicit StripePatternKind(uint32_t chunk, uint16_t aux = 0, uint32_t default_osds = 0,
                             std::vector<uint16_t> targets = {})
      : StripePattern(kType, chunk, aux),
        stripe_targets_(std::move(targets)),
        default_nr_osds_(default_osds) {}

  StripePattern* clone() const override { return new Kind(static_cast<Kind const&>(*this)); }
  uint32_t default_nr_osds() const override { return default_nr_osds_; }
  void set_default_nr_osds(uint32_t n) override { default_nr_osds_ = n; }
  uint32_t MinNrOsds() const override { return 1; }
  uint32_t AssignedNrOsds() const override { return static_cast<uint32_t>(stripe_targets_.size()); }
  uint32_t min_num_osds() const override { return kMinNumOsds; }
  std::vector<uint16_t> const& ImmutableStripeOsds() const override { return stripe_targets_; }
  std::vector<uint16_t>& MutableStripeOsds() override { return stripe_targets_; }
  bool UpdateStripeOsds(StripePattern const* other) override {
    if (other == nullptr || other->ImmutableStripeOsds().size() != stripe_targets_.size()) {
      return false;
    }
    stripe_targets_ = other->ImmutableStripeOsds();
    return true;
  }
  void EncodeContent(Encoder& e) const override;
  void DecodeContent(Decoder& d) override;
  bool IsEntryEquals(std::shared_ptr<StripePattern> const& other) const override {
    auto const* same = dynamic_cast<Kind const*>(other.get());
    return same != nullptr && same->default_nr_osds_ == default_nr_osds_ &&
           same->stripe_targets_ == stripe_targets_;
  }

 private:
  std::vector<uint16_t> stripe_targets_;
  uint32_t default_nr_osds_;
};

class Raid0Pattern : public StripePatternKind<Raid0Pattern, StripePatternType::Raid0, 1> {
 public:
  using StripePatternKind::StripePatternKind;
};

class MirrorPattern : public StripePatternKind<MirrorPattern, StripePatternType::Mirror, 2> {
 public:
  using StripePatternKind::StripePatternKind;
};

class StandbyPattern : public StripePatternKind<StandbyPattern, StripePatternType::Standby, 2> {
 public:
  using StripePatternKind::StripePatternKind;
};
