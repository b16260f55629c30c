// ML-DSA-65 and ML-DSA-87 (FIPS 204).
//
// Keys are generated from the 32-octet seed ξ that OpenPGP stores (FIPS 204 Alg. 6). Signing is
// hedged by default (32 octets of fresh randomness, Alg. 2 line 5) and can be made deterministic;
// the external interface (Alg. 2, 3) takes a context string, which OpenPGP leaves empty. The
// internal interface (Alg. 7, 8), which signs M′ as given, is exposed for known-answer tests.
// Verification returns ok() or a BadSignature error; inputs of the wrong size are errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/pqc/random.h"
#include "openpgp/crypto/pqc/signing_mode.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::pqc {

enum class MlDsaParams : std::uint8_t { MlDsa65, MlDsa87 };

inline constexpr std::size_t kMlDsaSeedSize = 32;
inline constexpr std::size_t kMlDsaRandomnessSize = 32;

std::size_t mldsa_public_key_size(MlDsaParams p);  // 1952 / 2592
std::size_t mldsa_secret_key_size(MlDsaParams p);  // 4032 / 4896 (the expanded form)
std::size_t mldsa_signature_size(MlDsaParams p);   // 3309 / 4627
const char* mldsa_name(MlDsaParams p);              // "ML-DSA-65" / "ML-DSA-87"

struct MlDsaKeyPair {
  std::vector<std::uint8_t> public_key;
  types::SecretBytes secret_key;  // skEncode form (FIPS 204 Alg. 24)
};

// ML-DSA.KeyGen_internal(ξ).
Result<MlDsaKeyPair> mldsa_keygen(MlDsaParams p, std::span<const std::uint8_t> seed);

// ML-DSA.Sign (FIPS 204 Alg. 2) with the expanded secret key.
Result<std::vector<std::uint8_t>> mldsa_sign(MlDsaParams p, std::span<const std::uint8_t> secret_key,
                                             std::span<const std::uint8_t> message,
                                             std::span<const std::uint8_t> context = {},
                                             SigningMode mode = SigningMode::Hedged,
                                             const RandomSource& rng = system_random);
// ML-DSA.Sign with the key expanded from its 32-octet seed.
Result<std::vector<std::uint8_t>> mldsa_sign_seed(MlDsaParams p, std::span<const std::uint8_t> seed,
                                                  std::span<const std::uint8_t> message,
                                                  std::span<const std::uint8_t> context = {},
                                                  SigningMode mode = SigningMode::Hedged,
                                                  const RandomSource& rng = system_random);
// ML-DSA.Verify (FIPS 204 Alg. 3).
Status mldsa_verify(MlDsaParams p, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context = {});

// ML-DSA.Sign_internal(sk, M′, rnd) and ML-DSA.Verify_internal(pk, M′, σ) (FIPS 204 Alg. 7, 8).
Result<std::vector<std::uint8_t>> mldsa_sign_internal(MlDsaParams p, std::span<const std::uint8_t> secret_key,
                                                      std::span<const std::uint8_t> message_prime,
                                                      std::span<const std::uint8_t> rnd);
Status mldsa_verify_internal(MlDsaParams p, std::span<const std::uint8_t> public_key,
                             std::span<const std::uint8_t> message_prime, std::span<const std::uint8_t> signature);

}  // namespace pypelvane::crypto::pqc
