// Field helpers of the bucket-link messages: one-byte enumerations, counters
// held wider than they travel, and the link record's wire form (the gates of
// each field test the record version just written or read).
#pragma once

#include <cstdint>
#include <type_traits>

#include "msgs/field_codecs.h"
#include "s3link/bucket_link.h"

namespace s3link {

// An enumeration in its underlying width.
template <typename E>
inline void EnumField(Encoder& e, E const& v) {
  e % static_cast<std::underlying_type_t<E>>(v);
}
template <typename E>
inline void EnumField(Decoder& d, E& v) {
  std::underlying_type_t<E> raw{};
  d % raw;
  v = static_cast<E>(raw);
}

// A 32-bit member that travels as one byte.
inline void ByteField(Encoder& e, uint32_t const& v) { e % static_cast<uint8_t>(v); }
inline void ByteField(Decoder& d, uint32_t& v) {
  uint8_t raw = 0;
  d % raw;
  v = raw;
}

template <typename Self, typename Coder>
void LinkHistoryFields(Self& h, Coder& c) {
  c % h.state.code % encdec::Str(h.start_time) % encdec::Str(h.end_time) % h.total % h.succeeded %
      h.failed % h.data_succeeded % h.data_failed % h.skipped % h.agent;
}

// The record from `ver` to `subject_to_s3`; texts without padding. The lock,
// the run results and the subscription parameters are not part of it.
template <typename Self, typename Coder>
void BucketLinkFields(Self& l, Coder& c) {
  c % l.ver % l.id % encdec::Str(l.dir) % l.state.code % l.owned_by_agent % l.agent;
  c % l.import_cfg.bucket_id;
  EnumField(c, l.import_cfg.scope);
  c % encdec::Str(l.import_cfg.prefix) % encdec::Str(l.import_cfg.pattern);
  EnumField(c, l.import_cfg.preload);
  if (l.ver > 5) c % l.import_cfg.import_all;
  c % l.export_cfg.bucket_id;
  EnumField(c, l.export_cfg.scope);
  c % encdec::Str(l.export_cfg.prefix) % encdec::Str(l.export_cfg.pattern);
  EnumField(c, l.export_cfg.name);
  c % encdec::Str(l.export_cfg.suffix);
  if (l.ver > 5) EnumField(c, l.export_cfg.etag_scope);
  ByteField(c, l.subscribe_state);
  ByteField(c, l.subscribe_mode);
  c % encdec::Str(l.subscribe_info) % l.export_removal % l.export_removal_mode;
  c % l.import_total % l.import_created % l.import_preloaded % encdec::Str(l.marker);
  if (l.ver > 2) c % l.import_filter_time;
  c % l.export_total % l.export_done % l.subscribe_progress[0] % l.subscribe_progress[1];
  if (l.ver > 1) {
    LinkHistoryFields(l.history, c);
    c % l.threads;
  }
  if (l.ver > 3) c % l.cold_time % encdec::Str(l.timer);
  if (l.ver > 6) c % l.subject_to_s3;
}

}  // namespace s3link
