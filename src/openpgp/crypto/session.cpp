/*
 * Wraps a session key for one recipient in three ways (ECDH, X25519/X448 and ML-KEM composites)
 * and derives the message key and IV for version 2 encrypted data. The encrypt functions make a
 * fresh ephemeral key, derive a shared secret, hash it with public context into a key-encryption
 * key, and wrap the plaintext with AES key wrap. The decrypt functions rebuild the same
 * key-encryption key from the stored secret and then unwrap. Both directions share one KDF helper
 * per scheme, so a change to the octets it hashes makes existing ciphertexts undecryptable. No
 * state is kept between calls, and failures come back through Result.
 */
#include "openpgp/crypto/session.h"

#include <string_view>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/backend/kdf.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/pqc/keccak.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::crypto {

namespace {

// The view borrows the characters, so the string must outlive it. The length leaves out a
// literal's terminating NUL, which therefore never enters a KDF input.
std::span<const std::uint8_t> text(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 0xff when a == b, else 0, without a branch (a, b < 2^16).
std::uint8_t eq_mask(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t x = a ^ b;
  // x | −x has its top bit set exactly when x is nonzero. Equal inputs give 0 − 1, whose low octet
  // is 0xff; for 5 and 4, x = 1, the top bit is 1, and 1 − 1 = 0.
  return static_cast<std::uint8_t>(((x | (0U - x)) >> 31) - 1U);
}

// 0xff when a ≤ b, else 0, without a branch (a, b < 2^16).
std::uint8_t le_mask(std::uint32_t a, std::uint32_t b) {
  // When a > b the subtraction wraps and sets the top bit: a = 3, b = 2 gives 0xffffffff, then 1,
  // then 0. For a = 2, b = 3 the top bit is 0 and the result is 0xff.
  return static_cast<std::uint8_t>(((b - a) >> 31) - 1U);
}

}  // namespace

std::uint16_t sum16(std::span<const std::uint8_t> key) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : key) {
    sum += b;
  }
  // The cast is the reduction modulo 65536: 258 octets of 0xff sum to 65790, which becomes 254.
  // Even a wrapped 32-bit sum would keep the right low 16 bits, because 2^32 is a multiple of
  // 65536.
  return static_cast<std::uint16_t>(sum);
}

bool sum16_matches(std::span<const std::uint8_t> key, std::span<const std::uint8_t> checksum) {
  if (checksum.size() != 2) {
    return false;
  }
  const std::uint16_t sum = sum16(key);
  std::uint8_t expected[2];
  store_be(expected, sum);
  return types::constant_time_equal(expected, checksum);
}

Result<types::SecretBytes> pkcs5_pad(std::span<const std::uint8_t> plaintext, std::size_t size) {
  // The padding count is stored in a single octet, hence the limit of 255. Rejecting a longer
  // plaintext first also keeps the subtraction below from wrapping.
  if (plaintext.size() > size || size > 255) {
    return std::unexpected(Error::invalid_argument("Plaintext data too large"));
  }
  types::SecretBytes out(size);
  std::copy(plaintext.begin(), plaintext.end(), out.data());
  // With the default size of 40, a 35-octet plaintext gets five octets of value 5.
  const auto n = static_cast<std::uint8_t>(size - plaintext.size());
  for (std::size_t i = plaintext.size(); i < size; ++i) {
    out[i] = n;
  }
  return out;
}

Result<types::SecretBytes> pkcs5_unpad(types::SecretBytes padded) {
  const std::size_t len = padded.size();
  // An empty buffer has no last octet to read. The upper limit also keeps the lengths and indexes
  // within the range the mask helpers accept.
  if (len == 0 || len > 255) {
    return std::unexpected(Error::invalid_argument("bad padding"));
  }
  const std::uint32_t n = padded[len - 1];
  // good stays 0xff while 1 ≤ n ≤ len and every octet of the last n is n.
  std::uint8_t good = static_cast<std::uint8_t>(~eq_mask(n, 0)) & le_mask(n, static_cast<std::uint32_t>(len));
  // The loop covers the whole buffer and not just the last n octets, since its running time would
  // otherwise reveal n.
  for (std::size_t i = 0; i < len; ++i) {
    // Octet i is in the padding when i ≥ len − n.
    const std::uint8_t in_pad = le_mask(static_cast<std::uint32_t>(len) - n, static_cast<std::uint32_t>(i)) &
                                le_mask(n, static_cast<std::uint32_t>(len));
    // Octets outside the padding contribute 0xff and leave good alone; those inside must equal n.
    // With len = 40 and n = 5, only indexes 35 to 39 are compared. If n > len, len − n wraps, but
    // the second mask forces in_pad to 0 and good is already 0 from its initial value.
    good &= static_cast<std::uint8_t>(~in_pad | eq_mask(padded[i], n));
  }
  // This is the one branch on the padding's content, and it reports the same error whichever octet
  // was wrong.
  if (good != 0xff) {
    return std::unexpected(Error::invalid_argument("bad padding"));
  }
  // Passing the check above proves n ≤ len, so the subtraction cannot wrap. When n equals len the
  // result is empty.
  padded.truncate(len - n);
  return padded;
}

