// SLH-DSA with the SHAKE parameter sets 128s, 128f and 256s (FIPS 205).
//
// Keys come from the three seeds of slh_keygen_internal (FIPS 205 Alg. 18). Signing is hedged by
// default (fresh n octets of randomness, Alg. 22 line 2) or deterministic (the randomness is
// PK.seed, Alg. 19 line 2); the pure external interface (Alg. 22, 24) takes a context string, which
// OpenPGP leaves empty. The internal interface (Alg. 19, 20) is exposed for known-answer tests.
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

enum class SlhDsaParams : std::uint8_t { Shake128s, Shake128f, Shake256s };

std::size_t slhdsa_n(SlhDsaParams p);                // 16 / 16 / 32: the size of each seed
std::size_t slhdsa_public_key_size(SlhDsaParams p);  // 32 / 32 / 64
std::size_t slhdsa_secret_key_size(SlhDsaParams p);  // 64 / 64 / 128
std::size_t slhdsa_signature_size(SlhDsaParams p);   // 7856 / 17088 / 29792
const char* slhdsa_name(SlhDsaParams p);              // "SLH-DSA-SHAKE-128s", ...

struct SlhDsaKeyPair {
  std::vector<std::uint8_t> public_key;  // PK.seed ‖ PK.root
  types::SecretBytes secret_key;                // SK.seed ‖ SK.prf ‖ PK.seed ‖ PK.root
};

// slh_keygen_internal(SK.seed, SK.prf, PK.seed); each seed has n octets.
Result<SlhDsaKeyPair> slhdsa_keygen(SlhDsaParams p, std::span<const std::uint8_t> sk_seed,
                                    std::span<const std::uint8_t> sk_prf, std::span<const std::uint8_t> pk_seed);

// slh_sign (FIPS 205 Alg. 22), pure, with the given context string.
Result<std::vector<std::uint8_t>> slhdsa_sign(SlhDsaParams p, std::span<const std::uint8_t> secret_key,
                                              std::span<const std::uint8_t> message,
                                              std::span<const std::uint8_t> context = {},
                                              SigningMode mode = SigningMode::Hedged,
                                              const RandomSource& rng = system_random);
// slh_verify (FIPS 205 Alg. 24).
Status slhdsa_verify(SlhDsaParams p, std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                     std::span<const std::uint8_t> signature, std::span<const std::uint8_t> context = {});

// slh_sign_internal(M′, SK, addrnd) and slh_verify_internal(M′, SIG, PK) (FIPS 205 Alg. 19, 20).
// An empty `addrnd` selects the deterministic variant.
Result<std::vector<std::uint8_t>> slhdsa_sign_internal(SlhDsaParams p, std::span<const std::uint8_t> secret_key,
                                                       std::span<const std::uint8_t> message_prime,
                                                       std::span<const std::uint8_t> addrnd);
Status slhdsa_verify_internal(SlhDsaParams p, std::span<const std::uint8_t> public_key,
                              std::span<const std::uint8_t> message_prime, std::span<const std::uint8_t> signature);

}  // namespace pypelvane::crypto::pqc
