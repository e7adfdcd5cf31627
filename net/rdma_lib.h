// RdmaLib: a loaded (or failed) RDMA plug-in library and the wrappers of its
// entry table. The process keeps one, loaded from "libnimb-rdma.so" during
// static initialisation and read-only afterwards (RdmaLib::Process()); the
// static operations of RDMASocket forward to it.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "net/rdma_socket.h"

class RdmaLib {
 public:
  static constexpr const char* kLibName = "libnimb-rdma.so";
  static constexpr const char* kTableSymbol = "rdma_socket_impl";

  // Opens `path` with RTLD_NOW and looks up the entry table. On failure the
  // loader's error text is kept and nothing stays open.
  explicit RdmaLib(const char* path);
  ~RdmaLib();
  RdmaLib(RdmaLib const&) = delete;
  RdmaLib& operator=(RdmaLib const&) = delete;

  // The process's plug-in, loaded from kLibName.
  static RdmaLib const& Process();

  bool loaded() const { return table_ != nullptr; }
  std::string const& load_error() const { return load_error_; }

  bool IsAvailable() const;
  bool DevicesExist() const;
  void ForkInitOnce() const;
  std::unique_ptr<RDMASocket> Create(const std::list<NicAddress>& localNics) const;
  NicState QueryHcaState(void* hcaContext) const;
  int32_t QueryHcaLinkLayer(void* hcaContext) const;

 private:
  void* handle_ = nullptr;
  std::string load_error_;
  RdmaSocketImpl const* table_ = nullptr;
};
