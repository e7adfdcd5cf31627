// Credentials: the access key id and secret key that sign every request of
// an S3 client. A plain value owned by the client that is built with it; the
// secret never leaves the signer and is never printed.
#pragma once

#include <string>

namespace s3 {

struct Credentials {
  std::string access_key_id;
  std::string secret_key;
};

}  // namespace s3
