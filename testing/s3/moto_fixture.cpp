/*
 * Launches a moto_server process and turns it into an endpoint that tests can send S3 requests to.
 * Start calls StartOnce until one attempt succeeds; StartOnce fills in endpoint_ step by step as
 * it picks a port, makes TLS files if asked, spawns the server and polls it through WaitReady.
 * Credentials come last: made-up ones without signature checks, otherwise those that
 * CreateAccessKey obtains from the running server. A failed attempt drops its whole fixture, so
 * the next begins with a new directory, port and process.
 */
#include "testing/s3/moto_fixture.h"

#include <cctype>
#include <chrono>
#include <thread>

#include "testing/s3/curl_s3_request.h"
#include "testing/s3/test_ca.h"

namespace {

constexpr int kStartAttempts = 3;
constexpr int kReadyWaitMs = 30000;
const char kUser[] = "nimb-test";
const char kPolicy[] =
    R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Action":"*","Resource":"*"}]})";
// moto picks the service of a request from the credential scope of its
// Authorization header; the unauthenticated IAM calls carry one for "iam"
// with a signature nobody checks.
const char kIamScope[] =
    "Authorization: AWS4-HMAC-SHA256 Credential=setup/20240101/us-east-1/iam/aws4_request, "
    "SignedHeaders=host, Signature=0";

// Percent-encodes everything outside the unreserved URL characters, so that the policy's JSON
// survives as one form value. The high and low four bits each index kHex: '{' is 0x7B and becomes
// "%7B". The loop variable is unsigned because isalnum and the shift need a value that is not
// negative.
std::string FormEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Returns the text of the first element with exactly this tag, without decoding entities. A
// missing element and an empty one both give "", which CreateAccessKey treats as failure.
std::string XmlField(const std::string& xml, const std::string& name) {
  std::string open = "<" + name + ">";
  size_t begin = xml.find(open);
  if (begin == std::string::npos) return "";
  begin += open.size();
  size_t end = xml.find("</" + name + ">", begin);
  return end == std::string::npos ? "" : xml.substr(begin, end - begin);
}

}  // namespace

std::unique_ptr<MotoFixture> MotoFixture::Start(const Options& options, std::string* error) {
  // Trying again cannot help when the program is absent, so this is reported before the loop.
  if (!ChildProcess::InPath("moto_server")) {
    *error =
        "moto_server (moto's S3 server) is not installed; it is not a Debian package "
        "(scripts/setup.sh reports it missing)";
    return nullptr;
  }
  std::string reasons;
  // A port is picked before the server binds it, so another process may take it in between; each
  // attempt therefore picks anew and adds its reason to the list.
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    std::string reason;
    std::unique_ptr<MotoFixture> f = StartOnce(options, &reason);
    if (f) return f;
    reasons += "attempt " + std::to_string(attempt) + ": " + reason + "\n";
  }
  *error = reasons;
  return nullptr;
}

std::unique_ptr<MotoFixture> MotoFixture::StartOnce(const Options& options, std::string* error) {
  std::unique_ptr<MotoFixture> f(new MotoFixture);
  std::vector<int> ports = ChildProcess::FreeLoopbackPorts(1);
  if (ports.empty()) {
    *error = "no free loopback port";
    return nullptr;
  }
  f->endpoint_.port = ports[0];
  ChildProcess::Spec spec;
  spec.argv = {"moto_server", "-H", "127.0.0.1", "-p", std::to_string(ports[0])};
  if (options.https) {
    // The files are made under dir_ because their paths are used long after this local TestCa
    // object is gone.
    std::unique_ptr<TestCa> ca = TestCa::Create(f->dir_.Path("tls"), error);
    if (!ca) return nullptr;
    f->endpoint_.scheme = "https";
    f->endpoint_.ca_file = ca->ca_file();
    spec.argv.insert(spec.argv.end(), {"-c", ca->cert_file(), "-k", ca->key_file()});
  }
  // The count must equal the number of IAM calls CreateAccessKey makes: with fewer allowed, its
  // last calls would need a signature; with more, unsigned requests would still pass afterwards.
  spec.env = {options.check_signatures ? "INITIAL_NO_AUTH_ACTION_COUNT=3"
                                       : "INITIAL_NO_AUTH_ACTION_COUNT=inf"};
  spec.env_drop_prefixes = {"AWS_", "MOTO_"};
  spec.log_file = f->dir_.Path("moto.log");
  f->server_ = ChildProcess::Start(spec, error);
  if (!f->server_ || !f->WaitReady(error)) return nullptr;
  if (!options.check_signatures) {
    f->endpoint_.access_key = "unchecked";
    f->endpoint_.secret_key = "unchecked";
    return f;
  }
  if (!f->CreateAccessKey(error)) return nullptr;
  return f;
}

// Members are destroyed in reverse order of declaration, so server_ goes before dir_, which holds
// the log and TLS files the server uses.
MotoFixture::~MotoFixture() = default;

bool MotoFixture::WaitReady(std::string* error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an exit in each round reports a server that died at startup at once, rather than
    // after the full 30 seconds.
    if (server_->Exited(&status)) {
      *error = "moto_server exited (status " + std::to_string(status) + ")\n" + LogTail();
      return false;
    }
    // moto's own API does not use up the unauthenticated calls.
    if (CurlS3Request::Send(endpoint_, "GET", "/moto-api/", "", "", {}, false).status == 200) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  *error = "moto_server not ready in time\n" + LogTail();
  return false;
}

bool MotoFixture::CreateAccessKey(std::string* error) {
  auto iam = [&](const std::string& form, std::string* body) {
    CurlS3Request::Answer a = CurlS3Request::Send(endpoint_, "POST", "/", "",
                                                  form + "&Version=2010-05-08", {kIamScope}, false);
    if (a.status != 200) {
      *error = "moto IAM call " + form.substr(0, form.find('&')) + ": status " +
               std::to_string(a.status) + " " + a.error + " " + a.body;
      return false;
    }
    if (body) *body = a.body;
    return true;
  };
  std::string key;
  // The order matters, since the policy and the key both belong to the user created first. The ||
  // chain stops at the first failure, whose message iam has already stored in *error.
  if (!iam(std::string("Action=CreateUser&UserName=") + kUser, nullptr) ||
      !iam(std::string("Action=PutUserPolicy&UserName=") + kUser +
               "&PolicyName=allow-all&PolicyDocument=" + FormEncode(kPolicy),
           nullptr) ||
      !iam(std::string("Action=CreateAccessKey&UserName=") + kUser, &key)) {
    return false;
  }
  endpoint_.access_key = XmlField(key, "AccessKeyId");
  endpoint_.secret_key = XmlField(key, "SecretAccessKey");
  if (endpoint_.access_key.empty() || endpoint_.secret_key.empty()) {
    *error = "moto CreateAccessKey gave no key: " + key;
    return false;
  }
  return true;
}

bool MotoFixture::CreateBucket(const std::string& bucket, std::string* error) const {
  return CurlS3Request::CreateBucket(endpoint_, bucket, error);
}

std::string MotoFixture::LogTail(size_t bytes) const {
  std::string text = config_test::ReadFile(dir_.Path("moto.log"));
  if (text.size() > bytes) text = text.substr(text.size() - bytes);
  return "---- moto_server log ----\n" + text;
}
