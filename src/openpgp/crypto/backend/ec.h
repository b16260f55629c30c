// ECDSA and ECDH on NIST P-256, P-384 and P-521 (RFC 9580 §5.2.3.2, RFC 6637). Points are the
// uncompressed SEC1 encoding 0x04 ‖ x ‖ y; scalars and coordinates are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/curve.h"
#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend::ec {

// Field size in octets: 32, 48, 66; UnsupportedEllipticCurve for any other curve.
Result<std::size_t> field_size(const types::Curve& curve);

// Checks the encoding of a point: MalformedMPI "Bad prefix: {} (expected Some(0x04))" (the first
// octet as Some(0x..), or None when empty) and "Invalid length of MPI: {} (expected {})"; then that
// the point lies on the curve, coordinates below the field prime (MalformedMPI "Point is not on
// the curve"). verify() and ecdh() run this check before any scalar multiplication.
Status check_point(const types::Curve& curve, std::span<const std::uint8_t> point);

struct KeyPair {
  std::vector<std::uint8_t> point;  // 65, 97 or 133 octets
  types::SecretBytes scalar;              // field size octets
};

Result<KeyPair> generate(const types::Curve& curve);

struct Signature {
  std::vector<std::uint8_t> r, s;  // field size octets each
};

// ECDSA over a prehashed value: the digest is cut (keeping its first octets) to the field size.
Result<Signature> sign(const types::Curve& curve, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> digest);
// r and s are left-padded to the field size; longer values fail with InvalidOperation "Input value
// is longer than expected: {} > {}". A signature that does not verify is ManipulatedMessage.
Status verify(const types::Curve& curve, std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);

// The x coordinate of scalar × peer (field size octets).
Result<types::SecretBytes> ecdh(const types::Curve& curve, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> peer);

}  // namespace pypelvane::crypto::backend::ec
