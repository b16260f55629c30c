// The CFRG curves as OpenPGP uses them: the backend's X25519, X448, Ed25519 and Ed448 with their
// native RFC 9580 encodings (backend/cfrg.h, whose names this namespace takes in), and the legacy
// OpenPGP encodings of Curve25519 (the 0x40-prefixed point, and the big-endian clamped Cv25519
// secret of RFC 9580 §5.5.5.6) for EdDSA on Ed25519 and ECDH on Cv25519.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/backend/cfrg.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::cfrg {

using namespace backend::cfrg;

// 0x40 ‖ the 32-octet key.
std::vector<std::uint8_t> encode_legacy_point(std::span<const std::uint8_t> pub32);
// The 32-octet key from its 0x40-prefixed MPI. MalformedMPI "Bad size of Curve25519 key: {}
// expected: {}" (the MPI length, 33) or "Bad encoding of Curve25519 key" (wrong prefix).
Result<std::vector<std::uint8_t>> decode_legacy_point(std::span<const std::uint8_t> mpi);

// X25519 clamping (RFC 7748 §5) of a little-endian scalar.
void clamp_x25519(std::span<std::uint8_t> scalar_le);
// The stored Cv25519 secret: the clamped native scalar with its octets reversed (big-endian).
types::SecretBytes cv25519_secret_from_native(std::span<const std::uint8_t> scalar_le);
// The native X25519 scalar from the stored big-endian form (left-padded to 32 octets first; an MPI
// longer than 32 octets fails with InvalidOperation "Input value is longer than expected").
Result<types::SecretBytes> cv25519_secret_to_native(std::span<const std::uint8_t> stored_be);

}  // namespace pypelvane::crypto::cfrg
