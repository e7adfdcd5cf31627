// ExceededQuotaStore: the exceeded-quota state of one OSD: the ids whose
// space or inode quota is exceeded there, by users and by groups. Created
// empty by ExceededQuotaPerOsd and shared by shared_ptr with every holder
// that fetched it; what fills it belongs to the quota service.
#pragma once

#include <cstdint>
#include <memory>
#include <set>

struct ExceededQuotaStore {
  std::unique_ptr<std::set<uint32_t>> user_space = std::make_unique<std::set<uint32_t>>();
  std::unique_ptr<std::set<uint32_t>> user_inodes = std::make_unique<std::set<uint32_t>>();
  std::unique_ptr<std::set<uint32_t>> group_space = std::make_unique<std::set<uint32_t>>();
  std::unique_ptr<std::set<uint32_t>> group_inodes = std::make_unique<std::set<uint32_t>>();
};
