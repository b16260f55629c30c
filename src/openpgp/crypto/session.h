// The constructions that protect a session key for one recipient (RFC 9580 §5.1, RFC 6637, the
// ML-KEM composites of RFC 9980), and the key schedule of version 2 encrypted data.
//
// Each function works on plain octet strings: the packet layer (keys/session.h) picks the fields
// of keys and packets and builds the plaintext (algorithm octet, session key, checksum).
//
//   PV_TRY_ASSIGN(auto esk, crypto::x_encrypt(cfrg::Algorithm::X25519, recipient_pub, session_key));
//   PV_TRY_ASSIGN(auto key, crypto::x_decrypt(cfrg::Algorithm::X25519, secret, recipient_pub,
//                                             esk.ephemeral, esk.wrapped));
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/crypto/cfrg.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto {

// --- session key checksum and padding ---------------------------------------------------------

// The sum of the octets modulo 65536 (RFC 9580 §5.1: the checksum after a session key).
std::uint16_t sum16(std::span<const std::uint8_t> key);
// Whether `checksum` (2 octets, big-endian) is sum16(key). Every octet is read and the comparison
// does not branch on where a mismatch is.
bool sum16_matches(std::span<const std::uint8_t> key, std::span<const std::uint8_t> checksum);

// The size RFC 6637 pads every ECDH plaintext to.
inline constexpr std::size_t kEcdhPaddedSize = 40;

// `plaintext` followed by n octets of value n, n = size − length (PKCS #5). A plaintext longer than
// `size` fails with InvalidArgument "Plaintext data too large"; `size` is at most 255.
Result<types::SecretBytes> pkcs5_pad(std::span<const std::uint8_t> plaintext, std::size_t size = kEcdhPaddedSize);
// The inverse: the last octet n must be 1 ≤ n ≤ length and the last n octets must all be n, else
// InvalidArgument "bad padding". The check reads every octet and does not exit early.
Result<types::SecretBytes> pkcs5_unpad(types::SecretBytes padded);

// --- ECDH (RFC 6637) ----------------------------------------------------------------------------

// Whether ECDH runs on `curve` here: Cv25519 and the NIST curves.
bool ecdh_supports(const types::Curve& curve);

// The KDF parameter string: OID length and OID, 18, 0x03 0x01, KDF hash, wrap cipher, the
// 20 octets "Anonymous Sender    ", the recipient's fingerprint.
std::vector<std::uint8_t> ecdh_kdf_params(const types::Curve& curve, types::HashAlgorithm kdf_hash, types::SymmetricAlgorithm wrap_cipher,
                                          std::span<const std::uint8_t> fingerprint);
// The first `key_size` octets of Hash(00 00 00 01 ‖ z ‖ params). A shorter digest fails with
// InvalidArgument "Hash digest too short".
Result<types::SecretBytes> ecdh_kdf(types::HashAlgorithm kdf_hash, std::span<const std::uint8_t> z,
                             std::span<const std::uint8_t> params, std::size_t key_size);

// The recipient side of an ECDH key (views: the octets must outlive the call): its curve, its
// public point (the MPI value: 0x40-prefixed for
// Cv25519, 0x04 ‖ x ‖ y for the NIST curves), its KDF parameters and fingerprint.
struct EcdhRecipient {
  types::Curve curve;
  std::span<const std::uint8_t> point;
  types::HashAlgorithm kdf_hash;
  types::SymmetricAlgorithm wrap_cipher;
  std::span<const std::uint8_t> fingerprint;
};

struct EcdhCiphertext {
  std::vector<std::uint8_t> ephemeral;  // the ephemeral point, in the form of the recipient's point
  std::vector<std::uint8_t> wrapped;    // the wrapped, padded plaintext
};

// Pads `plaintext` to 40 octets and wraps it for `to` under a fresh ephemeral key.
Result<EcdhCiphertext> ecdh_encrypt(const EcdhRecipient& to, std::span<const std::uint8_t> plaintext);
// The plaintext (padding removed). `secret` is the stored secret: the big-endian Cv25519 scalar or
// the NIST scalar. The ephemeral point is checked before any multiplication (a NIST point must lie
// on the curve).
Result<types::SecretBytes> ecdh_decrypt(const EcdhRecipient& me, std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> ephemeral, std::span<const std::uint8_t> wrapped);

// --- X25519 and X448 (RFC 9580 §5.1.6, §5.1.7) ------------------------------------------------

struct EphemeralCiphertext {
  std::vector<std::uint8_t> ephemeral;  // the ephemeral public key
  std::vector<std::uint8_t> wrapped;
};

// HKDF (SHA256, 16 octets for X25519; SHA512, 32 octets for X448) over ephemeral ‖ recipient ‖
// shared, no salt, info "OpenPGP X25519" / "OpenPGP X448".
Result<types::SecretBytes> x_kek(cfrg::Algorithm a, std::span<const std::uint8_t> ephemeral,
                          std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> shared);
// `a` is X25519 or X448; the plaintext is wrapped with AES-128 or AES-256.
Result<EphemeralCiphertext> x_encrypt(cfrg::Algorithm a, std::span<const std::uint8_t> recipient,
                                      std::span<const std::uint8_t> plaintext);
Result<types::SecretBytes> x_decrypt(cfrg::Algorithm a, std::span<const std::uint8_t> secret,
                              std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> ephemeral,
                              std::span<const std::uint8_t> wrapped);

// --- ML-KEM composites (ML-KEM-768 + X25519, ML-KEM-1024 + X448) -------------------------------

// SHA3-256(mlkem_share ‖ ecdh_share ‖ ecdh_ciphertext ‖ ecdh_public ‖ algorithm octet ‖
// "OpenPGPCompositeKDFv1" ‖ 21). `algo` is MLKEM768_X25519 or MLKEM1024_X448.
types::SecretArray<32> mlkem_combine(std::span<const std::uint8_t> mlkem_share, std::span<const std::uint8_t> ecdh_share,
                              std::span<const std::uint8_t> ecdh_ciphertext, std::span<const std::uint8_t> ecdh_public,
                              types::PublicKeyAlgorithm algo);

struct KemCiphertext {
  std::vector<std::uint8_t> ecdh_ciphertext;   // the ephemeral X25519 / X448 key
  std::vector<std::uint8_t> mlkem_ciphertext;  // 1088 / 1568 octets
  std::vector<std::uint8_t> wrapped;
};

// Errors: UnsupportedPublicKeyAlgorithm for another `algo`; the primitives' errors for keys of the
// wrong size.
Result<KemCiphertext> kem_encrypt(types::PublicKeyAlgorithm algo, std::span<const std::uint8_t> ecdh_public,
                                  std::span<const std::uint8_t> mlkem_public, std::span<const std::uint8_t> plaintext);
// `ecdh_secret` is the X25519 / X448 secret, `mlkem_seed` the 64-octet ML-KEM seed.
Result<types::SecretBytes> kem_decrypt(types::PublicKeyAlgorithm algo, std::span<const std::uint8_t> ecdh_secret,
                                std::span<const std::uint8_t> mlkem_seed, std::span<const std::uint8_t> ecdh_public,
                                std::span<const std::uint8_t> ecdh_ciphertext,
                                std::span<const std::uint8_t> mlkem_ciphertext, std::span<const std::uint8_t> wrapped);

// --- version 2 encrypted data ---------------------------------------------------------------------

inline constexpr std::uint8_t kMaxChunkSizeOctet = 16;

struct Seipd2Schedule {
  types::SecretBytes message_key;          // cipher key size octets
  std::vector<std::uint8_t> iv;     // nonce size − 8 octets
  std::array<std::uint8_t, 5> info;  // 0xD2, 0x02, cipher, AEAD mode, chunk size octet
};

// HKDF-SHA256(ikm = session key, salt, info) of key size + nonce size − 8 octets. Errors:
// "Invalid AEAD chunk size: {}" (InvalidArgument) for a chunk size octet above 16; the cipher and
// mode errors of check_aead_pair; InvalidOperation "Bad key size: {} expected: {}".
Result<Seipd2Schedule> seipd2_schedule(std::span<const std::uint8_t> session_key, types::SymmetricAlgorithm cipher,
                                       types::AEADAlgorithm mode, std::uint8_t chunk_size_octet,
                                       std::span<const std::uint8_t> salt);

}  // namespace pypelvane::crypto
