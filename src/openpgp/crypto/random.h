// The engine's cryptographically secure random number generator (OpenSSL's DRBG in our own
// library context, seeded from the operating system).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/secret.h"

namespace pypelvane::crypto {

// Fills `out` with random octets. A generator failure is an internal error (InvariantViolation).
void random_bytes(std::span<std::uint8_t> out);
std::vector<std::uint8_t> random_vector(std::size_t n);
types::SecretBytes random_secret(std::size_t n);

}  // namespace pypelvane::crypto
