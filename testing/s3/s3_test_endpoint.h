// S3TestEndpoint: where a test S3 server listens and the credentials it
// accepts, as the fixtures (moto, s3rver, the stub) hand them to clients and
// to the awscli helper. A plain value; the fixture that made it owns the
// server and the CA file it names.
#pragma once

#include <string>

struct S3TestEndpoint {
  std::string scheme = "http";  // "http" or "https"
  std::string host = "127.0.0.1";
  int port = 0;
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  // https: the CA certificate (PEM) that signed the server's certificate;
  // clients must be told to trust it.
  std::string ca_file;

  // "127.0.0.1:<port>": the endpoint-override form.
  std::string HostPort() const { return host + ":" + std::to_string(port); }
  // "http://127.0.0.1:<port>".
  std::string Url() const { return scheme + "://" + HostPort(); }
};