// --- ECDH -----------------------------------------------------------------------------------------

bool ecdh_supports(const types::Curve& curve) { return describe(curve).ecdh; }

std::vector<std::uint8_t> ecdh_kdf_params(const types::Curve& curve, types::HashAlgorithm kdf_hash, types::SymmetricAlgorithm wrap_cipher,
                                          std::span<const std::uint8_t> fingerprint) {
  const auto oid = curve.oid();
  std::vector<std::uint8_t> p;
  // One octet for the OID length, five for the fixed octets after the OID, and 20 for the sender
  // string.
  p.reserve(1 + oid.size() + 5 + 20 + fingerprint.size());
  p.push_back(static_cast<std::uint8_t>(oid.size()));
  p.insert(p.end(), oid.begin(), oid.end());
  p.push_back(types::PublicKeyAlgorithm::ECDH.octet());
  p.push_back(0x03);
  p.push_back(0x01);
  p.push_back(kdf_hash.octet());
  p.push_back(wrap_cipher.octet());
  // The four trailing spaces bring the text to 20 octets and are part of the hashed input;
  // trimming them would change every derived key.
  const auto sender = text("Anonymous Sender    ");
  p.insert(p.end(), sender.begin(), sender.end());
  p.insert(p.end(), fingerprint.begin(), fingerprint.end());
  return p;
}

Result<types::SecretBytes> ecdh_kdf(types::HashAlgorithm kdf_hash, std::span<const std::uint8_t> z,
                             std::span<const std::uint8_t> params, std::size_t key_size) {
  PV_TRY_ASSIGN(auto ctx, hash::context(kdf_hash));
  // The hash runs once with the counter at 1 and there is no second block, so a key can be no
  // longer than one digest.
  static constexpr std::uint8_t kCounter[4] = {0, 0, 0, 1};
  ctx.update(kCounter);
  ctx.update(z);
  ctx.update(params);
  types::SecretBytes digest(ctx.digest_size());
  (void)ctx.digest_into(digest.span());  // a SHA-1 collision report does not matter here
  // This has to precede the truncation, which can only shorten. A 20-octet SHA-1 digest can serve
  // a 16-octet key but not a 32-octet one.
  if (digest.size() < key_size) {
    return std::unexpected(Error::invalid_argument("Hash digest too short"));
  }
  digest.truncate(key_size);
  return digest;
}

namespace {

// Z for `scalar` (native little-endian for Cv25519) and the peer's point in its MPI form.
Result<types::SecretBytes> ecdh_shared(const types::Curve& curve, std::span<const std::uint8_t> scalar,
                                std::span<const std::uint8_t> peer) {
  // Curves with a cfrg algorithm need the peer's point converted from its MPI form to the native
  // one first; the other curves hand the point to the backend as it is.
  if (const auto x = describe(curve).cfrg) {
    PV_TRY_ASSIGN(const auto peer_native, cfrg::decode_legacy_point(peer));
    return cfrg::derive(*x, scalar, peer_native);
  }
  return backend::ec::ecdh(curve, scalar, peer);
}

Result<types::SecretBytes> ecdh_key_encryption_key(const EcdhRecipient& r, std::span<const std::uint8_t> z) {
  // The wrap cipher sets the key length and also enters the hashed parameters. Encryption and
  // decryption must therefore agree on curve, hash, cipher and fingerprint, or they derive
  // different keys.
  PV_TRY_ASSIGN(const std::size_t ks, key_size(r.wrap_cipher));
  return ecdh_kdf(r.kdf_hash, z, ecdh_kdf_params(r.curve, r.kdf_hash, r.wrap_cipher, r.fingerprint), ks);
}

}  // namespace

