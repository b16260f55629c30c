// Key derivation and key wrapping primitives: HKDF (RFC 5869) and the AES key wrap (RFC 3394) on
// OpenSSL, Argon2id (RFC 9106) on libargon2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend {

// HKDF extract-and-expand with SHA256 or SHA512 (other hashes: UnsupportedHashAlgorithm). An empty
// salt means "no salt" (RFC 5869 §2.2: a string of HashLen zeros). `length` is at most 255 × HashLen.
Result<types::SecretBytes> hkdf(types::HashAlgorithm hash, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t length);

// Argon2id, version 0x13, with t passes, p lanes and 2^m KiB of memory, computed with one thread;
// no secret key, no associated data. m ≥ 32 fails with InvalidArgument "Argon2 memory parameter
// out of bounds: {m}" before any work; errors of the primitive itself (memory too small for the
// lanes, zero passes, ...) are InvalidOperation carrying its message.
Result<types::SecretBytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                              std::uint32_t t, std::uint32_t p, std::uint8_t m, std::size_t length);
// Argon2id (version 0x13) with every input of RFC 9106, one thread. `memory_kib` is the memory
// size in KiB. Returns the primitive's error text on failure.
Status argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad, std::uint32_t t,
                    std::uint32_t p, std::uint32_t memory_kib, std::span<std::uint8_t> out);

// RFC 3394 key wrap with AES-128/192/256 (others: UnsupportedSymmetricAlgorithm). The plaintext must
// be a multiple of 8 octets ("Plaintext must be a multiple of 8") and at least 16 octets.
Result<std::vector<std::uint8_t>> aes_key_wrap(types::SymmetricAlgorithm cipher, std::span<const std::uint8_t> kek,
                                               std::span<const std::uint8_t> plaintext);
// The inverse; checks the integrity value. Errors: "Ciphertext must be at least 16 bytes",
// "Ciphertext must be a multiple of 8" (InvalidArgument), and a failed integrity check.
Result<types::SecretBytes> aes_key_unwrap(types::SymmetricAlgorithm cipher, std::span<const std::uint8_t> kek,
                                    std::span<const std::uint8_t> ciphertext);

// The error of a failed key unwrap integrity check.
Error key_unwrap_error();
bool is_key_unwrap_error(const Error& e);

}  // namespace pypelvane::crypto::backend
