/*
 * Sorts storage ids into capacity layers and picks ids from them for callers, preferring the
 * normal layer, then low, then emergency. ChooseOsds decides which layers may serve a request and
 * hands each one to a picker: one spreads its picks over the layer, the other honours a preferred
 * list first. Both take their randomness from one seed that concurrent readers share. Public
 * readers take the reader lock themselves, while methods ending in Unlocked leave that to their
 * caller.
 */
#include "cluster/capacity_pools.h"

#include <fmt/format.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <mutex>

namespace {

// What is still missing to `count` when `size` ids are there; 0 once the
// output holds the count or more (an output filled before the call may hold
// more than is asked for).
uint32_t Missing(uint32_t count, size_t size) {
  // Compared before subtracting, since the unsigned difference would wrap: 4 wanted with 6 present
  // must give 0, not 4294967294.
  return size < count ? count - static_cast<uint32_t>(size) : 0;
}

// Steps a layer iterator cyclically.
CapacityPools::Layer::const_iterator Next(const CapacityPools::Layer& layer,
                                          CapacityPools::Layer::const_iterator it) {
  // The layer must not be empty and `it` must not be its end, as the increment comes before the
  // wrap.
  ++it;
  return it == layer.end() ? layer.begin() : it;
}

uint32_t MicrosNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<uint32_t>(tv.tv_usec);
}

}  // namespace

// Creates every layer up front, empty, so a CapacityPoolType can index `layers` without a bounds
// check.
CapacityPools::CapacityPools(bool use_dynamic_limits, const DynamicPoolLimits& space,
                             const DynamicPoolLimits& inodes)
    : useDynamicLimits(use_dynamic_limits),
      spaceLimits(space),
      inodesLimits(inodes),
      layers(kNumCapacityLayers),
      randSeed(MicrosNow()) {}

const char* CapacityPools::LayerTypeToStr(CapacityPoolType type) {
  switch (type) {
    case CapacityPoolType::Normal:
      return "Normal";
    case CapacityPoolType::Low:
      return "Low";
    case CapacityPoolType::Emergency:
      return "Emergency";
    case CapacityPoolType::Abnormal:
      return "Abnormal";
  }
  // Reached only by a value cast from outside the enumerators.
  return "Unknown/Invalid";
}

// Runs under the reader lock, so several threads may draw at once. Storing c + 1 before computing
// lets a thread that loads in the meantime start from a different seed; the second store then
// carries the rand_r sequence on.
uint32_t CapacityPools::Draw() const {
  unsigned int c = randSeed.load();
  randSeed.store(c + 1);
  const int r = rand_r(&c);
  randSeed.store(c);
  return static_cast<uint32_t>(r);
}

// Returns the first layer other than `skip` that holds the id, or kNumCapacityLayers for none,
// which callers must test before using the result as an index. The caller holds rwlock.
size_t CapacityPools::FindLayerUnlocked(uint16_t id, size_t skip) const {
  for (size_t i = 0; i < kNumCapacityLayers; ++i) {
    if (i != skip && layers[i].count(id) != 0) return i;
  }
  return kNumCapacityLayers;
}

// For an id in no layer it returns false and leaves Emergency in `out`, so a caller that ignores
// the result sees the most restrictive of the three layers used for choosing.
bool CapacityPools::GetLayerAssignment(uint16_t id, CapacityPoolType* out) const {
  ReaderLock lock(rwlock);
  *out = CapacityPoolType::Emergency;
  const size_t i = FindLayerUnlocked(id);
  if (i == kNumCapacityLayers) return false;
  *out = static_cast<CapacityPoolType>(i);
  return true;
}

std::vector<std::list<uint16_t>> CapacityPools::getPoolsAsLists() const {
  ReaderLock lock(rwlock);
  std::vector<std::list<uint16_t>> lists;
  for (const Layer& layer : layers) lists.emplace_back(layer.begin(), layer.end());
  return lists;
}

std::vector<CapacityPools::Layer> CapacityPools::LayersSnapshot() const {
  ReaderLock lock(rwlock);
  return layers;
}

void CapacityPools::ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred,
                               std::vector<uint16_t>* out, uint32_t min_count) const {
  ReaderLock lock(rwlock);
  const Layer& normal = layers[static_cast<size_t>(CapacityPoolType::Normal)];
  const Layer& low = layers[static_cast<size_t>(CapacityPoolType::Low)];
  const Layer& emergency = layers[static_cast<size_t>(CapacityPoolType::Emergency)];

  if (preferred != nullptr && !preferred->empty()) {
    std::set<uint16_t> chosen;
    // The first pass takes preferred ids only, the second also others. Anything found in the first
    // pass ends the search, even below `count`: asked for 4 with 2 preferred ids available, the
    // caller gets 2.
    for (bool fill : {false, true}) {
      ChooseOssNodesWithPref(normal, count, *preferred, fill, out, chosen);
      if (Missing(count, out->size()) == 0) return;
      ChooseOssNodesWithPref(low, Missing(count, out->size()), *preferred, fill, out, chosen);
      if (Missing(count, out->size()) == 0) return;
      ChooseOssNodesWithPref(emergency, Missing(count, out->size()), *preferred, fill, out, chosen);
      if (!out->empty()) return;
    }
    return;
  }

  // While the normal layer has any id, emergency is not touched, even if normal and low together
  // stay below min_count.
  if (!normal.empty()) {
    ChooseOssNodesNoPref(normal, count, out);
    if (Missing(count, out->size()) == 0 || low.empty()) return;
    ChooseOssNodesNoPref(low, Missing(count, out->size()), out);
    return;
  }
  if (!low.empty()) {
    ChooseOssNodesNoPref(low, Missing(count, out->size()), out);
    if (Missing(count, out->size()) == 0) return;
  }
  // min_count only decides whether emergency is used; the request is then filled towards `count`.
  // With count 4 and min_count 2, one id from low leads to asking emergency for 3, while three
  // from low are left as they are.
  if (out->size() < min_count) ChooseOssNodesNoPref(emergency, Missing(count, out->size()), out);
}

