#include "cluster/pool_store.h"

#include <mutex>
#include <utility>

#include "foundation/logger.h"
#include "msgs/field_codecs.h"

PoolStore::~PoolStore() = default;

std::shared_ptr<Pool> PoolStore::MakePool(uint16_t id, const std::string& description) const {
  return std::make_shared<Pool>(id, description);
}

std::shared_ptr<Pool> PoolStore::MakePool() const { return MakePool(0, ""); }

NimbErr PoolStore::AddPool(uint16_t id, const std::string& description) {
  if (id == 0) return NimbErr::InvalidArgument;
  std::shared_ptr<Pool> pool = MakePool(id, description);
  std::unique_lock lock(rwlock);
  return pools.emplace(id, std::move(pool)).second ? NimbErr::OK : NimbErr::AlreadyExist;
}

std::shared_ptr<Pool> PoolStore::GetPool(uint16_t pool_id) const {
  std::shared_lock lock(rwlock);
  auto it = pools.find(pool_id);
  return it == pools.end() ? nullptr : it->second;
}

std::shared_ptr<Pool> PoolStore::GetPoolByOsdId(uint16_t osd) const {
  std::shared_lock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->HasOsd(osd)) return pool;
  }
  return nullptr;
}

NimbErr PoolStore::AddGroup(uint16_t group_id, uint16_t pool_id, bool quiet) {
  std::unique_lock lock(rwlock);
  auto it = pools.find(pool_id);
  if (it == pools.end()) {
    NIMB_LOG(LogTopic::pool, kLogErr, "Pool does not exist. pool_id={}, group_id={}", pool_id,
             group_id);
    return NimbErr::UnknownPool;
  }
  for (const auto& [id, pool] : pools) {
    if (pool->HasGroup(group_id)) {
      if (!quiet) {
        NIMB_LOG(LogTopic::pool, kLogInfo,
                 "Mirror group is already in a pool. group_id={}, pool_id={}", group_id, id);
      }
      return NimbErr::AlreadyExist;
    }
  }
  it->second->AddGroup(group_id);
  return NimbErr::OK;
}

bool PoolStore::RmGroup(uint16_t group_id) {
  std::unique_lock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->RmGroup(group_id)) return true;
  }
  return false;
}

bool PoolStore::RmOsd(uint16_t osd) {
  std::unique_lock lock(rwlock);
  for (const auto& [id, pool] : pools) {
    if (pool->RmOsd(osd)) return true;
  }
  return false;
}

void PoolStore::Encode(Encoder& e) const {
  e % static_cast<uint64_t>(pools.size());
  for (const auto& [id, pool] : pools) pool->EncodeEntry(e);
}

void PoolStore::Decode(Decoder& d) {
  uint64_t count = 0;
  d % count;
  // Decoded into a map of its own, so that a corrupt record never empties
  // the store (and a later save never persists the loss).
  std::map<uint16_t, std::shared_ptr<Pool>> decoded;
  for (uint64_t i = 0; i < count && d.Good(); ++i) {
    std::shared_ptr<Pool> pool = MakePool();
    if (!pool->InitFromDesBuf(d)) {
      d.MarkFailed();
      break;
    }
    decoded[pool->GetId()] = std::move(pool);
  }
  if (!d.Good()) return;
  pools.swap(decoded);
  // The previous pools are released with `decoded`.
}

bool PoolStore::EncodeRecord(std::vector<char>* out) const {
  std::shared_lock lock(rwlock);
  Encoder measure(nullptr, 0);
  Encode(measure);
  out->assign(measure.position(), 0);
  Encoder e(out->data(), out->size());
  Encode(e);
  return e.Good() && e.position() == out->size();
}

bool PoolStore::DecodeRecord(const char* data, size_t length) {
  std::unique_lock lock(rwlock);
  Decoder d(data, length);
  Decode(d);
  return d.Good();
}
