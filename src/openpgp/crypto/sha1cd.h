// SHA-1 with collision detection (counter-cryptanalysis: Stevens, CRYPTO 2013; Stevens and Shumow,
// USENIX Security 2017).
#pragma once

#include <memory>

#include "openpgp/crypto/hash.h"

namespace pypelvane::crypto::hash {

// The state behind hash::context(HashAlgorithm::SHA1).
std::unique_ptr<State> make_sha1cd_state();

}  // namespace pypelvane::crypto::hash
