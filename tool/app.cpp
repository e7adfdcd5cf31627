/*
 * Carries the tool from its arguments to its exit code and owns the objects the rest of the
 * process shares. Run gives up extra rights, builds the configuration and calls RunNormal, which
 * creates the data objects, picks a command row, starts the modules, executes the command and then
 * stops and joins the modules. The order matters: the data objects read the configuration, and the
 * modules use the filters, NIC list and acknowledgement store. Failures end up as result codes: 1
 * for configuration errors or no command, 2 for a module that cannot be created, 3 for other
 * errors.
 */
#include "tool/app.h"

#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "cluster/mgmt_tracking.h"
#include "config/config.h"
#include "foundation/acknowledgment_store.h"
#include "foundation/exception.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "foundation/string_tk.h"
#include "msgs/net_message_factory.h"
#include "net/local_node.h"
#include "net/net_filter.h"
#include "net/network_interface_card.h"
#include "net/rdma_socket.h"
#include "net/socket_tk.h"
#include "net/udp_server.h"
#include "tool/cmd_help.h"
#include "tool/core_dump.h"
#include "tool/run_cmds.h"
#include "tool/version.h"

namespace {

// A filter from a file of "address/prefix" lines; empty when the path is
// empty or names no file.
std::unique_ptr<NetFilter> LoadNetFilter(std::string const& path) {
  // Returns an empty filter rather than null, so LogInfos can call count() on the result without a
  // check.
  if (path.empty() || access(path.c_str(), F_OK) != 0) return std::make_unique<NetFilter>();
  std::list<std::string> lines;
  ICommonConfig::LoadFileToStrings(path.c_str(), lines);
  std::vector<NetFilterEntry> entries;
  entries.reserve(lines.size());
  for (auto const& line : lines) {
    std::vector<std::string> parts;
    StringTk::explode(line, '/', &parts);
    if (parts.size() != 2) continue;
    NetFilterEntry entry;
    if (!SocketTk::IpstrToAddr(parts[0].c_str(), &entry.addr)) continue;
    entry.prefix_len = static_cast<uint8_t>(StringTk::StrToUInt(parts[1].c_str()));
    entries.push_back(entry);
  }
  return std::make_unique<NetFilter>(std::move(entries));
}

// The IP whitelist: the comma-separated setting, or, when it is empty, the
// lines of the whitelist file when that exists. Pieces that are no address
// are skipped.
std::vector<IpAddr> LoadWhitelist(Config& config) {
  std::list<std::string> pieces;
  const std::string list = config.conn_ip_whitelist.Val();
  if (!list.empty()) {
    StringTk::explode(list, ',', &pieces);
  } else {
    const std::string path = config.conn_ip_whitelist_file.Val();
    if (!path.empty() && access(path.c_str(), F_OK) == 0) {
      ICommonConfig::LoadFileToStrings(path.c_str(), pieces);
    }
  }
  std::vector<IpAddr> whitelist;
  for (auto const& piece : pieces) {
    IpAddr addr;
    // Keeps the order of the list, since InitLocalNodeInfo turns each position into a NIC's
    // metric.
    if (SocketTk::IpstrToAddr(piece.c_str(), &addr)) whitelist.push_back(addr);
  }
  return whitelist;
}

// An IPv4 address uses only the first 4 bytes of the array; the rest must not affect the result.
bool SameAddress(IpAddr const& a, IpAddr const& b) {
  if (a.type != b.type) return false;
  return std::memcmp(a.addr, b.addr, a.type == IPV4 ? 4 : 16) == 0;
}

// "<node name>-<pid>-<real-time ms, low 32 bits>-ctl", numbers in upper-case
// hexadecimal.
std::string MakeLocalNodeId() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // 2 s and 500000000 ns make 2500 ms, printed as 9C4. The low 32 bits repeat after about 49.7
  // days, and the process id also helps to tell runs on one host apart.
  const auto ms = static_cast<unsigned long>(now.tv_sec) * 1000 +
                  static_cast<unsigned long>(now.tv_nsec) / 1000000;
  const auto pid = static_cast<unsigned long>(getpid());
  utsname host{};
  uname(&host);
  return std::string(host.nodename) + "-" + StringTk::UInt64ToHexStr(pid) + "-" +
         StringTk::UIntToHexStr(static_cast<unsigned>(ms & 0xffffffffu)) + "-ctl";
}

// Goes straight to standard error because a bad configuration can be found before InitDataObjects
// has created the logger.
void WriteConfigErrorBlock(char const* message) {
  std::cerr << std::endl;
  std::cerr << "Error: " << message << std::endl;
  std::cerr << std::endl;
  std::cerr << "[Nimb Control Tool Version: " << kToolVersionStr << std::endl;
  std::cerr << "Refer to the default config file (" << Config::kDefaultCfgFile << ")" << std::endl;
  std::cerr << std::endl;
}

}  // namespace

