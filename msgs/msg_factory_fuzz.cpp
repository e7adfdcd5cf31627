// Fuzz driver: feeds arbitrary bytes to the message factory as a received
// buffer, and round-trips every message it accepts: the accepted message is
// encoded, the encoding is received again, and the second encoding must give
// the same bytes. Any crash, leak, sanitizer report or mismatch is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "msgs/msg_factory_test_util.h"

namespace {

std::vector<char> Encode(NetMessage const& msg) {
  const auto [fit, size] = msg.EncodeMessage(nullptr, 0);
  std::vector<char> out(size);
  const auto [fit2, size2] = msg.EncodeMessage(out.data(), out.size());
  if (fit || !fit2 || size2 != size) {
    std::fprintf(stderr, "encoding of type %u did not measure and fit\n", msg.msgType);
    std::abort();
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  TestMsgFactory factory;
  // The factory may keep pointers into the buffer: an exact heap copy lets
  // AddressSanitizer see any read past its end.
  std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(buf.get(), data, size);
  std::unique_ptr<NetMessage> msg(factory.ConstructFromRawBuf(buf.get(), size));
  if (msg == nullptr) std::abort();
  if (msg->msgType == 0) return 0;

  std::vector<char> first = Encode(*msg);
  std::unique_ptr<NetMessage> again(factory.ConstructFromRawBuf(first.data(), first.size()));
  if (again == nullptr || again->msgType != msg->msgType) {
    std::fprintf(stderr, "re-encoded message of type %u was rejected\n", msg->msgType);
    std::abort();
  }
  std::vector<char> second = Encode(*again);
  if (first != second) {
    std::fprintf(stderr, "round trip of type %u changed the bytes\n", msg->msgType);
    std::abort();
  }
  return 0;
}
