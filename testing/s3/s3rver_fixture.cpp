/*
 * Runs a node S3 server as a child process and hands out an endpoint for it. Start makes a fresh
 * key pair, passes it to the child through the environment, then polls the child's log until the
 * port appears, so a caller only gets a complete endpoint. The log lies in the fixture's own
 * directory, so failure messages copy its tail before the fixture goes away.
 */
#include "testing/s3/s3rver_fixture.h"

#include <sys/stat.h>

#include <chrono>
#include <random>
#include <thread>

#include "testing/s3/curl_s3_request.h"

namespace {

constexpr int kReadyWaitMs = 30000;

std::string RandomText(size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device rd;
  std::string out;
  // sizeof counts the closing NUL, so the minus one keeps the index within the 36 characters.
  for (size_t i = 0; i < n; ++i) out += kChars[rd() % (sizeof(kChars) - 1)];
  return out;
}

}  // namespace

std::unique_ptr<S3rverFixture> S3rverFixture::Start(std::string* error) {
  const std::string dir = NIMB_S3_TEST_SERVER_DIR;
  struct stat st;
  if (stat((dir + "/node_modules/@20minutes/s3rver/package.json").c_str(), &st) != 0) {
    *error = "@20minutes/s3rver is not installed in " + dir +
             "/node_modules: run scripts/setup.sh (npm ci in testing/s3)";
    return nullptr;
  }
  std::unique_ptr<S3rverFixture> f(new S3rverFixture);
  f->endpoint_.access_key = "AK" + RandomText(18);
  f->endpoint_.secret_key = RandomText(40);
  const std::string log = f->dir_.Path("s3rver.log");
  ChildProcess::Spec spec;
  // Node 20 refuses the DES cipher that s3rver uses for listing
  // continuation tokens unless the legacy provider is loaded.
  spec.argv = {"node", "--openssl-legacy-provider", dir + "/s3rver_main.js", f->dir_.Path("data")};
  spec.env = {"S3RVER_ACCESS_KEY=" + f->endpoint_.access_key,
              "S3RVER_SECRET_KEY=" + f->endpoint_.secret_key};
  spec.env_drop_prefixes = {"NODE_OPTIONS", "AWS_"};
  spec.dir = dir;
  spec.log_file = log;
  f->server_ = ChildProcess::Start(spec, error);
  if (!f->server_) return nullptr;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyWaitMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Checked on each pass, so a child that dies early is reported at once instead of after the 30
    // seconds.
    if (f->server_->Exited(&status)) {
      *error = "s3rver exited (status " + std::to_string(status) + ")\n" + f->LogTail();
      return nullptr;
    }
    std::string text = config_test::ReadFile(log);
    size_t pos = text.find("PORT ");
    // The newline shows that the number is complete: a log caught at "PORT 49" could be the start
    // of "PORT 49152". stoi stops at that newline.
    if (pos != std::string::npos && text.find('\n', pos) != std::string::npos) {
      f->endpoint_.port = std::stoi(text.substr(pos + 5));
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *error = "s3rver not ready in time\n" + f->LogTail();
  return nullptr;
}

// Members are destroyed in reverse order of declaration, so server_ goes before the directory that
// holds its log.
S3rverFixture::~S3rverFixture() = default;

bool S3rverFixture::CreateBucket(const std::string& bucket, std::string* error) const {
  return CurlS3Request::CreateBucket(endpoint_, bucket, error);
}

std::string S3rverFixture::LogTail(size_t bytes) const {
  std::string text = config_test::ReadFile(dir_.Path("s3rver.log"));
  if (text.size() > bytes) text = text.substr(text.size() - bytes);
  return "---- s3rver log ----\n" + text;
}