App::App(int argc, char** argv) : AbstractApp("main") {
  if (!AbstractApp::did_runtime_check_) {
    // Printed as well as thrown: the constructor runs outside Run, so Run's handlers do not see
    // this exception.
    std::cerr << "Bug: Runtime variables have not been initialized" << std::endl;
    throw InvalidConfigException("Bug: Runtime variables have not been initialized");
  }
  std::set_new_handler(AbstractApp::HandleOutOfMemFromNew);
  argc_ = argc;
  argv_ = argv;
}

App::~App() {
  if (udp_server_ != nullptr) {
    // A run that left before stopping its modules (an exception out of the
    // command) still has the server's thread running on the object.
    bool stopped = true;
    // An id of 0 means that the server was never started, and a joined one has already ended;
    // either can be deleted directly.
    if (udp_server_->GetID() != 0 && !udp_server_->IsJoined()) {
      try {
        // The stop request must come first, as the join waits for the thread to end.
        StopModules();
        JoinModules();
      } catch (std::exception& e) {
        // The thread may still use the object: leave it to the process end.
        NIMB_LOG(LogTopic::general, kLogErr, "err={}", e.what());
        stopped = false;
      }
    }
    // Gives up ownership, so that the reset below has nothing to delete.
    if (!stopped) (void)udp_server_.release();
    udp_server_.reset();
  }
  // The data objects go in this order (the members' own order would differ).
  msg_factory_.reset();
  ack_store_.reset();
  local_node_.reset();
  tcp_filter_.reset();
  net_filter_.reset();
  config_.reset();
  // Empties the global pointer before the logger is destroyed. SignalHandler tests that pointer
  // and then takes its branch for a missing logger.
  std::unique_ptr<Logger> logger = std::move(Logger::logger_);
  logger.reset();
  local_nic_list_.reset();
}

ICommonConfig* App::common_config() { return config_.get(); }

AbstractNetMessageFactory* App::net_msg_factory() { return msg_factory_.get(); }

std::shared_ptr<Node> App::RefMasterMgmt(int port) { return MgmtRefMasterMgmt(*this, port); }

std::list<NicAddress> App::sync_nic_list() {
  // The local shared_ptr keeps the list alive while it is copied.
  std::shared_ptr<std::list<NicAddress>> sync = sync_nic_list_ptr();
  return sync ? *sync : std::list<NicAddress>();
}

// Turns exceptions into result codes. Handlers are tried in order, so the one for configuration
// errors has to stand before the general one.
void App::Run() {
  try {
    // Files named by the user are opened with the user's own rights only.
    if (seteuid(getuid()) != 0) {
      // Saved at once, because the stream output may change errno.
      const int err = errno;
      std::cerr << "Error: Failed to set the effective user id to the real user id: "
                << std::strerror(err) << std::endl;
      result_code_ = 1;
      return;
    }
    // Going back to the real group id needs no privilege, so this still works after the user id
    // has been dropped.
    if (setegid(getgid()) != 0) {
      const int err = errno;
      std::cerr << "Error: Failed to set the effective group id to the real group id: "
                << std::strerror(err) << std::endl;
      result_code_ = 1;
      return;
    }
    // Built only after both ids are dropped, since this step may open files the user named.
    config_ = std::make_unique<Config>(argc_, argv_);
    RunNormal();
  } catch (InvalidConfigException& e) {
    WriteConfigErrorBlock(e.what());
    NIMB_LOG(LogTopic::general, kLogErr, "err={}", e.what());
    result_code_ = 1;
  } catch (std::exception& e) {
    std::cerr << std::endl;
    std::cerr << "Unrecoverable error: " << e.what() << std::endl;
    std::cerr << std::endl;
    NIMB_LOG(LogTopic::general, kLogErr, "err={}", e.what());
    result_code_ = 3;
  }
  // A signal during the last steps of the run is reported here.
  ProcessPendingSignals();
}

void App::RunNormal() {
  InitDataObjects();
  // May be null; then no modules are created and ExecuteCmd prints the general help.
  RunCmdsElem const* row = DetermineRunCmd(config_->kv_map);
  EnableCoreDump(kCorePatternPath);
  try {
    InitModules(row != nullptr && row->need_modules);
  } catch (ModuleInitException& e) {
    std::cerr << e.what() << std::endl;
    NIMB_LOG(LogTopic::general, kLogErr, "err={}", e.what());
    NIMB_LOG(LogTopic::general, kLogErr, "A hard error occurred. Shutting down...");
    // Returning here skips StopModules and JoinModules, which is fine: InitModules stores the
    // server only once it is complete, so there is nothing to stop.
    result_code_ = 2;
    return;
  }
  LogInfos();
  StartModules();
  // Exceptions that ExecuteCmd does not handle skip the stop and join below and reach Run; the
  // destructor then ends a server that is still running.
  result_code_ = ExecuteCmd(row);
  // A signal during the command is reported once the main thread is back.
  ProcessPendingSignals();
  // This can be the second stop request, as ProcessPendingSignals makes one itself when a signal
  // was recorded.
  StopModules();
  JoinModules();
  NIMB_LOG(LogTopic::general, kLogInfo, "All modules stopped. Exiting now");
}

