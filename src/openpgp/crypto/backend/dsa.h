// DSA (FIPS 186-4) over a digest, and parameter and key generation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend::dsa {

struct PublicKey {
  std::vector<std::uint8_t> p, q, g, y;
};

struct KeyPair {
  PublicKey pub;
  types::SecretBytes x;
};

struct Signature {
  std::vector<std::uint8_t> r, s;  // without leading zeros
};

// Parameters (FIPS 186-4: L = 1024/N = 160, 2048/224... here 2048/256, 3072/256) and a key. Other
// sizes fail with InvalidArgument "Key size {} is not supported".
Result<KeyPair> generate(std::size_t bits);

// The digest is used as FIPS 186-4 says (its leftmost N bits).
Result<Signature> sign(const PublicKey& pub, std::span<const std::uint8_t> x, std::span<const std::uint8_t> digest);
// A signature that does not verify is ManipulatedMessage.
Status verify(const PublicKey& pub, std::span<const std::uint8_t> digest, std::span<const std::uint8_t> r,
              std::span<const std::uint8_t> s);

}  // namespace pypelvane::crypto::backend::dsa
