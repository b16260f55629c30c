// ML-KEM-768 and ML-KEM-1024 (FIPS 203).
//
// Keys are generated from the 64-octet seed d ‖ z that OpenPGP stores (FIPS 203 Alg. 16).
// Encapsulation takes its 32 octets of randomness from a RandomSource, or from the caller for
// known-answer tests; decapsulation uses implicit rejection (Alg. 18): a ciphertext that does not
// re-encrypt to itself yields the pseudorandom key J(z ‖ c), never an error. Inputs of the wrong
// size, encapsulation keys that fail the modulus check (§7.2) and decapsulation keys that fail the
// hash check (§7.3) are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/pqc/random.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::pqc {

enum class MlKemParams : std::uint8_t { MlKem768, MlKem1024 };

inline constexpr std::size_t kMlKemSeedSize = 64;
inline constexpr std::size_t kMlKemRandomnessSize = 32;
inline constexpr std::size_t kMlKemSharedSecretSize = 32;

std::size_t mlkem_encapsulation_key_size(MlKemParams p);  // 1184 / 1568
std::size_t mlkem_decapsulation_key_size(MlKemParams p);  // 2400 / 3168
std::size_t mlkem_ciphertext_size(MlKemParams p);         // 1088 / 1568
const char* mlkem_name(MlKemParams p);                     // "ML-KEM-768" / "ML-KEM-1024"

using MlKemSharedSecret = types::SecretArray<kMlKemSharedSecretSize>;

struct MlKemKeyPair {
  std::vector<std::uint8_t> encapsulation_key;
  types::SecretBytes decapsulation_key;  // the expanded form of FIPS 203 (dk_PKE ‖ ek ‖ H(ek) ‖ z)
};

struct MlKemEncapsulation {
  std::vector<std::uint8_t> ciphertext;
  MlKemSharedSecret shared_secret;
};

// ML-KEM.KeyGen_internal(d, z) with seed = d ‖ z (64 octets).
Result<MlKemKeyPair> mlkem_keygen(MlKemParams p, std::span<const std::uint8_t> seed);

// The encapsulation key input check of FIPS 203 §7.2 (size and modulus check).
Status mlkem_check_encapsulation_key(MlKemParams p, std::span<const std::uint8_t> ek);

// ML-KEM.Encaps with 32 octets from `rng`.
Result<MlKemEncapsulation> mlkem_encaps(MlKemParams p, std::span<const std::uint8_t> ek,
                                        const RandomSource& rng = system_random);
// ML-KEM.Encaps_internal(ek, m): the randomness m (32 octets) is given.
Result<MlKemEncapsulation> mlkem_encaps_derand(MlKemParams p, std::span<const std::uint8_t> ek,
                                               std::span<const std::uint8_t> m);

// ML-KEM.Decaps with the expanded decapsulation key (checked as in FIPS 203 §7.3).
Result<MlKemSharedSecret> mlkem_decaps(MlKemParams p, std::span<const std::uint8_t> dk,
                                       std::span<const std::uint8_t> ciphertext);
// ML-KEM.Decaps with the key expanded from its 64-octet seed.
Result<MlKemSharedSecret> mlkem_decaps_seed(MlKemParams p, std::span<const std::uint8_t> seed,
                                            std::span<const std::uint8_t> ciphertext);

}  // namespace pypelvane::crypto::pqc
