// Tracking of the master management node for the programs that keep a
// management-node store (mgr_nodes() not null): UpdateMgrNodes searches for
// the master, MgmtRefMasterMgmt is what such a program's
// AbstractApp::RefMasterMgmt (slot 4) answers.
#pragma once

#include <memory>

#include "foundation/abstract_app.h"

class Node;

// The master of `app`'s management-node store; when none is known, searches
// for one once with UpdateMgrNodes(app, port). Null when the search found
// none.
std::shared_ptr<Node> MgmtRefMasterMgmt(AbstractApp& app, int port);

// Waits until `app`'s management-node store knows a master, sending
// heartbeat requests to the management service of the configured cluster
// address through `app`'s datagram server, or through a registration server
// on `port` that lives for the call when `app` has none. True when a master
// is known; false when the search was given up (three passes with
// limited_mgr_search or unbound_tcp_routing set) or `app` was asked to stop.
bool UpdateMgrNodes(AbstractApp& app, int port);