Result<EcdhCiphertext> ecdh_encrypt(const EcdhRecipient& to, std::span<const std::uint8_t> plaintext) {
  if (!ecdh_supports(to.curve)) {
    return std::unexpected(Error::unsupported_elliptic_curve(to.curve));
  }
  // AES key wrap works in units of 8 octets and adds 8 of its own. Padding to 40 meets that, and
  // plaintexts of 19 and 35 octets both end up as 48 wrapped octets.
  PV_TRY_ASSIGN(const types::SecretBytes padded, pkcs5_pad(plaintext));
  EcdhCiphertext out;
  types::SecretBytes z;
  if (const auto x = describe(to.curve).cfrg) {
    PV_TRY_ASSIGN(const auto eph, cfrg::generate(*x));
    PV_TRY_ASSIGN(z, ecdh_shared(to.curve, eph.secret.span(), to.point));
    // The generated key is in native form, so it is converted back to the MPI form that
    // ecdh_shared decodes on the receiving side.
    out.ephemeral = cfrg::encode_legacy_point(eph.pub);
  } else {
    PV_TRY_ASSIGN(const auto eph, backend::ec::generate(to.curve));
    PV_TRY_ASSIGN(z, ecdh_shared(to.curve, eph.scalar.span(), to.point));
    out.ephemeral = eph.point;
  }
  PV_TRY_ASSIGN(const types::SecretBytes kek, ecdh_key_encryption_key(to, z.span()));
  PV_TRY_ASSIGN(out.wrapped, backend::aes_key_wrap(to.wrap_cipher, kek.span(), padded.span()));
  return out;
}

Result<types::SecretBytes> ecdh_decrypt(const EcdhRecipient& me, std::span<const std::uint8_t> secret,
                                 std::span<const std::uint8_t> ephemeral, std::span<const std::uint8_t> wrapped) {
  if (!ecdh_supports(me.curve)) {
    return std::unexpected(Error::unsupported_elliptic_curve(me.curve));
  }
  types::SecretBytes z;
  if (describe(me.curve).cfrg) {
    // The stored scalar is big-endian, while ecdh_shared expects the native little-endian form for
    // this curve.
    PV_TRY_ASSIGN(const types::SecretBytes native, cfrg::cv25519_secret_to_native(secret));
    PV_TRY_ASSIGN(z, ecdh_shared(me.curve, native.span(), ephemeral));
  } else {
    PV_TRY_ASSIGN(const std::size_t fs, backend::ec::field_size(me.curve));
    // An MPI drops leading zero octets, so a stored scalar can be shorter than the field; a
    // 31-octet P-256 scalar is extended to 32 here.
    PV_TRY_ASSIGN(const types::SecretBytes scalar, types::left_pad_secret(secret, fs));
    PV_TRY_ASSIGN(z, ecdh_shared(me.curve, scalar.span(), ephemeral));
  }
  PV_TRY_ASSIGN(const types::SecretBytes kek, ecdh_key_encryption_key(me, z.span()));
  // Key unwrap verifies an integrity value, so a wrong key or altered data normally fails here,
  // before the padding is looked at.
  PV_TRY_ASSIGN(types::SecretBytes padded, backend::aes_key_unwrap(me.wrap_cipher, kek.span(), wrapped));
  return pkcs5_unpad(std::move(padded));
}

// --- X25519 and X448 --------------------------------------------------------------------------------

namespace {

Result<types::SymmetricAlgorithm> x_wrap_cipher(cfrg::Algorithm a) {
  switch (a) {
    case cfrg::Algorithm::X25519: return types::SymmetricAlgorithm::AES128;
    case cfrg::Algorithm::X448: return types::SymmetricAlgorithm::AES256;
    default: break;
  }
  return std::unexpected(Error::invalid_argument("not a key agreement algorithm"));
}

}  // namespace

Result<types::SecretBytes> x_kek(cfrg::Algorithm a, std::span<const std::uint8_t> ephemeral,
                          std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> shared) {
  // Only the error matters here: once other algorithms are rejected, the conditionals below can
  // treat anything that is not X25519 as X448.
  PV_TRY(x_wrap_cipher(a));
  const bool x25519 = a == cfrg::Algorithm::X25519;
  // The three parts are joined without separators, so their order is fixed. For X25519, the
  // recipient key starts at offset 32 and the shared secret at 64, 96 octets in total.
  types::SecretBytes ikm(ephemeral.size() + recipient.size() + shared.size());
  std::copy(ephemeral.begin(), ephemeral.end(), ikm.data());
  std::copy(recipient.begin(), recipient.end(), ikm.data() + ephemeral.size());
  std::copy(shared.begin(), shared.end(), ikm.data() + ephemeral.size() + recipient.size());
  // The output lengths of 16 and 32 must stay in step with the AES-128 and AES-256 choice in
  // x_wrap_cipher.
  return backend::hkdf(x25519 ? types::HashAlgorithm::SHA256 : types::HashAlgorithm::SHA512, ikm.span(), {},
                       text(x25519 ? "OpenPGP X25519" : "OpenPGP X448"), x25519 ? 16 : 32);
}

