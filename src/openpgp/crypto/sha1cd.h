// SHA-1 with collision detection (counter-cryptanalysis: Stevens, CRYPTO 2013; Stevens and Shumow,
// USENIX Security 2017).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "openpgp/crypto/hash.h"

namespace pypelvane::crypto::hash {

// The state behind hash::context(HashAlgorithm::SHA1).
std::unique_ptr<State> make_sha1cd_state();

// For tests: recomputing a block from each test step's saved state with no message difference
// reproduces its chaining values (checks the saved states and the backward/forward steps).
bool sha1cd_self_check(std::span<const std::uint8_t> block);

// For tests: the 32 disturbance vectors are numbered in the order of the published table.
inline constexpr std::size_t kSha1CdVectors = 32;

// The sister computation of disturbance vector `vector` for `block` compressed from `ihv`, as the
// detection makes it: its chaining input and output, computed whether or not the block meets the
// vector's conditions, and whether the detection would make it for this block (`checked`).
struct Sha1CdSister {
  std::array<std::uint32_t, 5> input;
  std::array<std::uint32_t, 5> output;
  bool checked;
};
Sha1CdSister sha1cd_sister(std::size_t vector, const std::array<std::uint32_t, 5>& ihv,
                           std::span<const std::uint8_t> block);

// A message-bit condition of a vector: bit p of expanded word W[i] XOR bit q of W[k] equals c.
struct Sha1CdCondition {
  std::uint8_t i, p, k, q, c;
};
std::span<const Sha1CdCondition> sha1cd_conditions(std::size_t vector);

}  // namespace pypelvane::crypto::hash
