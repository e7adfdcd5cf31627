// recycle::Recycle, one recycle (trash) record as the management service
// keeps it, and recycle::RecycleMsg (1198): a request about the recycle (trash) settings of
// the file system; answered by type 1199, which carries a map from u32 to
// recycle records. Payload: u32 op; for op 0 and 3 the record (i32 codever, a
// u32, the path as a string without padding, bool active, i64 expire time,
// i64 inodes used, i64 space used, u32 threads); for op 1, 2, 4 and 5 only
// the u32; for any other op nothing.
#pragma once

#include <cstdint>
#include <string>

#include "msgs/net_message_enc_dec.h"

namespace recycle {

struct Recycle {
  int32_t codever = 0;
  uint32_t value = 0;
  std::string path;
  bool active = false;
  int64_t expire_time = 0;
  int64_t inode_used = 0;
  int64_t space_used = 0;
  uint32_t threads = 0;

  template <typename Self, typename Coder>
  static void Fields(Self& r, Coder& c) {
    c % r.codever % r.value % encdec::Str(r.path) % r.active % r.expire_time % r.inode_used %
        r.space_used % r.threads;
  }
  // Bytes of a record with an empty path.
  static constexpr uint32_t kMinWireLen = 4 + 4 + 5 + 1 + 8 + 8 + 8 + 4;
};

// The request carries one record (its fields are the record's; `value`
// travels unnamed and is not shown in the text).
class RecycleMsg : public NetMessageEncDec<RecycleMsg>, public Recycle {
 public:
  static constexpr uint16_t kType = 1198;

  explicit RecycleMsg(uint32_t op = 0) : NetMessageEncDec(kType), op(op) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.op;
    switch (m.op) {
      case 0:
      case 3:
        Recycle::Fields(m, c);
        break;
      case 1:
      case 2:
      case 4:
      case 5:
        c % m.value;
        break;
      default:
        break;
    }
  }

  // "(op=.. msg='(codever=.. path=.. active=.. expire_time=.. inode_used=..
  // space_used=.. threads=..)')"; the unnamed u32 is not shown.
  std::string ToStr() const override;

  uint32_t op;
};

}  // namespace recycle