Result<EphemeralCiphertext> x_encrypt(cfrg::Algorithm a, std::span<const std::uint8_t> recipient,
                                      std::span<const std::uint8_t> plaintext) {
  PV_TRY_ASSIGN(const types::SymmetricAlgorithm wrap, x_wrap_cipher(a));
  PV_TRY_ASSIGN(auto eph, cfrg::generate(a));
  PV_TRY_ASSIGN(const types::SecretBytes shared, cfrg::derive(a, eph.secret.span(), recipient, eph.pub));
  PV_TRY_ASSIGN(const types::SecretBytes kek, x_kek(a, eph.pub, recipient, shared.span()));
  EphemeralCiphertext out;
  // Unlike ECDH, no padding is added, so the plaintext's length must already suit AES key wrap.
  PV_TRY_ASSIGN(out.wrapped, backend::aes_key_wrap(wrap, kek.span(), plaintext));
  // The move comes last because the public key is still read by the derivation and by x_kek above.
  out.ephemeral = std::move(eph.pub);
  return out;
}

Result<types::SecretBytes> x_decrypt(cfrg::Algorithm a, std::span<const std::uint8_t> secret,
                              std::span<const std::uint8_t> recipient, std::span<const std::uint8_t> ephemeral,
                              std::span<const std::uint8_t> wrapped) {
  PV_TRY_ASSIGN(const types::SymmetricAlgorithm wrap, x_wrap_cipher(a));
  // The ephemeral key is the peer here and the recipient key is our own, the reverse of x_encrypt.
  // The x_kek call below keeps the same argument order on both sides.
  PV_TRY_ASSIGN(const types::SecretBytes shared, cfrg::derive(a, secret, ephemeral, recipient));
  PV_TRY_ASSIGN(const types::SecretBytes kek, x_kek(a, ephemeral, recipient, shared.span()));
  return backend::aes_key_unwrap(wrap, kek.span(), wrapped);
}

// --- ML-KEM composites ------------------------------------------------------------------------------

namespace {

struct KemParams {
  cfrg::Algorithm ecdh;
  pqc::MlKemParams mlkem;
};

Result<KemParams> kem_params(types::PublicKeyAlgorithm algo) {
  const PkDescriptor& d = describe(algo);
  // The family check guards the two dereferences below, which rely on each composite descriptor
  // having both components set.
  if (d.family != PkFamily::MlKemComposite) {
    return std::unexpected(Error::unsupported_public_key_algorithm(algo));
  }
  return KemParams{*d.cfrg, *d.mlkem};
}

}  // namespace

types::SecretArray<32> mlkem_combine(std::span<const std::uint8_t> mlkem_share, std::span<const std::uint8_t> ecdh_share,
                              std::span<const std::uint8_t> ecdh_ciphertext, std::span<const std::uint8_t> ecdh_public,
                              types::PublicKeyAlgorithm algo) {
  static constexpr std::string_view kDomain = "OpenPGPCompositeKDFv1";
  pqc::Sha3_256 h;
  h.absorb(mlkem_share);
  h.absorb(ecdh_share);
  h.absorb(ecdh_ciphertext);
  h.absorb(ecdh_public);
  // The algorithm octet ties the key to one composite, so the same shares under another algorithm
  // give a different key.
  h.absorb_byte(algo.octet());
  h.absorb(text(kDomain));
  h.absorb_byte(static_cast<std::uint8_t>(kDomain.size()));
  types::SecretArray<32> out;
  h.finish(out.span());
  return out;
}

