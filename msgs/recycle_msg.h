// recycle::RecycleMsg (1198): a request about the recycle (trash) settings of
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

class RecycleMsg : public NetMessageEncDec<RecycleMsg> {
 public:
  static constexpr uint16_t kType = 1198;

  explicit RecycleMsg(uint32_t op = 0) : NetMessageEncDec(kType), op(op) {}

  template <typename Self, typename Coder>
  static void Fields(Self& m, Coder& c) {
    c % m.op;
    switch (m.op) {
      case 0:
      case 3:
        c % m.codever % m.value % encdec::Str(m.path) % m.active % m.expire_time % m.inode_used %
            m.space_used % m.threads;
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
  int32_t codever = 0;
  uint32_t value = 0;  // travels unnamed; not shown in the text
  std::string path;
  bool active = false;
  int64_t expire_time = 0;
  int64_t inode_used = 0;
  int64_t space_used = 0;
  uint32_t threads = 0;
};

}  // namespace recycle
