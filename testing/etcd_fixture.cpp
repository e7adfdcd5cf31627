/*
 * Runs an etcd cluster on loopback ports for tests, each member a ChildProcess with its data and
 * log under one temporary directory. StartOnce picks ports, spawns the members, waits for their
 * health, reads their ids and turns on authentication if asked. Later calls rest on two fields of
 * a member: `process`, null while it is stopped, and `id`, which maps the leader named in a status
 * answer back to an index. Health and status are read over plain HTTP; authentication is set up
 * through etcdctl.
 */
#include "testing/etcd_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// Applies to each member's wait separately, not to the cluster as a whole.
constexpr int kStartWaitMs = 30000;
constexpr int kStopGraceMs = 1000;
constexpr int kStartAttempts = 3;

// One HTTP/1.0 exchange with 127.0.0.1:port; the body of the answer, empty
// when the server cannot be reached or does not answer within two seconds.
std::string HttpExchange(int port, const std::string& method, const std::string& path,
                         const std::string& body) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  // The limit holds for each blocking send or receive, so an answer that trickles in can take
  // longer in total.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return "";
  }
  // With HTTP/1.0 the server closes the connection after its answer and does not send it in
  // chunks, so reading up to the close gives the plain body.
  std::string req = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n";
  if (!body.empty()) {
    req +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  if (send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return "";
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t pos = answer.find("\r\n\r\n");
  // Skips the four characters of the blank line that ends the headers. An answer without that line
  // counts as no answer.
  return pos == std::string::npos ? "" : answer.substr(pos + 4);
}

// The decimal text of a JSON string field `"name":"123"`; 0 when absent.
unsigned long long JsonNumberField(const std::string& json, const std::string& name) {
  // etcd's JSON writes 64-bit numbers as strings, so the tag includes the opening quote: for
  // "leader" in {"leader":"123"} parsing starts at 1 and stops at the closing quote, giving 123.
  std::string tag = "\"" + name + "\":\"";
  size_t pos = json.find(tag);
  if (pos == std::string::npos) return 0;
  return strtoull(json.c_str() + pos + tag.size(), nullptr, 10);
}

// Member id and leader id as member `port` reports them; {0, 0} when it does
// not answer.
std::pair<unsigned long long, unsigned long long> MemberStatus(int port) {
  std::string json = HttpExchange(port, "POST", "/v3/maintenance/status", "{}");
  return {JsonNumberField(json, "member_id"), JsonNumberField(json, "leader")};
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

std::unique_ptr<EtcdFixture> EtcdFixture::Start(const Options& options, std::string* error) {
  if (options.members < 1) {
    *error = "an etcd cluster needs at least one member";
    return nullptr;
  }
  // The free ports are released before etcd binds them, so another process
  // may take one in between and a member then exits at start: try again on
  // fresh ports. A failed attempt's fixture stops its members and removes
  // its directory.
  std::string reasons;
  for (int attempt = 1; attempt <= kStartAttempts; ++attempt) {
    std::string reason;
    std::unique_ptr<EtcdFixture> f = StartOnce(options, &reason);
    if (f) return f;
    reasons += "attempt " + std::to_string(attempt) + ": " + reason + "\n";
  }
  *error = reasons;
  return nullptr;
}

std::unique_ptr<EtcdFixture> EtcdFixture::StartOnce(const Options& options, std::string* error) {
  // From here on a failed step just returns: dropping `f` stops the members spawned so far and
  // removes the directory.
  std::unique_ptr<EtcdFixture> f(new EtcdFixture(options));
  const char* tmpdir = getenv("TMPDIR");
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/nimb-etcd-XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (mkdtemp(dir.data()) == nullptr) {
    *error = "mkdtemp " + pattern + ": " + strerror(errno);
    return nullptr;
  }
  // Set only once the directory exists, as the destructor deletes whatever base_dir_ names and
  // skips an empty one.
  f->base_dir_ = dir.data();

  // Two ports per member, client then peer: three members need six, and member index 1 gets
  // ports[2] and ports[3].
  std::vector<int> ports = ChildProcess::FreeLoopbackPorts(2 * options.members);
  if (static_cast<int>(ports.size()) != 2 * options.members) {
    *error = "no free loopback ports";
    return nullptr;
  }
  for (int i = 0; i < options.members; ++i) {
    Member m;
    m.name = "m" + std::to_string(i + 1);
    m.client_port = ports[2 * i];
    m.peer_port = ports[2 * i + 1];
    m.data_dir = f->base_dir_ + "/" + m.name;
    m.log_file = f->base_dir_ + "/" + m.name + ".log";
    if (!f->initial_cluster_.empty()) f->initial_cluster_ += ",";
    f->initial_cluster_ += m.name + "=http://127.0.0.1:" + std::to_string(m.peer_port);
    f->members_.push_back(std::move(m));
  }
  // Members are spawned together and waited for afterwards: in a cluster of several, the first
  // cannot become healthy until a majority is up, so waiting inside this loop would time out.
  for (int i = 0; i < options.members; ++i) {
    if (!f->SpawnMember(i, error)) return nullptr;
  }
  for (int i = 0; i < options.members; ++i) {
    if (!f->WaitHealthy(i, kStartWaitMs, error)) return nullptr;
  }
  for (int i = 0; i < options.members; ++i) {
    // Ids are read once, here. They stay valid after Restart, which reuses the member's data
    // directory. 0 is the mark for no answer, so it cannot serve as an id.
    f->members_[i].id = MemberStatus(f->members_[i].client_port).first;
    if (f->members_[i].id == 0) {
      *error = "member " + f->members_[i].name + " reports no member id\n" + f->LogTail(i);
      return nullptr;
    }
  }
  if (options.auth && !f->EnableAuth(error)) return nullptr;
  return f;
}

EtcdFixture::~EtcdFixture() {
  StopAll();
  if (!base_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(base_dir_, ec);
  }
}

// Stops the leader last, so that the other members are not left to elect a new one while they are
// being stopped. The first running member that names a leader decides; when no index is found,
// `leader` stays -1 and the first stopping loop takes them all.
void EtcdFixture::StopAll() {
  int leader = -1;
  unsigned long long leader_id = 0;
  for (const Member& m : members_) {
    if (m.process && (leader_id = MemberStatus(m.client_port).second) != 0) break;
  }
  for (int i = 0; i < size(); ++i) {
    if (members_[i].id == leader_id && members_[i].process) leader = i;
  }
  for (int i = 0; i < size(); ++i) {
    if (i != leader) Stop(i, SIGTERM);
  }
  if (leader >= 0) Stop(leader, SIGTERM);
}

std::string EtcdFixture::ClientUrl(int i) const {
  return "http://127.0.0.1:" + std::to_string(members_[i].client_port);
}

std::vector<std::string> EtcdFixture::ClientUrls() const {
  std::vector<std::string> urls;
  for (int i = 0; i < size(); ++i) urls.push_back(ClientUrl(i));
  return urls;
}

std::string EtcdFixture::Target(int i) const {
  return "127.0.0.1:" + std::to_string(members_[i].client_port);
}

// Used for the first start and for Restart. On a restart etcd finds its data directory and goes on
// from there, ignoring the initial-cluster settings. The log file is appended to, so it also holds
// the lines of earlier runs.
bool EtcdFixture::SpawnMember(int i, std::string* error) {
  Member& m = members_[i];
  std::string client = "http://127.0.0.1:" + std::to_string(m.client_port);
  std::string peer = "http://127.0.0.1:" + std::to_string(m.peer_port);
  std::vector<std::string> args = {
      "etcd",
      "--name",
      m.name,
      "--data-dir",
      m.data_dir,
      "--listen-client-urls",
      client,
      "--advertise-client-urls",
      client,
      "--listen-peer-urls",
      peer,
      "--initial-advertise-peer-urls",
      peer,
      "--initial-cluster",
      initial_cluster_,
      "--initial-cluster-state",
      "new",
      "--initial-cluster-token",
      "nimb-test-" + std::to_string(getpid()),
      // etcd's defaults: a busy test machine does not set off elections.
      "--heartbeat-interval",
      "100",
      "--election-timeout",
      "1000",
      "--auth-token-ttl",
      std::to_string(options_.auth_token_ttl_sec),
      "--logger",
      "zap",
      "--log-outputs",
      "stderr",
  };
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  ChildProcess::Spec spec;
  spec.argv = args;
  spec.log_file = m.log_file;
  m.process = ChildProcess::Start(spec, error);
  return m.process != nullptr;
}

// The member must have a process when this is called. Polls /health about every 20 ms and gives up
// early when the process has ended, with the raw wait status and the end of the log in *error.
bool EtcdFixture::WaitHealthy(int i, int wait_ms, std::string* error) const {
  const Member& m = members_[i];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (m.process->Exited(&status)) {
      // Marks the member as stopped, so that a later Restart spawns it again instead of returning
      // at once.
      const_cast<Member&>(m).process.reset();
      *error = "etcd member " + m.name + " exited (status " + std::to_string(status) + ")\n" +
               LogTail(i);
      return false;
    }
    if (HttpExchange(m.client_port, "GET", "/health", "").find("\"health\":\"true\"") !=
        std::string::npos) {
      return true;
    }
    SleepMs(20);
  }
  *error = "etcd member " + m.name + " not healthy in time\n" + LogTail(i);
  return false;
}

// The order matters: etcd refuses to enable authentication before a root user exists.
// auth_enabled_ is set after both commands, so these two run without --user and later ones with
// it.
bool EtcdFixture::EnableAuth(std::string* error) {
  std::string out;
  if (Etcdctl({"user", "add", "root:" + options_.root_password}, &out) != 0) {
    *error = "etcdctl user add failed: " + out;
    return false;
  }
  if (Etcdctl({"auth", "enable"}, &out) != 0) {
    *error = "etcdctl auth enable failed: " + out;
    return false;
  }
  auth_enabled_ = true;
  return true;
}

// Returns the index of the leader that the running members agree on, or -1 when time runs out. The
// loop tests the time at its end, so a wait of 0 still makes one full pass.
int EtcdFixture::WaitLeader(int wait_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  do {
    int leader = -1;
    bool agreed = true;
    for (const Member& m : members_) {
      if (!m.process) continue;
      unsigned long long id = MemberStatus(m.client_port).second;
      int index = -1;
      for (int k = 0; k < size(); ++k) {
        // A leader that was stopped is not accepted. If member 0 led and was stopped, a member
        // still naming it gives index -1, and the pass counts as not agreed until a new leader is
        // reported.
        if (members_[k].id == id && members_[k].process) index = k;
      }
      if (index < 0 || (leader >= 0 && index != leader)) {
        agreed = false;
        break;
      }
      leader = index;
    }
    // With no running member `agreed` stays true, so the test on `leader` is what keeps -1 from
    // being returned as a result early.
    if (agreed && leader >= 0) return leader;
    SleepMs(20);
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

void EtcdFixture::Stop(int i, int signal) {
  // A clean stop of a leader may first try to hand leadership to a member
  // that is gone and hang on for seconds; the data is thrown away anyway.
  if (members_[i].process) members_[i].process->Stop(signal, kStopGraceMs);
  // The null pointer is what the other methods read as stopped. Data and log stay on disk for
  // Restart and LogTail.
  members_[i].process.reset();
}

bool EtcdFixture::Restart(int i, std::string* error) {
  // Running is judged by the pointer alone; the process itself is not asked.
  if (members_[i].process) return true;
  return SpawnMember(i, error) && WaitHealthy(i, kStartWaitMs, error);
}

int EtcdFixture::Etcdctl(const std::vector<std::string>& args, std::string* out) const {
  std::string endpoints;
  for (const Member& m : members_) {
    // Stopped members are left out, so etcdctl does not spend its dial timeout on them.
    if (!m.process) continue;
    if (!endpoints.empty()) endpoints += ",";
    endpoints += "127.0.0.1:" + std::to_string(m.client_port);
  }
  std::vector<std::string> all = {"etcdctl", "--endpoints=" + endpoints, "--dial-timeout=5s",
                                  "--command-timeout=10s"};
  if (auth_enabled_) all.push_back("--user=root:" + options_.root_password);
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess::Spec spec;
  spec.argv = all;
  spec.env = {"ETCDCTL_API=3"};
  // etcdctl also takes options from ETCDCTL_ variables, so the caller's own could change the
  // endpoints or the user. ETCDCTL_API above is kept although it has the prefix: the prefixes
  // filter the inherited variables, and spec.env is added after that.
  spec.env_drop_prefixes = {"ETCDCTL_"};
  return ChildProcess::Run(spec, out);
}

// Returns at most the last `bytes` bytes under a heading line, so the first line shown may be cut.
// A log that cannot be opened gives the heading alone.
std::string EtcdFixture::LogTail(int i, size_t bytes) const {
  std::ifstream in(members_[i].log_file, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  if (text.size() > bytes) text = text.substr(text.size() - bytes);
  return "---- " + members_[i].name + " log ----\n" + text;
}
