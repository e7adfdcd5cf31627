// TestCa: a throw-away certificate authority for HTTPS tests, made with the
// openssl command line in a directory the caller owns: a CA certificate and
// a server certificate (with its key) for 127.0.0.1 and localhost signed by
// it. Servers are started with the server pair; clients trust `ca_file()`.
// The files stay until the caller removes the directory.
#pragma once

#include <memory>
#include <string>

class TestCa {
 public:
  // Writes ca.pem, server.pem and server.key into `dir` (created when
  // missing); null with the reason
  // (openssl's output) in *error on failure.
  static std::unique_ptr<TestCa> Create(const std::string& dir, std::string* error);

  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  TestCa() = default;

  std::string ca_file_;
  std::string cert_file_;
  std::string key_file_;
};
