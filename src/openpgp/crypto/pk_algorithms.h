// Each OpenPGP public-key algorithm (RFC 9580 §9.1, the post-quantum composites of RFC 9980) and
// each elliptic curve (RFC 9580 §9.2) described once: the layout of its material, what it is
// defined to do, the key versions it is generated for, and the primitives and parameters it is
// built from. Material parsing, key generation, signing, verification and session key encryption
// consult these tables and dispatch on the family; none of them names an algorithm.
//
// An algorithm of a family that exists (another curve for ECDSA or ECDH, another parameter set) is
// one entry here; a new family also needs its operations in each of those places.
//
//   const crypto::PkDescriptor& d = crypto::describe(PublicKeyAlgorithm::MLDSA65_Ed25519);
//   d.family    // PkFamily::MlDsaComposite
//   *d.cfrg     // cfrg::Algorithm::Ed25519, the traditional component
//   *d.mldsa    // pqc::MlDsaParams::MlDsa65
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::crypto {

// The kinds of fields algorithm-specific material is made of (see packet/material.h).
enum class FieldKind : std::uint8_t {
  Mpi,       // two-octet bit count, then the magnitude (stored without the count)
  Octets,    // a fixed number of octets
  Oid,       // one length octet, then the OID content octets (stored without the length)
  Prefixed,  // one length octet, then that many octets (stored without the length)
  Kdf,       // ECDH KDF parameters: length octet 3, reserved 0x01, hash, cipher (the last three stored)
  Rest,      // the remaining octets, as they are
};

struct FieldSpec {
  FieldKind kind;
  std::uint16_t size = 0;  // for Octets
};

// The fields of one kind of material, in order. Empty for private and unknown algorithms, whose
// material is read as MPIs for as long as they parse, then the rest.
using MaterialLayout = std::span<const FieldSpec>;


// Algorithms whose operations are written alike, apart from the parameters of their descriptor.
enum class PkFamily : std::uint8_t {
  Rsa,
  Dsa,
  ElGamal,
  Ecdsa,           // on a curve of the curve table
  EdDsaLegacy,     // EdDSA with the curve OID and MPI encodings of RFC 9580 §5.5.5.5
  Ecdh,            // RFC 6637 on a curve of the curve table
  X,               // X25519 and X448 (RFC 9580 §5.1.6, §5.1.7)
  Ed,              // Ed25519 and Ed448
  MlDsaComposite,  // ML-DSA with an EdDSA component (RFC 9980 §5.2)
  SlhDsa,
  MlKemComposite,  // ML-KEM with an X25519 or X448 component
  Opaque,          // private and unknown algorithms
};

// What a public-key encrypted session key carries for the algorithm (RFC 9580 §5.1).
enum class SessionKeyForm : std::uint8_t {
  None,         // the algorithm does not encrypt
  Checksummed,  // [the algorithm octet, version 3] ‖ session key ‖ Sum16, all encrypted
  ClearOctet,   // the session key alone; version 3 puts the algorithm octet in clear before it
  Version6,     // the session key alone, in version 6 packets only
};

struct PkDescriptor {
  types::PublicKeyAlgorithm algo;
  PkFamily family;
  bool signs = false;     // defined to make signatures, whatever a key's flags say
  bool encrypts = false;  // defined to encrypt session keys
  SessionKeyForm session_key = SessionKeyForm::None;
  // Why keys of a version are not generated ("" when they are).
  std::string_view no_v4_keys{};
  std::string_view no_v6_keys{};
  MaterialLayout public_material{};
  MaterialLayout secret_material{};
  MaterialLayout esk_material{};
  MaterialLayout signature_material{};
  // The components: the CFRG curve (the algorithm itself, or the traditional half of a
  // composite), and the post-quantum parameter set.
  std::optional<cfrg::Algorithm> cfrg{};
  std::optional<pqc::MlDsaParams> mldsa{};
  std::optional<pqc::SlhDsaParams> slhdsa{};
  std::optional<pqc::MlKemParams> mlkem{};

  // Whether this implementation has the operations of the algorithm's family.
  constexpr bool supported() const { return family != PkFamily::ElGamal && family != PkFamily::Opaque; }
  // ECDSA, EdDSA and ECDH keys name a curve.
  constexpr bool takes_curve() const {
    return family == PkFamily::Ecdsa || family == PkFamily::EdDsaLegacy || family == PkFamily::Ecdh;
  }
};

// The descriptor of `algo`; private and unknown algorithms share the opaque one.
const PkDescriptor& describe(types::PublicKeyAlgorithm algo);

// An elliptic curve as this implementation runs it.
struct CurveDescriptor {
  types::Curve::Kind kind;
  // The CFRG form of Curve25519 (X25519 for ECDH, Ed25519 for EdDSA).
  std::optional<cfrg::Algorithm> cfrg{};
  // The algorithms that run on the curve here (on a Weierstrass curve, ECDSA and ECDH need the
  // backend's group for it: backend/ec.h).
  bool ecdsa = false;
  bool eddsa = false;
  bool ecdh = false;
  // The ECDH KDF hash and key wrap cipher a new key gets (RFC 9580 §9.2).
  types::HashAlgorithm kdf_hash = types::HashAlgorithm::SHA256;
  types::SymmetricAlgorithm kdf_cipher = types::SymmetricAlgorithm::AES128;
  // Why version 6 keys are not generated on the curve ("" when they are): its OpenPGP encodings
  // are the legacy ones.
  std::string_view no_v6_keys{};
};

// The descriptor of `curve`; unknown curves get one on which nothing runs.
const CurveDescriptor& describe(const types::Curve& curve);


// What a public key algorithm is defined to do (RFC 9580 §9.1), whatever a key's flags say.
inline bool signs(types::PublicKeyAlgorithm a) { return describe(a).signs; }
inline bool encrypts(types::PublicKeyAlgorithm a) { return describe(a).encrypts; }

}  // namespace pypelvane::crypto
