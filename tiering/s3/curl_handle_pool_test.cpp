// The connection pool's TLS session cache, seen through an S3 client: every
// request gets an easy handle of its own, and a connection that has to be
// opened again (here: the server closes each one after its answer) resumes
// the TLS session of an earlier one, whichever connection-pool entry and
// thread it runs on.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config_test_util.h"
#include "testing/child_process.h"
#include "testing/s3/test_ca.h"
#include "tiering/s3/s3_client.h"
#include "tiering/s3/s3_client_test_util.h"

namespace s3 {
namespace {

// `openssl s_server -www` on a free loopback port with a certificate of a
// throw-away CA, speaking one TLS version (`version_flag`, "-tls1_3" or
// "-tls1_2"): it answers any GET with a page that tells whether the
// connection's TLS session was new or resumed ("New, TLSv1.3, ..." or
// "Reused, TLSv1.3, ..." on a line of its own) and closes the connection
// after each answer.
class SessionReportingServer {
 public:
  static std::unique_ptr<SessionReportingServer> Start(const std::string& version_flag,
                                                       std::string* error) {
    std::string reasons;
    for (int attempt = 1; attempt <= 3; ++attempt) {
      std::string reason;
      std::unique_ptr<SessionReportingServer> s(new SessionReportingServer);
      if (s->StartOnce(version_flag, &reason)) return s;
      reasons += "attempt " + std::to_string(attempt) + ": " + reason + "\n";
    }
    *error = reasons;
    return nullptr;
  }

  const S3TestEndpoint& endpoint() const { return endpoint_; }

 private:
  SessionReportingServer() = default;

  bool StartOnce(const std::string& version_flag, std::string* error) {
    std::unique_ptr<TestCa> ca = TestCa::Create(dir_.Path("tls"), error);
    if (!ca) return false;
    std::vector<int> ports = ChildProcess::FreeLoopbackPorts(1);
    if (ports.empty()) {
      *error = "no free loopback port";
      return false;
    }
    endpoint_.scheme = "https";
    endpoint_.port = ports[0];
    endpoint_.ca_file = ca->ca_file();
    endpoint_.access_key = "AK";
    endpoint_.secret_key = "SK";
    ChildProcess::Spec spec;
    spec.argv = {"openssl", "s_server",      "-accept", endpoint_.HostPort(),
                 "-cert",   ca->cert_file(), "-key",    ca->key_file(),
                 "-www",    version_flag};
    spec.log_file = dir_.Path("s_server.log");
    server_ = ChildProcess::Start(spec, error);
    if (!server_) return false;
    // It prints "ACCEPT" once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (server_->Exited()) {
        *error = "openssl s_server exited: " + Log();
        return false;
      }
      if (Log().find("ACCEPT") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *error = "openssl s_server not listening in time: " + Log();
    return false;
  }

  std::string Log() const {
    std::ifstream in(dir_.Path("s_server.log"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  config_test::TempDir dir_;
  S3TestEndpoint endpoint_;
  std::unique_ptr<ChildProcess> server_;
};

// "New" or "Reused" as the server's page says, or what went wrong.
std::string SessionOf(S3Client& client) {
  GetObjectOutcome got = client.GetObject({"b", "k", "", nullptr});
  if (!got.IsSuccess()) return "failed: " + got.GetError().GetMessage();
  std::istringstream page(got.GetResult().body);
  for (std::string line; std::getline(page, line);) {
    for (const char* session : {"New", "Reused"}) {
      if (line.rfind(std::string(session) + ", ", 0) == 0) return session;
    }
  }
  return "no session line in: " + got.GetResult().body;
}

// OpenSSL clients use a TLS 1.3 ticket once: connections that start at the
// same time with the one ticket a client has cached may not all resume, so
// the connections from several threads at once speak TLS 1.2, whose session
// serves any number of them.
TEST(CurlHandlePoolTlsTest, EveryConnectionAfterTheFirstResumesTheSession) {
  struct Case {
    const char* name;
    const char* version_flag;
    int threads;  // after the first request, each sends three more
  };
  for (const Case c : {Case{"TLS 1.3, one after another", "-tls1_3", 1},
                       Case{"TLS 1.2, one after another", "-tls1_2", 1},
                       Case{"TLS 1.2, four threads at once", "-tls1_2", 4}}) {
    SCOPED_TRACE(c.name);
    std::string error;
    std::unique_ptr<SessionReportingServer> server =
        SessionReportingServer::Start(c.version_flag, &error);
    ASSERT_TRUE(server) << error;
    // A client of its own: its first connection starts without a session.
    std::unique_ptr<S3Client> client = s3_test::ClientFor(
        server->endpoint(), {.max_connections = 4}, std::make_shared<s3_test::PauseLog>());
    ASSERT_EQ(SessionOf(*client), "New");
    std::vector<std::vector<std::string>> sessions(static_cast<size_t>(c.threads));
    std::vector<std::thread> threads;
    for (auto& seen : sessions) {
      threads.emplace_back([&client, &seen] {
        for (int i = 0; i < 3; ++i) seen.push_back(SessionOf(*client));
      });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& seen : sessions) {
      EXPECT_EQ(seen, std::vector<std::string>(3, "Reused"));
    }
  }
}

}  // namespace
}  // namespace s3
