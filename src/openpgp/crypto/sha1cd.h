// SHA-1 with collision detection (counter-cryptanalysis: Stevens, CRYPTO 2013; Stevens and Shumow,
// USENIX Security 2017).
#pragma once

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

}  // namespace pypelvane::crypto::hash