void CapacityPools::ChooseOssNodesNoPref(const Layer& layer, uint32_t k,
                                         std::vector<uint16_t>* out) const {
  const size_t n = layer.size();
  if (n == 0) return;
  const size_t num = std::min<size_t>(k, n);
  // Also keeps the division below from dividing by zero when k is 0.
  if (num == 0) return;
  const size_t stride = n / num;
  const size_t rotation = n > 1 ? Draw() % n : 0;
  out->reserve(out->size() + num);
  // Relative positions only grow from window to window, so one iterator
  // walks the rotated layer at most once around.
  auto it = std::next(layer.begin(), static_cast<std::ptrdiff_t>(rotation));
  size_t at = 0;
  for (size_t w = 0; w < num; ++w) {
    const size_t a = w * stride;
    // The last window takes the remainder: 10 ids and 3 picks give stride 3 and windows 0-2, 3-5
    // and 6-9. Windows never overlap, so no id is picked twice, and the random rotation evens out
    // the lower odds within the longer window.
    const size_t b = w == num - 1 ? n - 1 : a + stride - 1;
    const size_t pick = a + Draw() % (b - a + 1);
    for (; at < pick; ++at) it = Next(layer, it);
    out->push_back(*it);
  }
}

void CapacityPools::ChooseOssNodesWithPref(const Layer& layer, uint32_t k,
                                           const std::list<uint16_t>& preferred, bool fill,
                                           std::vector<uint16_t>* out,
                                           std::set<uint16_t>& chosen) const {
  const size_t n = layer.size();
  if (n == 0) return;
  const size_t list_len = preferred.size();
  auto start = preferred.begin();
  // A random start keeps the head of the list from being favoured; the guard also avoids a modulo
  // by zero on an empty list.
  if (list_len > 1) std::advance(start, static_cast<std::ptrdiff_t>(Draw() % list_len));
  size_t want = std::min<size_t>(k, n);
  out->reserve(out->size() + want);

  if (list_len != 0) {
    if (want == 0) return;
    auto it = start;
    for (size_t visited = 0; visited < list_len; ++visited) {
      const uint16_t id = *it;
      // Layer membership is tested first, so an id of another layer is not marked chosen here and
      // stays available when that layer's turn comes. The insert rejects duplicates in the list
      // and ids taken by earlier calls.
      if (layer.count(id) != 0 && chosen.insert(id).second) {
        out->push_back(id);
        if (--want == 0) return;
      }
      if (++it == preferred.end()) it = preferred.begin();
    }
  }

  if (want == 0 || !fill) return;
  auto it = layer.begin();
  if (n > 1) std::advance(it, static_cast<std::ptrdiff_t>(Draw() % n));
  // Takes consecutive ids from a random start, skipping chosen ones; `visited` ends the walk after
  // one round if too few are left.
  for (size_t visited = 0; visited < n && want > 0; ++visited, it = Next(layer, it)) {
    if (chosen.insert(*it).second) {
      out->push_back(*it);
      --want;
    }
  }
}

// The caller holds rwlock. Spread thresholds and dynamic limits are printed only while dynamic
// limits are on.
std::string CapacityPools::StateHeadUnlocked() const {
  std::string text;
  text += fmt::format(" lastRoundRobinOsd: {}\n", lastRoundRobinOsd);
  text += fmt::format(" lowSpace: {}\n", spaceLimits.lowLimit);
  text += fmt::format(" emergencySpace: {}\n", spaceLimits.emergencyLimit);
  text += fmt::format(" lowInodes: {}\n", inodesLimits.lowLimit);
  text += fmt::format(" emergencyInodes: {}\n", inodesLimits.emergencyLimit);
  text += fmt::format(" dynamicLimits: {}\n", useDynamicLimits ? "on" : "off");
  if (useDynamicLimits) {
    text += fmt::format("  normalSpaceSpreadThreshold: {}\n", spaceLimits.normalSpreadThreshold);
    text += fmt::format("  lowSpaceSpreadThreshold: {}\n", spaceLimits.lowSpreadThreshold);
    text += fmt::format("  lowSpaceDynamicLimit: {}\n", spaceLimits.lowDynamicLimit);
    text += fmt::format("  emergencySpaceDynamicLimit: {}\n", spaceLimits.emergencyDynamicLimit);
    text += fmt::format("  normalInodesSpreadThreshold: {}\n", inodesLimits.normalSpreadThreshold);
    text += fmt::format("  lowInodesSpreadThreshold: {}\n", inodesLimits.lowSpreadThreshold);
    text += fmt::format("  lowInodesDynamicLimit: {}\n", inodesLimits.lowDynamicLimit);
    text += fmt::format("  emergencyInodesDynamicLimit: {}\n", inodesLimits.emergencyDynamicLimit);
  }
  text += "\n";
  return text;
}
