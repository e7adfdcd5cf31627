// Tracking of the master management node for the programs that keep a
// management-node store (mgr_nodes() not null). AbstractApp::UpdateMgrNodes
// is defined here; MgmtRefMasterMgmt is the base behaviour of
// AbstractApp::RefMasterMgmt that a program installs in
// AbstractApp::upper_defaults_.ref_master_mgmt.
#pragma once

#include <memory>

#include "foundation/abstract_app.h"

class Node;

// The master of `app`'s management-node store; when none is known, searches
// for one once with AbstractApp::UpdateMgrNodes(port). Null when the search
// found none.
std::shared_ptr<Node> MgmtRefMasterMgmt(AbstractApp& app, int port);