int App::ExecuteCmd(RunCmdsElem const* row) {
  try {
    if (row == nullptr) {
      CmdHelp help(false);
      help.Execute();
      // Showing the help in place of a command counts as a failure.
      return 1;
    }
    std::unique_ptr<Cmd> cmd = row->factory();  // std::bad_function_call without one
    return cmd->Execute();
  } catch (CmdInterruptedException&) {
    NIMB_LOG_AS(LogTopic::general, kLogErr, "ExecuteCmd", "Execution interrupted by signal");
    return 3;
  } catch (ModuleInitException& e) {
    std::cerr << e.what() << std::endl;
    NIMB_LOG_AS(LogTopic::general, kLogErr, "ExecuteCmd", "err={}", e.what());
    return 3;
  } catch (InvalidArgsException& e) {
    std::cerr << e.what() << std::endl;
    return 3;
  }
}

void App::InitDataObjects() {
  net_filter_ = LoadNetFilter(config_->conn_subnet_filter_file.Val());
  // The setting is used as the path of a file in the same "address/prefix" format, not as a list
  // of addresses.
  tcp_filter_ = LoadNetFilter(config_->conn_rdma_excluded_ips.Val());

  const int level = config_->enable_log.Val() ? config_->log_level.Val() : 0;
  // The logger is global to the process, so a second App cannot replace it while the first one
  // still uses it.
  if (Logger::logger_) throw std::runtime_error("attempted to create a second system-wide logger");
  Logger::logger_ = std::make_unique<Logger>(level, config_->log_file.Val());

  RDMASocket::RDMAForkInitOnce();
  ack_store_ = std::make_unique<AcknowledgmentStore>();
  InitLocalNodeInfo();
  // Registered after the logger exists: without one, SignalHandler only prints a line and does not
  // record the signal.
  RegSignalHandler();
  msg_factory_ = std::make_unique<NetMessageFactory>();
}

void App::InitLocalNodeInfo() {
  std::list<NicAddress> nics;
  NetworkInterfaceCard::FindAllNics(nics, config_->yaml_cfg, true);

  const std::vector<IpAddr> whitelist = LoadWhitelist(*config_);
  // An empty whitelist means no restriction, so all NICs found are kept.
  if (!whitelist.empty()) {
    for (auto it = nics.begin(); it != nics.end();) {
      size_t pos = 0;
      while (pos < whitelist.size() && !SameAddress(whitelist[pos], it->ip)) ++pos;
      if (pos < whitelist.size()) {
        it->metric = static_cast<int32_t>(pos);
        ++it;
        continue;
      }
      NIMB_LOG_AS(LogTopic::general, kLogInfo, "FilterAndSort",
                  "Nic(name={} type={} ip={}) is disabled by ip whitelist", it->name,
                  it->TypeToStr(), it->ip.ToStr());
      // erase returns the next element, which is why the loop header has no increment. The log
      // call has to come before it, as it reads the element.
      it = nics.erase(it);
    }
  }
  nics.sort(NetworkInterfaceCard::NicAddrComp(config_->prefer_ipv6.Val()));
  // Also reached when the whitelist rules out each NIC that was found. Run reports it as a
  // configuration error with result 1.
  if (nics.empty()) throw InvalidConfigException("Couldn't find any usable NIC");

  local_nic_list_ = std::make_shared<std::list<NicAddress>>(nics);

  // Requests to the process itself go through the local node's two pools
  // (normal, then sync), served inside the process over the sorted list.
  local_node_ = std::make_shared<LocalNode>(MakeLocalNodeId(), 0, 0, 0, nics);
  local_node_->type = NodeType::client;
  local_node_->SetVersion(kToolVersionNum, kToolVersionStr);
}

void App::LogInfos() {
  NIMB_LOG(LogTopic::general, kLogInfo, "version={}", kToolVersionStr);
  NIMB_LOG(LogTopic::general, kLogInfo, "local_node={}", local_node_->ToStr());
  NetworkInterfaceCard::PrintNicInfo(local_nic_list(), "conn pool");
  // Filters are logged only when they hold entries, and as warnings, because they change how
  // connections are made.
  if (net_filter_->count() > 0) {
    NIMB_LOG(LogTopic::general, kLogWarn, "net-filters={}", net_filter_->count());
  }
  if (tcp_filter_->count() > 0) {
    NIMB_LOG(LogTopic::general, kLogWarn, "TCP-only filters={}", tcp_filter_->count());
  }
}
