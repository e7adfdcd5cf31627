// PoolStore: all storage pools of the cluster, by pool id, under one
// reader-writer lock, with the pool record that keeps them in etcd as one
// binary value. Pool 1 is "Default". The store shares its pools: a pool
// removed from the map lives on while a caller still holds it.
//
// Lock order: the store's lock, then a pool's mutex, then a capacity
// object's lock. The mirror-group map calls AddGroup and RmGroup while it
// holds its own exclusive lock; nothing here calls back into it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/pool.h"
#include "foundation/nimb_err.h"
#include "msgs/decoder.h"
#include "msgs/encoder.h"

namespace etcd {
class ETCDClient;
}

class PoolStore {
 public:
  static constexpr uint16_t kDefaultPoolId = 1;

  explicit PoolStore(std::shared_ptr<etcd::ETCDClient> etcd_client = nullptr)
      : etcd_client(std::move(etcd_client)) {}
  virtual ~PoolStore();
  PoolStore(const PoolStore&) = delete;
  PoolStore& operator=(const PoolStore&) = delete;

  // Pool factories; Decode makes every pool through the one without
  // arguments, so that a subclass can supply its own kind of pool.
  virtual std::shared_ptr<Pool> MakePool(uint16_t id, const std::string& description) const;
  virtual std::shared_ptr<Pool> MakePool() const;

  // Adds a new empty pool; AlreadyExist when the id is taken, InvalidArgument
  // for id 0.
  NimbErr AddPool(uint16_t id, const std::string& description);
  std::shared_ptr<Pool> GetPool(uint16_t pool_id) const;
  // The pool that holds the OSD, empty when none does.
  std::shared_ptr<Pool> GetPoolByOsdId(uint16_t osd) const;
  // Adds the mirror group to a pool unless it already belongs to one (INFO
  // unless `quiet`); UnknownPool (and ERR) for a pool that does not exist.
  virtual NimbErr AddGroup(uint16_t group_id, uint16_t pool_id, bool quiet);
  // Removes the mirror group from the pool that holds it; true when one did.
  virtual bool RmGroup(uint16_t group_id);
  // Removes the OSD from the pool that holds it; true when one did.
  bool RmOsd(uint16_t osd);

  // Writes the pool record of all pools; the caller holds the lock (shared
  // is enough). A pass over a null buffer measures.
  void Encode(Encoder& e) const;
  // Replaces the pools by those of a record; the caller holds the lock
  // exclusively and tests the decoder afterwards. The pools are replaced
  // only when the whole record decoded: a failed decoder leaves the store
  // as it was.
  void Decode(Decoder& d);

  // The pool record of all pools under the shared lock, as the store saves
  // it; false when encoding failed.
  bool EncodeRecord(std::vector<char>* out) const;
  // Replaces the pools by those of a record under the exclusive lock; false
  // (store unchanged) when the record does not decode.
  bool DecodeRecord(const char* data, size_t length);

  mutable std::shared_mutex rwlock;  // guards `pools`
  std::map<uint16_t, std::shared_ptr<Pool>> pools;
  std::shared_ptr<etcd::ETCDClient> etcd_client;
};
