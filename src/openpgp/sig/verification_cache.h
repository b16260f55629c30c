// The cache of public-key checks that succeeded, keyed by a digest of everything such a check
// depends on (sig/verify.cpp makes the keys; one process-wide instance serves check_digest).
//
//   VerificationCache cache(1024);
//   if (!cache.contains(k)) {
//     PV_TRY(expensive_check());
//     cache.insert(k);
//   }
//
// It is bounded: each of its sixteen shards (by the upper four bits of a key's first octet) holds
// at most capacity / 16 entries, and a shard that would grow past that drops its least recently
// used eighth at once. Used means inserted or found; the order is kept as a stamp per entry, so a
// lookup writes one atomic word under the shard's read lock and never takes its write lock. An
// entry survives as long as it is among the 7/8 × capacity / 16 most recently used of its shard.
//
// Thread-safe: a lookup takes one shard's read lock, an insertion (and the eviction it may cause)
// that shard's write lock; no other lock is taken while one is held.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>

namespace pypelvane::sig {

struct VerificationCacheStats {
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t insertions = 0;
  std::uint64_t evictions = 0;
  std::uint64_t entries = 0;   // held now
  std::uint64_t capacity = 0;  // the most it holds
};

class VerificationCache {
 public:
  using Key = std::array<std::uint8_t, 32>;

  // 2^18 entries. An entry takes about 80 octets (a map node: the 32-octet key, the stamp and the
  // tree links), so the cache stays under about 21 MiB. Checking a certificate takes a few
  // signatures (self-signatures, subkey bindings and their back signatures), so this covers a
  // keyring of some 50,000 certificates with room to spare, well past the one a validation pass
  // over a large keyring revisits; a check it has forgotten costs one public-key operation again.
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 18;
  static constexpr std::size_t kShards = 16;

  // At least one entry per shard.
  explicit VerificationCache(std::size_t capacity = kDefaultCapacity);
  VerificationCache(const VerificationCache&) = delete;
  VerificationCache& operator=(const VerificationCache&) = delete;

  // Whether `k` is held; a hit makes it the most recently used of its shard.
  bool contains(const Key& k);
  // Adds `k` (nothing when it is held), evicting the least recently used entries of its shard
  // when the shard is full.
  void insert(const Key& k);

  VerificationCacheStats stats() const;

 private:
  struct Shard {
    std::shared_mutex mutex;
    std::map<Key, std::atomic<std::uint64_t>> entries;  // the value: the shard's clock at the last use
    std::atomic<std::uint64_t> clock{0};                // advanced by each insertion
  };

  Shard& shard(const Key& k) { return shards_[k[0] >> 4]; }
  // Drops the least recently used entries of `s` (write lock held) until `keep` remain.
  std::size_t evict(Shard& s, std::size_t keep);

  static_assert(kShards == 16, "shards are chosen by four bits");
  std::array<Shard, kShards> shards_;
  std::size_t shard_capacity_;
  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
  std::atomic<std::uint64_t> insertions_{0};
  std::atomic<std::uint64_t> evictions_{0};
  std::atomic<std::uint64_t> entries_{0};
};

}  // namespace pypelvane::sig
