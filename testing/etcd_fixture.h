// EtcdFixture: a real etcd cluster for tests, run from the etcd server binary
// of the machine on free loopback ports with a temporary data directory.
// One member or several (all on 127.0.0.1, each with its own client and peer
// port), optionally with authentication on (user "root" with the password of
// the options). The fixture owns the member processes and the directory: its
// destructor stops the followers first and the leader last (the quick way:
// a leader stopped first tries to hand over leadership), waits for every
// process and removes the directory.
//
// Drive a fixture from one thread that lives as long as it (the test main
// thread): members are started with a parent-death signal tied to the thread
// that started them, so none outlives a crashed test program.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

class EtcdFixture {
 public:
  struct Options {
    int members = 1;
    // Turns authentication on once the cluster is up: user "root" with
    // `root_password`, which then has the root role.
    bool auth = false;
    std::string root_password = "nimb-test-root";
    // Lifetime of an idle simple auth token in seconds (etcd's default: 300).
    int auth_token_ttl_sec = 300;
    // Further etcd flags, given to every member after the fixture's own
    // (for example "--max-request-bytes=65536").
    std::vector<std::string> extra_args;
  };

  // Starts the cluster and waits until every member reports itself healthy;
  // a start that fails is tried again on other ports (up to three times).
  // Null on failure, with the reasons (and the end of the member logs) in
  // *error.
  static std::unique_ptr<EtcdFixture> Start(const Options& options, std::string* error);

  ~EtcdFixture();
  EtcdFixture(const EtcdFixture&) = delete;
  EtcdFixture& operator=(const EtcdFixture&) = delete;

  int size() const { return static_cast<int>(members_.size()); }
  const Options& options() const { return options_; }
  // "http://127.0.0.1:<client port>" of member i, and of all members in order.
  std::string ClientUrl(int i) const;
  std::vector<std::string> ClientUrls() const;
  // "127.0.0.1:<client port>": the gRPC target of member i.
  std::string Target(int i) const;
  int client_port(int i) const { return members_[i].client_port; }
  bool running(int i) const { return members_[i].process != nullptr; }
  // etcd's member id of member i (learnt at start).
  unsigned long long member_id(int i) const { return members_[i].id; }

  // Index of the member that the running members agree is the leader;
  // waits up to `wait_ms` for one; -1 when none is found.
  int WaitLeader(int wait_ms = 20000) const;

  // Stops member i with `signal` (SIGKILL: crash; SIGTERM: clean stop, turned
  // into SIGKILL after a second) and reaps it. Its data directory stays, so
  // Restart brings it back.
  void Stop(int i, int signal);
  // Starts member i again on the same ports and data and waits until it is
  // healthy. False, with the reason in *error, when it does not come up.
  bool Restart(int i, std::string* error);

  // Runs etcdctl against the running members (with the root credentials
  // when auth is on); the exit code, with standard output in *out.
  int Etcdctl(const std::vector<std::string>& args, std::string* out = nullptr) const;

  // The last `bytes` of member i's log, for failure messages.
  std::string LogTail(int i, size_t bytes = 4000) const;

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    std::string data_dir;
    std::string log_file;
    std::unique_ptr<ChildProcess> process;
    unsigned long long id = 0;
  };

  explicit EtcdFixture(const Options& options) : options_(options) {}
  static std::unique_ptr<EtcdFixture> StartOnce(const Options& options, std::string* error);
  bool SpawnMember(int i, std::string* error);
  bool WaitHealthy(int i, int wait_ms, std::string* error) const;
  bool EnableAuth(std::string* error);
  void StopAll();

  Options options_;
  std::string base_dir_;
  std::string initial_cluster_;
  std::vector<Member> members_;
  bool auth_enabled_ = false;
};
