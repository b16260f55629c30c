/*
 * Holds constant tables that map each named public-key algorithm and each curve kind to a
 * descriptor, and looks them up by index. The field layouts come first, and the descriptors refer
 * to them through spans, so several algorithms can share one layout. Lookup does no search and no
 * bounds check; static assertions on table size and order make that valid at compile time.
 * Algorithms without a name all resolve to a single opaque descriptor.
 */
#include "openpgp/crypto/pk_algorithms.h"

#include <array>

namespace pypelvane::crypto {

namespace {

using F = PkFamily;
using S = SessionKeyForm;
using C = cfrg::Algorithm;

// These kinds leave FieldSpec::size at 0, because the encoding itself gives their length; only
// Octets needs a size from the table.
constexpr FieldSpec M{FieldKind::Mpi};
// The size is a 16-bit value, so a fixed field can hold at most 65535 octets; the largest one
// below, 29792, fits.
constexpr FieldSpec O(std::uint16_t n) { return FieldSpec{FieldKind::Octets, n}; }
constexpr FieldSpec kOid{FieldKind::Oid};
constexpr FieldSpec kPrefixed{FieldKind::Prefixed};
constexpr FieldSpec kKdf{FieldKind::Kdf};

// Material layouts (RFC 9580 §5.5.5 public, §5.5.5 and §5.5.3 secret, §5.1 session key, §5.2.3
// signature; RFC 9980 §4 to §6 for the post-quantum algorithms).
constexpr FieldSpec kOneMpi[] = {M};
// A layout fixes only the count and order of fields, not their meaning: the same two MPIs serve as
// an RSA public key, an ElGamal encrypted session key and a DSA or ECDSA signature.
constexpr FieldSpec kTwoMpis[] = {M, M};
constexpr FieldSpec kThreeMpis[] = {M, M, M};
// Shared by RSA secret material and DSA public material.
constexpr FieldSpec kFourMpis[] = {M, M, M, M};
constexpr FieldSpec kEcc[] = {kOid, M};
// ECDH adds the KDF parameters to the curve and point, since the sender needs the hash and cipher
// to wrap a session key for this recipient.
constexpr FieldSpec kEcdh[] = {kOid, M, kKdf};
// The ephemeral point as an MPI, then the wrapped session key behind its one length octet, which
// limits it to 255 octets.
constexpr FieldSpec kEcdhEsk[] = {M, kPrefixed};

// Fixed-size material has neither bit counts nor length octets, so a wrong number here would shift
// every field read after it. This layout serves X25519 and Ed25519 for both public and secret
// keys, and the public keys of the two SLH-DSA 128 sets.
constexpr FieldSpec k32[] = {O(32)};
constexpr FieldSpec k56[] = {O(56)};
constexpr FieldSpec k57[] = {O(57)};
// Serves three different roles: Ed25519 signatures, SLH-DSA 128 secret keys and the SLH-DSA 256s
// public key.
constexpr FieldSpec k64[] = {O(64)};
constexpr FieldSpec k114[] = {O(114)};
constexpr FieldSpec k128[] = {O(128)};
// The ephemeral public key has a fixed size here, unlike the MPI in kEcdhEsk; only the part after
// it carries a length.
constexpr FieldSpec kX25519Esk[] = {O(32), kPrefixed};
constexpr FieldSpec kX448Esk[] = {O(56), kPrefixed};

// In the composite layouts the traditional component comes first and the post-quantum one second.
// Nothing in the encoding separates them, so order and sizes alone decide the split: an
// MLDSA65_Ed25519 public key is 32 + 1952 = 1984 octets, cut after octet 32.
constexpr FieldSpec kMlDsa65Public[] = {O(32), O(1952)};
// The second field is the 32-octet ML-DSA seed, not the much larger expanded private key, so the
// expanded form has to be derived from it.
constexpr FieldSpec kMlDsa65Secret[] = {O(32), O(32)};
constexpr FieldSpec kMlDsa65Signature[] = {O(64), O(3309)};
constexpr FieldSpec kMlDsa87Public[] = {O(57), O(2592)};
constexpr FieldSpec kMlDsa87Secret[] = {O(57), O(32)};
// 114 octets of Ed448 signature and 4627 of ML-DSA-87, 4741 in total.
constexpr FieldSpec kMlDsa87Signature[] = {O(114), O(4627)};

// SLH-DSA stands alone, without a traditional component, so its signature is a single field. The s
// and f sets share key layouts and differ in signature size, 7856 against 17088 octets for the 128
// sets.
constexpr FieldSpec kSlhDsa128sSignature[] = {O(7856)};
constexpr FieldSpec kSlhDsa128fSignature[] = {O(17088)};
constexpr FieldSpec kSlhDsa256sSignature[] = {O(29792)};

constexpr FieldSpec kMlKem768Public[] = {O(32), O(1184)};
// As with ML-DSA, the post-quantum half is kept as a seed, here 64 octets, which makes 32 + 64 =
// 96 octets of secret material.
constexpr FieldSpec kMlKem768Secret[] = {O(32), O(64)};
// The X25519 ephemeral key, the ML-KEM ciphertext, then the wrapped session key with its length
// octet. The first two take 32 + 1088 = 1120 octets, so the length octet is at offset 1120.
constexpr FieldSpec kMlKem768Esk[] = {O(32), O(1088), kPrefixed};
constexpr FieldSpec kMlKem1024Public[] = {O(56), O(1568)};
constexpr FieldSpec kMlKem1024Secret[] = {O(56), O(64)};
// For ML-KEM-1024 the ciphertext and the public key are both 1568 octets, so a mix-up of the two
// would not show up as a length error.
constexpr FieldSpec kMlKem1024Esk[] = {O(56), O(1568), kPrefixed};

using A = types::PublicKeyAlgorithm;

// In the order of the named algorithms of PublicKeyAlgorithm.
constexpr PkDescriptor kAlgorithms[] = {
    {.algo = A::RSAEncryptSign, .family = F::Rsa, .signs = true, .encrypts = true, .session_key = S::Checksummed,
     .public_material = kTwoMpis, .secret_material = kFourMpis, .esk_material = kOneMpi,
     .signature_material = kOneMpi},
    {.algo = A::RSAEncrypt, .family = F::Rsa, .encrypts = true, .session_key = S::Checksummed,
     .public_material = kTwoMpis, .secret_material = kFourMpis, .esk_material = kOneMpi},
    {.algo = A::RSASign, .family = F::Rsa, .signs = true, .public_material = kTwoMpis, .secret_material = kFourMpis,
     .signature_material = kOneMpi},
    {.algo = A::ElGamalEncrypt, .family = F::ElGamal, .encrypts = true, .session_key = S::Checksummed,
     .no_v6_keys = "Can't generate v6 Elgamal keys", .public_material = kThreeMpis, .secret_material = kOneMpi,
     .esk_material = kTwoMpis},
    {.algo = A::DSA, .family = F::Dsa, .signs = true, .no_v6_keys = "Can't generate v6 DSA keys",
     .public_material = kFourMpis, .secret_material = kOneMpi, .signature_material = kTwoMpis},
    {.algo = A::ECDH, .family = F::Ecdh, .encrypts = true, .session_key = S::Checksummed, .public_material = kEcdh,
     .secret_material = kOneMpi, .esk_material = kEcdhEsk},
    {.algo = A::ECDSA, .family = F::Ecdsa, .signs = true, .public_material = kEcc, .secret_material = kOneMpi,
     .signature_material = kTwoMpis},
    {.algo = A::ElGamalEncryptSign, .family = F::ElGamal, .signs = true, .encrypts = true,
     .session_key = S::Checksummed, .no_v6_keys = "Can't generate v6 Elgamal keys", .public_material = kThreeMpis,
     .secret_material = kOneMpi, .esk_material = kTwoMpis, .signature_material = kTwoMpis},
    {.algo = A::EdDSA, .family = F::EdDsaLegacy, .signs = true, .public_material = kEcc, .secret_material = kOneMpi,
     .signature_material = kTwoMpis},
    {.algo = A::X25519, .family = F::X, .encrypts = true, .session_key = S::ClearOctet, .public_material = k32,
     .secret_material = k32, .esk_material = kX25519Esk, .cfrg = C::X25519},
    {.algo = A::X448, .family = F::X, .encrypts = true, .session_key = S::ClearOctet, .public_material = k56,
     .secret_material = k56, .esk_material = kX448Esk, .cfrg = C::X448},
    {.algo = A::Ed25519, .family = F::Ed, .signs = true, .public_material = k32, .secret_material = k32,
     .signature_material = k64, .cfrg = C::Ed25519},
    {.algo = A::Ed448, .family = F::Ed, .signs = true, .public_material = k57, .secret_material = k57,
     .signature_material = k114, .cfrg = C::Ed448},
    {.algo = A::MLDSA65_Ed25519, .family = F::MlDsaComposite, .signs = true,
     .no_v4_keys = "Can't generate v4 MLDSA65+Ed25519 keys", .public_material = kMlDsa65Public,
     .secret_material = kMlDsa65Secret, .signature_material = kMlDsa65Signature, .cfrg = C::Ed25519,
     .mldsa = pqc::MlDsaParams::MlDsa65},
    {.algo = A::MLDSA87_Ed448, .family = F::MlDsaComposite, .signs = true,
     .no_v4_keys = "Can't generate v4 MLDSA87+Ed448 keys", .public_material = kMlDsa87Public,
     .secret_material = kMlDsa87Secret, .signature_material = kMlDsa87Signature, .cfrg = C::Ed448,
     .mldsa = pqc::MlDsaParams::MlDsa87},
    {.algo = A::SLHDSA128s, .family = F::SlhDsa, .signs = true, .no_v4_keys = "Can't generate v4 SLHDSA128s keys",
     .public_material = k32, .secret_material = k64, .signature_material = kSlhDsa128sSignature,
     .slhdsa = pqc::SlhDsaParams::Shake128s},
    {.algo = A::SLHDSA128f, .family = F::SlhDsa, .signs = true, .no_v4_keys = "Can't generate v4 SLHDSA128f keys",
     .public_material = k32, .secret_material = k64, .signature_material = kSlhDsa128fSignature,
     .slhdsa = pqc::SlhDsaParams::Shake128f},
    {.algo = A::SLHDSA256s, .family = F::SlhDsa, .signs = true, .no_v4_keys = "Can't generate v4 SLHDSA256s keys",
     .public_material = k64, .secret_material = k128, .signature_material = kSlhDsa256sSignature,
     .slhdsa = pqc::SlhDsaParams::Shake256s},
    {.algo = A::MLKEM768_X25519, .family = F::MlKemComposite, .encrypts = true, .session_key = S::ClearOctet,
     .public_material = kMlKem768Public, .secret_material = kMlKem768Secret, .esk_material = kMlKem768Esk,
     .cfrg = C::X25519, .mlkem = pqc::MlKemParams::MlKem768},
    {.algo = A::MLKEM1024_X448, .family = F::MlKemComposite, .encrypts = true, .session_key = S::Version6,
     .no_v4_keys = "Can't generate v4 MLKEM1024+X448 keys", .public_material = kMlKem1024Public,
     .secret_material = kMlKem1024Secret, .esk_material = kMlKem1024Esk, .cfrg = C::X448,
     .mlkem = pqc::MlKemParams::MlKem1024},
};

// The order check below visits only entries that exist; without this one, a missing last entry
// would let describe read past the end of the table.
static_assert(std::size(kAlgorithms) == types::PublicKeyAlgorithm::kTable.kNamed, "one descriptor per named algorithm");
static_assert([] {
  for (std::size_t i = 0; i < std::size(kAlgorithms); ++i) {
    // describe uses named_index() directly as the table position. EdDSA is entry 8 and X25519
    // entry 9; if they were swapped, each would be parsed with the other's layout, so a wrong
    // order fails the build instead.
    if (kAlgorithms[i].algo.named_index() != i) {
      return false;
    }
  }
  return true;
}(), "descriptors in the order of the named algorithms");

// Private and unknown algorithms: material as MPIs for as long as they parse, then the rest.
constexpr PkDescriptor kOpaque{.algo = types::PublicKeyAlgorithm::from_octet(0), .family = F::Opaque};

using K = types::Curve::Kind;
using H = types::HashAlgorithm;
using Sym = types::SymmetricAlgorithm;

// In the order of Curve::Kind. The Brainpool curves are known by name only: nothing runs on them.
constexpr CurveDescriptor kCurves[] = {
    {.kind = K::NistP256, .ecdsa = true, .ecdh = true, .kdf_hash = H::SHA256, .kdf_cipher = Sym::AES128},
    {.kind = K::NistP384, .ecdsa = true, .ecdh = true, .kdf_hash = H::SHA384, .kdf_cipher = Sym::AES192},
    {.kind = K::NistP521, .ecdsa = true, .ecdh = true, .kdf_hash = H::SHA512, .kdf_cipher = Sym::AES256},
    {.kind = K::BrainpoolP256, .kdf_hash = H::SHA256, .kdf_cipher = Sym::AES128},
    {.kind = K::BrainpoolP384, .kdf_hash = H::SHA384, .kdf_cipher = Sym::AES192},
    {.kind = K::BrainpoolP512, .kdf_hash = H::SHA512, .kdf_cipher = Sym::AES256},
    {.kind = K::Ed25519, .cfrg = C::Ed25519, .eddsa = true, .no_v6_keys = "Can't generate a v6 Ed25519 key"},
    {.kind = K::Cv25519, .cfrg = C::X25519, .ecdh = true, .kdf_hash = H::SHA256, .kdf_cipher = Sym::AES128,
     .no_v6_keys = "Can't generate a v6 Cv25519 key"},
    {.kind = K::Unknown},
};

// Does the same for curves. Unknown must be the last kind, and its value plus one must equal the
// table size: with nine entries it has to be 8.
static_assert([] {
  for (std::size_t i = 0; i < std::size(kCurves); ++i) {
    if (static_cast<std::size_t>(kCurves[i].kind) != i) {
      return false;
    }
  }
  return static_cast<std::size_t>(K::Unknown) + 1 == std::size(kCurves);
}(), "one curve descriptor per curve kind, in order");

}  // namespace

// The reference points to static storage and stays valid for the whole run. For an unnamed
// algorithm the descriptor's algo field is a placeholder, not the value passed in, so callers that
// need the real octet must keep their own copy.
const PkDescriptor& describe(types::PublicKeyAlgorithm algo) {
  return algo.is_named() ? kAlgorithms[algo.named_index()] : kOpaque;
}

// Needs no range test, since the assertion above gives each kind up to Unknown an entry. For
// Unknown, ecdsa, eddsa and ecdh are all false, and the KDF fields merely hold their defaults.
const CurveDescriptor& describe(const types::Curve& curve) { return kCurves[static_cast<std::size_t>(curve.kind())]; }

}  // namespace pypelvane::crypto
