// StringTk::GetMD5, apart from the other text helpers so that only the
// programs that hash link the crypto library.
#include <openssl/evp.h>

#include <string>

#include "foundation/string_tk.h"

void StringTk::GetMD5(std::string& out, char const* data, unsigned long len) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  EVP_Digest(data, len, md, &md_len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  out.clear();
  for (unsigned int i = 0; i < md_len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
}
