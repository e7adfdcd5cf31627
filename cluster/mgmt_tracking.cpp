/*
 * Finds the master management node for programs that keep a store of such nodes. MgmtRefMasterMgmt
 * asks the store and, if it is empty-handed, runs one UpdateMgrNodes search and asks again. The
 * search repeats heartbeat passes until the store knows a master, the pass limit is reached or the
 * program is stopping. It borrows the program's datagram server or starts one of its own, which it
 * must stop and delete before returning.
 */
#include "cluster/mgmt_tracking.h"

#include <unistd.h>

#include <cstdint>
#include <string>

#include "cluster/node_store_servers.h"
#include "cluster/nodes_tk.h"
#include "config/common_config.h"
#include "foundation/logger.h"
#include "foundation/named_exception.h"
#include "net/node.h"
#include "net/udp_server.h"

namespace {

// Sleeps `seconds`, going on after an interrupting signal.
void SleepWhole(unsigned int seconds) {
  // sleep returns the seconds left when a signal cuts it short, so the loop continues with that
  // rest.
  unsigned int left = seconds;
  while (left > 0) left = sleep(left);
}

// Takes ownership and deletes the server. The stop request precedes the dummy datagram, so a
// listener woken by it finds the request. Pass `started` as false when Start threw, as there is
// then no thread to join.
void StopOwnedServer(AbstractUDPServer* server, bool started) {
  server->SelfTerminate();
  server->SendDummyToSelf();
  if (started) server->Join();
  server->SetJoined(true);
  delete server;
}

}  // namespace

std::shared_ptr<Node> MgmtRefMasterMgmt(AbstractApp& app, int port) {
  static constexpr char kOp[] = "RefMasterMgmt";
  std::shared_ptr<Node> master = app.mgr_nodes()->RefFirstNode();
  if (master == nullptr) {
    NIMB_LOG_AS(LogTopic::general, kLogInfo, kOp,
                "Failed to ref master mgr and do UpdateMgrNodes retry");
    UpdateMgrNodes(app, port);
    NIMB_LOG_AS(LogTopic::general, kLogInfo, kOp, "Ref master mgr again after UpdateMgrNodes");
    master = app.mgr_nodes()->RefFirstNode();
    if (master == nullptr)
      NIMB_LOG_AS(LogTopic::general, kLogWarn, kOp, "Failed to ref master mgr at last");
  }
  return master;
}

bool UpdateMgrNodes(AbstractApp& app, int port) {
  static constexpr char kOp[] = "UpdateMgrNodes";
  AbstractUDPServer* server = app.getUDPServer();
  AbstractUDPServer* owned = nullptr;
  if (server != nullptr) {
    if (app.GetSelfTerminate()) return false;
  } else {
    // Port 0 is reported but does not end the call.
    if (port == 0)
      NIMB_LOG_AS(LogTopic::general, kLogInfo, "Assert", "Unexpected condition {}", "");
    owned = new RegistrationUDPServer(app.net_filter(), app.local_nic_list(), app.ack_store(),
                                      static_cast<uint16_t>(port), 0);
    try {
      owned->Start();
    } catch (...) {
      StopOwnedServer(owned, false);
      throw;
    }
    server = owned;
    // A stop request may have come while the server was starting, so it is checked again before
    // the first pass.
    if (app.GetSelfTerminate()) {
      StopOwnedServer(owned, true);
      return false;
    }
  }

  NodeStoreServers* store = app.mgr_nodes();
  // Waiting goes through the same store that each pass asks for a master afterwards.
  const auto hooks = NodesTk::ClockHooks([store](int ms) { return store->WaitForMgr(ms); });
  bool found = false;
  for (unsigned int pass = 1;; ++pass) {
    // Read again in each pass, so a changed address takes effect without a new search.
    const ICommonConfig::MgmtAddress mgmt = app.common_config()->GetMgmtAddress();
    const std::string& cluster_addr = mgmt.cluster_addr;
    const uint16_t mgr_port = static_cast<uint16_t>(mgmt.port_udp);
    try {
      NodesTk::WaitForMgmtHeartbeat(&app, server, hooks, cluster_addr, mgr_port, 3000);
    } catch (SocketException& e) {
      // A socket error does not end the search: the store is still checked below and the next pass
      // tries again.
      NIMB_LOG_AS(LogTopic::general, kLogWarn, kOp, "Socket Exception: {}", e.what());
    }
    if (std::shared_ptr<Node> master = store->RefFirstNode(); master != nullptr) {
      NIMB_LOG_AS(LogTopic::general, kLogInfo, kOp, "Found master mgr={}", master->id);
      found = true;
      break;
    }
    // Passes 5, 10, 15 and so on warn; the others log at debug level, which keeps a long search
    // from flooding the log.
    NIMB_LOG_AS(LogTopic::general, pass % 5 == 0 ? kLogWarn : kLogDbg, kOp,
                "Cannot find mgr master from={} node_size={}", cluster_addr, store->GetSize());
    SleepWhole(1);
    if ((app.limited_mgr_search || app.unbound_tcp_routing) && pass >= 3) break;
    if (app.GetSelfTerminate()) break;
  }

  if (owned != nullptr) StopOwnedServer(owned, true);
  return found;
}