Result<KemCiphertext> kem_encrypt(types::PublicKeyAlgorithm algo, std::span<const std::uint8_t> ecdh_public,
                                  std::span<const std::uint8_t> mlkem_public, std::span<const std::uint8_t> plaintext) {
  PV_TRY_ASSIGN(const KemParams p, kem_params(algo));
  PV_TRY_ASSIGN(auto eph, cfrg::generate(p.ecdh));
  PV_TRY_ASSIGN(const types::SecretBytes ecdh_share, cfrg::derive(p.ecdh, eph.secret.span(), ecdh_public, eph.pub));
  PV_TRY_ASSIGN(auto enc, pqc::mlkem_encaps(p.mlkem, mlkem_public));
  // The ephemeral public key takes the place of the ECDH ciphertext, matching what kem_decrypt
  // passes. The 32-octet result is exactly an AES-256 key.
  const types::SecretArray<32> kek = mlkem_combine(enc.shared_secret, ecdh_share.span(), eph.pub, ecdh_public, algo);
  KemCiphertext out;
  PV_TRY_ASSIGN(out.wrapped, backend::aes_key_wrap(types::SymmetricAlgorithm::AES256, kek, plaintext));
  out.ecdh_ciphertext = std::move(eph.pub);
  out.mlkem_ciphertext = std::move(enc.ciphertext);
  return out;
}

Result<types::SecretBytes> kem_decrypt(types::PublicKeyAlgorithm algo, std::span<const std::uint8_t> ecdh_secret,
                                std::span<const std::uint8_t> mlkem_seed, std::span<const std::uint8_t> ecdh_public,
                                std::span<const std::uint8_t> ecdh_ciphertext,
                                std::span<const std::uint8_t> mlkem_ciphertext, std::span<const std::uint8_t> wrapped) {
  PV_TRY_ASSIGN(const KemParams p, kem_params(algo));
  PV_TRY_ASSIGN(const types::SecretBytes ecdh_share, cfrg::derive(p.ecdh, ecdh_secret, ecdh_ciphertext, ecdh_public));
  // By ML-KEM's design, a damaged ciphertext of the right length yields a different share and not
  // an error, so the failure shows up in the key unwrap below.
  PV_TRY_ASSIGN(const auto mlkem_share, pqc::mlkem_decaps_seed(p.mlkem, mlkem_seed, mlkem_ciphertext));
  const types::SecretArray<32> kek = mlkem_combine(mlkem_share, ecdh_share.span(), ecdh_ciphertext, ecdh_public, algo);
  return backend::aes_key_unwrap(types::SymmetricAlgorithm::AES256, kek, wrapped);
}

// --- version 2 encrypted data ---------------------------------------------------------------------

Result<Seipd2Schedule> seipd2_schedule(std::span<const std::uint8_t> session_key, types::SymmetricAlgorithm cipher,
                                       types::AEADAlgorithm mode, std::uint8_t chunk_size_octet,
                                       std::span<const std::uint8_t> salt) {
  if (chunk_size_octet > kMaxChunkSizeOctet) {
    // The message shows the size in octets, 2^(octet + 6): 17 gives 8388608, while the largest
    // accepted value, 16, stands for 4194304. Capping the exponent at 63 keeps the shift defined
    // for large octets.
    return std::unexpected(Error::invalid_argument(
        "Invalid AEAD chunk size: " + fmt::dec(std::uint64_t{1} << std::min<unsigned>(chunk_size_octet + 6U, 63U))));
  }
  PV_TRY(check_aead_pair(cipher, mode));
  PV_TRY_ASSIGN(const std::size_t ks, key_size(cipher));
  PV_TRY_ASSIGN(const std::size_t ns, nonce_size(mode));
  if (session_key.size() != ks) {
    return std::unexpected(
        Error::invalid_operation("Bad key size: " + fmt::dec(session_key.size()) + " expected: " + fmt::dec(ks)));
  }
  Seipd2Schedule s;
  // These octets feed the derivation, so changing the cipher, mode or chunk size yields an
  // unrelated key and IV.
  s.info = {0xD2, 0x02, cipher.octet(), mode.octet(), chunk_size_octet};
  // One output supplies both key and IV. AES-256 with OCB's 15-octet nonce needs 32 + 15 − 8 = 39
  // octets: 32 of key and 7 of IV, with the remaining 8 nonce octets left for the chunk index.
  PV_TRY_ASSIGN(types::SecretBytes okm, backend::hkdf(types::HashAlgorithm::SHA256, session_key, salt, s.info, ks + ns - 8));
  // The IV is the tail of the output, so it must be copied out before the truncation discards it.
  s.iv.assign(okm.data() + ks, okm.data() + okm.size());
  okm.truncate(ks);
  s.message_key = std::move(okm);
  return s;
}

}  // namespace pypelvane::crypto
