/*
 * Loads the RDMA plug-in with dlopen and forwards calls through the function table found in it.
 * The static socket operations at the end share one process-wide instance, which a namespace-scope
 * reference brings up during static initialisation. Without a table, queries with a harmless
 * answer give it, while creating a socket or asking the state of a real context throws.
 */
#include "net/rdma_socket.h"

#include <dlfcn.h>

#include <stdexcept>

#include "foundation/logger.h"
#include "net/rdma_lib.h"

namespace {
// Loads the plug-in during static initialisation, before main runs.
RdmaLib const& g_process_rdma_lib = RdmaLib::Process();
}  // namespace

RdmaLib::RdmaLib(const char* path) {
  handle_ = dlopen(path, RTLD_NOW);
  if (!handle_) {
    char const* err = dlerror();
    load_error_ = err ? err : "";
    return;
  }
  // Clears any older error, so the text read after a failed dlsym belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle_, kTableSymbol);
  if (!sym) {
    char const* err = dlerror();
    // The text is copied before dlclose, which may overwrite it. Nulling the handle then keeps the
    // destructor from closing it again.
    load_error_ = err ? err : "";
    dlclose(handle_);
    handle_ = nullptr;
    return;
  }
  table_ = static_cast<RdmaSocketImpl const*>(sym);
}

RdmaLib::~RdmaLib() {
  if (handle_) dlclose(handle_);
}

RdmaLib const& RdmaLib::Process() {
  // Built on the first call, so a static initialiser in another file can use it too, whichever
  // runs first.
  static RdmaLib lib(kLibName);
  return lib;
}

bool RdmaLib::IsAvailable() const {
  if (loaded()) return true;
  NIMB_LOG(LogTopic::general, kLogInfo, "rdma_lib load err={}", load_error_);
  return false;
}

bool RdmaLib::DevicesExist() const { return loaded() && table_->rdma_devices_exist(); }

void RdmaLib::ForkInitOnce() const {
  if (loaded()) table_->rdma_fork_init_once();
}

std::unique_ptr<RDMASocket> RdmaLib::Create(const std::list<NicAddress>& localNics) const {
  if (!loaded()) throw std::logic_error("rdma_socket_create called with no rdma support");
  return std::unique_ptr<RDMASocket>(table_->rdma_socket_create(localNics));
}

NicState RdmaLib::QueryHcaState(void* hcaContext) const {
  // Tested before the plug-in check, so a null context gives down instead of an exception.
  if (!hcaContext) return NIC_STATE_DOWN;
  if (!loaded()) throw std::logic_error("query_hca_state called with no rdma support");
  return table_->query_hca_state(hcaContext) ? NIC_STATE_UP : NIC_STATE_DOWN;
}

// A non-null context comes only from a plug-in socket; should one arrive
// without a plug-in, it is reported as InfiniBand like a null one.
int32_t RdmaLib::QueryHcaLinkLayer(void* hcaContext) const {
  if (!hcaContext || !loaded()) return NIC_PROTOCOL_IB;
  return table_->query_hca_link_layer(hcaContext) ? NIC_PROTOCOL_ROCE : NIC_PROTOCOL_IB;
}

void RDMASocket::BindToAddr(unsigned short) {}

bool RDMASocket::IsRDMAAvailable() { return RdmaLib::Process().IsAvailable(); }
bool RDMASocket::RDMADevicesExist() { return RdmaLib::Process().DevicesExist(); }
void RDMASocket::RDMAForkInitOnce() { RdmaLib::Process().ForkInitOnce(); }
std::unique_ptr<RDMASocket> RDMASocket::create(const std::list<NicAddress>& localNics) {
  return RdmaLib::Process().Create(localNics);
}
NicState RDMASocket::QueryHcaState(void* hcaContext) {
  return RdmaLib::Process().QueryHcaState(hcaContext);
}
int32_t RDMASocket::QueryHcaLinkLayer(void* hcaContext) {
  return RdmaLib::Process().QueryHcaLinkLayer(hcaContext);
}
