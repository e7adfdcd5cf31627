// nimb_wire_peer: runs a WirePeer as a stand-alone service for demos and
// end-to-end tests of the status tool.
//
//   nimb_wire_peer [--listen=127.0.0.1,127.0.0.2] [--port=N] [--node_id=N]
//                  [--osd_result=N] [--script=TYPE=ACTION,ACTION...]...
//                  [--default=TYPE=ACTION]... [--work_header=a,b,...]
//                  [--work_row=x,y,...]...
//
// ACTION: reply | general:CODE | wrong_type | length:N | padded:N | silence |
// stall_body | close_mid_reply | close.
// Prints "port=<port>" once listening, then one line per received message
// ("msg conn=<n> addr=<address> type=<type> len=<length>"), and runs until
// SIGINT or SIGTERM. Exit code 2 for a bad argument or a failed listen.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "testing/wire_peer.h"

namespace {

// A text with n separators gives n + 1 parts, and empty ones are kept: "a,,b" gives "a", "" and
// "b", and an empty text gives one empty part.
std::vector<std::string> Split(std::string const& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t pos = text.find(sep, start);
    // For the last part pos is npos, so the count is far too large; substr cuts it off at the end
    // of the text.
    parts.push_back(text.substr(start, pos - start));
    if (pos == std::string::npos) return parts;
    start = pos + 1;
  }
}

// Accepts digits alone, because stoul by itself would take leading blanks, a sign or trailing
// text, so that "12x" would pass as 12. A number too large for unsigned long makes stoul throw,
// and main catches that as it does the exception thrown here.
unsigned long Number(std::string const& text) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("not a number: " + text);
  }
  return std::stoul(text);
}

WirePeer::Action ParseAction(std::string const& text) {
  // "padded:100" splits into "padded" and "100". Without a colon the argument is empty, and Number
  // then refuses the kinds that need one.
  const size_t colon = text.find(':');
  const std::string name = text.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (name == "reply") return WirePeer::Action::Default();
  if (name == "general") return WirePeer::Action::General(static_cast<uint32_t>(Number(arg)));
  if (name == "wrong_type") return WirePeer::Action::WrongType();
  if (name == "length") return WirePeer::Action::BadLength(static_cast<uint32_t>(Number(arg)));
  if (name == "padded") return WirePeer::Action::Padded(static_cast<uint32_t>(Number(arg)));
  if (name == "silence") return WirePeer::Action::Silence();
  if (name == "stall_body") return WirePeer::Action::StallBody();
  if (name == "close_mid_reply") return WirePeer::Action::CloseMidReply();
  if (name == "close") return WirePeer::Action::Close();
  throw std::invalid_argument("unknown action: " + text);
}

// "TYPE=ACTION,ACTION..." into the type and its actions.
std::pair<uint16_t, std::vector<WirePeer::Action>> ParseScript(std::string const& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos) throw std::invalid_argument("expected TYPE=ACTION: " + text);
  const auto type = static_cast<uint16_t>(Number(text.substr(0, eq)));
  std::vector<WirePeer::Action> actions;
  // Split returns at least one part, so "2032=" reaches ParseAction with an empty name and is
  // refused; the returned list is never empty.
  for (auto const& a : Split(text.substr(eq + 1), ',')) actions.push_back(ParseAction(a));
  return {type, actions};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listen{"127.0.0.1"};
  unsigned long port = 0;
  std::vector<std::pair<uint16_t, std::vector<WirePeer::Action>>> scripts;
  std::vector<std::pair<uint16_t, WirePeer::Action>> defaults;
  // -1 stands for "not given", so that 0 remains a value that can be asked for.
  long node_id = -1;
  long osd_result = -1;
  std::vector<std::string> work_header;
  std::vector<std::vector<std::string>> work_rows;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      // Only the first '=' separates key and value: "--script=2032=close" leaves "2032=close" for
      // ParseScript.
      const size_t eq = arg.find('=');
      const std::string key = arg.substr(0, eq);
      const std::string value = eq == std::string::npos ? "" : arg.substr(eq + 1);
      if (key == "--listen") {
        listen = Split(value, ',');
      } else if (key == "--port") {
        port = Number(value);
        // Has to come before the cast to uint16_t, which would turn 65536 into 0, the request for
        // a free port.
        if (port > 65535) throw std::invalid_argument("port out of range: " + value);
      } else if (key == "--node_id") {
        node_id = static_cast<long>(Number(value));
      } else if (key == "--osd_result") {
        osd_result = static_cast<long>(Number(value));
      } else if (key == "--script") {
        scripts.push_back(ParseScript(value));
      } else if (key == "--default") {
        auto [type, actions] = ParseScript(value);
        // ParseScript accepts a list of actions, but a default is a single one that is used again
        // and again.
        if (actions.size() != 1) throw std::invalid_argument("one default action per type");
        defaults.emplace_back(type, actions.front());
      } else if (key == "--work_header") {
        work_header = Split(value, ',');
      } else if (key == "--work_row") {
        work_rows.push_back(Split(value, ','));
      } else {
        throw std::invalid_argument("unknown argument: " + arg);
      }
    }
  } catch (std::exception const& e) {
    std::fprintf(stderr, "nimb_wire_peer: %s\n", e.what());
    return 2;
  }

  // Block the stop signals before the service thread starts, so that only
  // sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask of the thread that creates them, so the peer's threads keep
  // these signals blocked too.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    // Throws when an address cannot be bound, which ends in exit code 2. Connections are possible
    // from here on, but the port is printed only after the scripts, defaults and hook are set, so
    // a client that waits for that line meets the complete set-up.
    WirePeer peer(listen, static_cast<uint16_t>(port));
    if (node_id >= 0) peer.set_node_num_id(static_cast<uint32_t>(node_id));
    if (osd_result >= 0) peer.set_osd_result(static_cast<uint32_t>(osd_result));
    if (!work_header.empty() || !work_rows.empty()) peer.set_work_rows(work_header, work_rows);
    for (auto& [type, actions] : scripts) peer.Script(type, std::move(actions));
    for (auto& [type, action] : defaults) peer.SetDefault(type, std::move(action));
    // Runs on the connection threads, possibly several at once. One printf call per message keeps
    // the lines whole.
    peer.set_on_message([](WirePeer::Received const& msg) {
      std::printf("msg conn=%d addr=%s type=%u len=%u\n", msg.conn, msg.local_addr.c_str(),
                  static_cast<unsigned>(msg.type), msg.length);
      std::fflush(stdout);
    });
    std::printf("port=%u\n", static_cast<unsigned>(peer.port()));
    // Stdout is fully buffered when it is a pipe; without the flush a program waiting for the port
    // would see nothing until exit.
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    peer.Stop();
  } catch (std::exception const& e) {
    std::fprintf(stderr, "nimb_wire_peer: %s\n", e.what());
    return 2;
  }
  return 0;
}
