// NetNs: runs a test body inside a fresh network namespace, so that tests can
// create interfaces (veth pairs, addresses) without touching the host's.
// The body runs on a thread of its own that left the host namespace; every
// socket and `ip` command made from that thread lives in the new namespace,
// which disappears when the thread ends. Needs the right to create network
// namespaces (root); without it Run reports why, and the caller skips.
//
//   std::string skip = NetNs::Run([](NetNs& ns) {
//     ns.AddVethPair("veth0", "veth1");
//     ns.Ip("addr add 10.1.0.1/24 dev veth0");
//     ...gtest assertions...
//   });
//   if (!skip.empty()) GTEST_SKIP() << skip;
#pragma once

#include <functional>
#include <string>

class NetNs {
 public:
  // Runs `body` in a new network namespace with the loopback interface up.
  // Returns "" when the body ran, else the reason it could not run.
  static std::string Run(std::function<void(NetNs&)> body);

  // Runs the `ip` tool with the blank-separated `args` (no shell) in the
  // namespace; records a test failure naming the command when it fails.
  bool Ip(std::string const& args);
  // A veth pair with both ends up (`name` and `peer` RUNNING).
  bool AddVethPair(std::string const& name, std::string const& peer);

 private:
  NetNs() = default;
  static int RunCommand(std::string const& args, std::string* output);
};
