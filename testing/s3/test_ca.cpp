/*
 * Makes a CA and a server certificate by running the openssl tool three times. Create writes an
 * extension file, makes a self-signed CA and a signing request, each with its own new key, then
 * has the CA sign the request. The order matters because the last step reads what the first two
 * wrote. The first failing command ends the work and leaves its output in the error.
 */
#include "testing/s3/test_ca.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "testing/child_process.h"

namespace {

// args must not be empty, since args[0] names the subcommand in the error.
bool Openssl(const std::vector<std::string>& args, std::string* error) {
  ChildProcess::Spec spec;
  spec.argv = {"openssl"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::string out;
  if (ChildProcess::Run(spec, &out, true) == 0) return true;
  *error = "openssl " + args[0] + " failed: " + out;
  return false;
}

}  // namespace

std::unique_ptr<TestCa> TestCa::Create(const std::string& dir, std::string* error) {
  // An existing directory is accepted; a missing parent is an error, because mkdir makes one level
  // only.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = "mkdir " + dir + ": " + strerror(errno);
    return nullptr;
  }
  std::unique_ptr<TestCa> ca(new TestCa);
  ca->ca_file_ = dir + "/ca.pem";
  ca->cert_file_ = dir + "/server.pem";
  ca->key_file_ = dir + "/server.key";
  const std::string ca_key = dir + "/ca.key";
  const std::string csr = dir + "/server.csr";
  const std::string ext = dir + "/server.ext";
  // The temporary stream closes at the end of this statement, so the text is flushed before
  // openssl reads the file.
  std::ofstream(ext) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                        "basicConstraints=critical,CA:FALSE\n"
                        "keyUsage=critical,digitalSignature,keyEncipherment\n"
                        "extendedKeyUsage=serverAuth\n";
  // EC keys: quick to make, and every TLS stack in use accepts them.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  std::vector<std::string> make_ca = {"req", "-x509"};
  make_ca.insert(make_ca.end(), ec.begin(), ec.end());
  make_ca.insert(make_ca.end(), {"-keyout", ca_key, "-out", ca->ca_file_, "-days", "2", "-subj",
                                 "/CN=nimb test CA", "-addext", "basicConstraints=critical,CA:TRUE",
                                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> make_csr = {"req"};
  make_csr.insert(make_csr.end(), ec.begin(), ec.end());
  make_csr.insert(make_csr.end(),
                  {"-keyout", ca->key_file_, "-out", csr, "-subj", "/CN=127.0.0.1"});
  // The request itself carries no alternative names; they reach the certificate through -extfile,
  // and clients that match the host against subjectAltName need them.
  if (!Openssl(make_ca, error) || !Openssl(make_csr, error) ||
      !Openssl({"x509", "-req", "-in", csr, "-CA", ca->ca_file_, "-CAkey", ca_key,
                "-CAcreateserial", "-out", ca->cert_file_, "-days", "2", "-extfile", ext},
               error)) {
    return nullptr;
  }
  return ca;
}
