// Generating fresh key material for every public key algorithm we can use (RFC 9580 §5.5.5, the
// post-quantum composites of RFC 9980).
//
//   PV_TRY_ASSIGN(Key k, keys::generate_key(keys::KeyParams::ecc(PublicKeyAlgorithm::ECDH, Curve(Curve::Kind::NistP256)),
//                                           6, creation_time));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "openpgp/packet/packet.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/error.h"
#include "openpgp/types/time.h"

namespace pypelvane::keys {

// What to generate: the algorithm, the curve of ECDSA, EdDSA and ECDH, the size in bits of RSA and
// DSA. The other algorithms take neither.
struct KeyParams {
  types::PublicKeyAlgorithm algo;
  std::optional<types::Curve> curve;
  std::size_t bits = 0;

  static KeyParams rsa(std::size_t bits) { return {types::PublicKeyAlgorithm::RSAEncryptSign, std::nullopt, bits}; }
  static KeyParams dsa(std::size_t bits) { return {types::PublicKeyAlgorithm::DSA, std::nullopt, bits}; }
  static KeyParams ecc(types::PublicKeyAlgorithm algo, types::Curve curve) { return {algo, std::move(curve), 0}; }
  static KeyParams of(types::PublicKeyAlgorithm algo) { return {algo, std::nullopt, 0}; }
};

// A new key packet of `version` (4 or 6) created at `creation_time`, with its secret unencrypted.
// RSA: e = 65537, u = p⁻¹ mod q. ECDH keys get the KDF parameters of RFC 9580 §9.2 for their
// curve. Errors: UnsupportedEllipticCurve for Brainpool curves and curves of the wrong kind
// (ECDSA on Cv25519, ...); UnsupportedPublicKeyAlgorithm for ElGamal and others we cannot make;
// InvalidOperation "Can't generate v6 DSA keys", "Can't generate a v6 Cv25519 key", "Can't generate
// a v6 Ed25519 key" (legacy EdDSA), "Can't generate v4 MLDSA65+Ed25519 keys" and the like for
// post-quantum algorithms in version 4 (ML-KEM-768+X25519 is allowed there); InvalidArgument for
// a missing curve, another version, or sizes the primitive refuses.
Result<packet::Key> generate_key(const KeyParams& params, std::uint8_t version, types::Timestamp creation_time);

}  // namespace pypelvane::keys
