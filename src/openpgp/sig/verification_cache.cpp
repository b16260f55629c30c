#include "openpgp/sig/verification_cache.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace pypelvane::sig {

VerificationCache::VerificationCache(std::size_t capacity)
    : shard_capacity_(std::max<std::size_t>(capacity / kShards, 1)) {}

bool VerificationCache::contains(const Key& k) {
  Shard& s = shard(k);
  {
    std::shared_lock lock(s.mutex);
    if (auto it = s.entries.find(k); it != s.entries.end()) {
      // Written only when it changes: threads hitting the same entry do not fight over its line.
      const std::uint64_t now = s.clock.load(std::memory_order_relaxed);
      if (it->second.load(std::memory_order_relaxed) != now) {
        it->second.store(now, std::memory_order_relaxed);
      }
      hits_.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
  }
  misses_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

void VerificationCache::insert(const Key& k) {
  Shard& s = shard(k);
  std::unique_lock lock(s.mutex);
  if (s.entries.contains(k)) {
    return;
  }
  if (s.entries.size() >= shard_capacity_) {
    // An eighth at a time, so that the scan an eviction takes is paid once per many insertions.
    const std::size_t dropped = evict(s, shard_capacity_ - std::max<std::size_t>(shard_capacity_ / 8, 1));
    evictions_.fetch_add(dropped, std::memory_order_relaxed);
    entries_.fetch_sub(dropped, std::memory_order_relaxed);
  }
  const std::uint64_t now = s.clock.load(std::memory_order_relaxed) + 1;
  s.clock.store(now, std::memory_order_relaxed);
  s.entries.try_emplace(k, now);
  insertions_.fetch_add(1, std::memory_order_relaxed);
  entries_.fetch_add(1, std::memory_order_relaxed);
}

std::size_t VerificationCache::evict(Shard& s, std::size_t keep) {
  if (s.entries.size() <= keep) {
    return 0;
  }
  const std::size_t drop = s.entries.size() - keep;
  std::vector<std::uint64_t> stamps;
  stamps.reserve(s.entries.size());
  for (const auto& [key, used] : s.entries) {
    stamps.push_back(used.load(std::memory_order_relaxed));
  }
  // The drop-th oldest stamp: everything older goes, and of the entries used at that very stamp
  // as many as it takes.
  const auto nth = stamps.begin() + static_cast<std::ptrdiff_t>(drop - 1);
  std::nth_element(stamps.begin(), nth, stamps.end());
  const std::uint64_t cut = *nth;
  std::size_t at_cut = drop - static_cast<std::size_t>(std::count_if(
                                  stamps.begin(), nth, [cut](std::uint64_t u) { return u < cut; }));
  std::size_t dropped = 0;
  for (auto it = s.entries.begin(); it != s.entries.end();) {
    const std::uint64_t used = it->second.load(std::memory_order_relaxed);
    if (used < cut || (used == cut && at_cut > 0)) {
      if (used == cut) {
        --at_cut;
      }
      it = s.entries.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

VerificationCacheStats VerificationCache::stats() const {
  return {hits_.load(std::memory_order_relaxed),      misses_.load(std::memory_order_relaxed),
          insertions_.load(std::memory_order_relaxed), evictions_.load(std::memory_order_relaxed),
          entries_.load(std::memory_order_relaxed),    shard_capacity_ * kShards};
}

}  // namespace pypelvane::sig
