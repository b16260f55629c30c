// RSA on OpenSSL: PKCS#1 v1.5 signatures and encryption, key generation, and prepared secret keys.
#include "openpgp/crypto/backend/rsa.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <bit>
#include <vector>

#include "openpgp/crypto/backend/pk_common.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::crypto::backend::rsa {

namespace {

// Returns the OpenSSL key for pub, imported at most once while it stays in the cache. Leading
// zeros are stripped before the id is built, so two encodings of the same numbers share one entry.
Result<PkeyPtr> public_key(const PublicKey& pub) {
  const auto n = types::strip_leading_zeros(pub.n);
  const auto e = types::strip_leading_zeros(pub.e);
  // "R", the modulus length, the modulus, the exponent.
  std::vector<std::uint8_t> id(5 + n.size() + e.size());
  id[0] = 'R';
  // The length marks where the modulus ends. Without it, n = 01 02 with e = 03 and n = 01 with e =
  // 02 03 would give the same id and so the same key.
  store_be(id.data() + 1, static_cast<std::uint32_t>(n.size()));
  std::copy(n.begin(), n.end(), id.begin() + 5);
  std::copy(e.begin(), e.end(), id.begin() + 5 + static_cast<std::ptrdiff_t>(n.size()));
  // The lambda runs only on a miss and before this call returns, so capturing n and e, which are
  // views into pub, by reference is enough.
  return cached_public_key(std::move(id), [&]() -> Result<PkeyPtr> {
    Params p;
    p.integer(OSSL_PKEY_PARAM_RSA_N, n);
    p.integer(OSSL_PKEY_PARAM_RSA_E, e);
    return import_key("RSA", false, p);
  });
}

// OpenPGP keeps u = p⁻¹ mod q, OpenSSL's CRT wants iqmp = q⁻¹ mod p: hand OpenSSL the primes in
// the other order, so that its iqmp is our u.
Result<PkeyPtr> private_key(const PublicKey& pub, const SecretView& s) {
  BnCtxPtr bnctx(BN_CTX_new_ex(libctx()));
  PV_CHECK(bnctx != nullptr, "BN_CTX_new failed");
  // d, p and q are needed as BIGNUMs only to derive the two CRT exponents, which OpenPGP does not
  // store; u is passed on as it is.
  BnPtr d = bn_from(s.d), p = bn_from(s.p), q = bn_from(s.q);
  BnPtr pm1(BN_new()), qm1(BN_new()), dp(BN_new()), dq(BN_new());
  PV_CHECK(pm1 && qm1 && dp && dq, "BN_new failed");
  if (BN_is_zero(p.get()) || BN_is_zero(q.get())) {
    return std::unexpected(Error::invalid_argument("invalid RSA secret key"));
  }
  PV_CHECK(BN_sub(pm1.get(), p.get(), BN_value_one()) == 1 && BN_sub(qm1.get(), q.get(), BN_value_one()) == 1,
           "BN_sub failed");
  // A factor of 1 makes p − 1 or q − 1 zero. BN_mod fails on a zero divisor, which would trip the
  // PV_CHECK below instead of reporting a bad key.
  if (BN_is_zero(pm1.get()) || BN_is_zero(qm1.get())) {
    return std::unexpected(Error::invalid_argument("invalid RSA secret key"));
  }
  // The names follow OpenSSL's order, not ours: dq is d mod (p − 1) and dp is d mod (q − 1),
  // because our q goes in as the first factor.
  PV_CHECK(BN_mod(dq.get(), d.get(), pm1.get(), bnctx.get()) == 1 && BN_mod(dp.get(), d.get(), qm1.get(), bnctx.get()) == 1,
           "BN_mod failed");
  Params prm;
  prm.integer(OSSL_PKEY_PARAM_RSA_N, pub.n);
  prm.integer(OSSL_PKEY_PARAM_RSA_E, pub.e);
  prm.integer(OSSL_PKEY_PARAM_RSA_D, s.d);
  // Factor, exponent and coefficient must be swapped together, or the CRT gives wrong results.
  // With p = 3, q = 11, d = 7, u = 4: factor 1 is 11 with exponent 7 mod 10 = 7, factor 2 is 3
  // with exponent 7 mod 2 = 1, and the coefficient is 3⁻¹ mod 11 = 4, our u.
  prm.integer(OSSL_PKEY_PARAM_RSA_FACTOR1, s.q);
  prm.integer(OSSL_PKEY_PARAM_RSA_FACTOR2, s.p);
  prm.integer(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  prm.integer(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  prm.integer(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, s.u);
  return import_key("RSA", true, prm);
}

// The modulus length in octets, the k of the functions below. Signatures and ciphertexts are
// padded to it, so leading zeros in pub.n must not count.
std::size_t modulus_len(const PublicKey& pub) { return types::strip_leading_zeros(pub.n).size(); }

// DER DigestInfo prefixes, RFC 9580 §5.2.2 (RFC 8017 §9.2 note 1).
constexpr std::array<std::uint8_t, 18> kMd5 = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                               0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr std::array<std::uint8_t, 15> kRipemd = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x24,
                                                  0x03, 0x02, 0x01, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<std::uint8_t, 15> kSha1 = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                                0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
constexpr std::array<std::uint8_t, 19> kSha224 = {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C};
constexpr std::array<std::uint8_t, 19> kSha256 = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr std::array<std::uint8_t, 19> kSha384 = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr std::array<std::uint8_t, 19> kSha512 = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                  0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Builds the DigestInfo that goes inside the PKCS#1 padding: prefix, then digest, so 19 + 32 = 51
// octets for SHA-256. The digest is appended as given; the caller must pass one of the length that
// hash produces, since the prefix already states that length.
Result<std::vector<std::uint8_t>> encoded_digest(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(auto prefix, digest_info_prefix(hash));
  std::vector<std::uint8_t> t(prefix.begin(), prefix.end());
  t.insert(t.end(), digest.begin(), digest.end());
  return t;
}

// Call this after the operation's init, which is what makes the context accept a padding mode. No
// digest is set on the context, so OpenSSL pads the signing input as it stands and adds no
// DigestInfo of its own; encoded_digest() has to supply it.
Status set_pkcs1(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(openssl_error("setting RSA padding failed"));
  }
  return ok();
}

}  // namespace

// The span points into the constant tables above, so it stays valid for the whole program and
// needs no owner.
Result<std::span<const std::uint8_t>> digest_info_prefix(types::HashAlgorithm hash) {
  switch (hash.kind()) {
    case types::HashAlgorithm::Kind::MD5: return std::span<const std::uint8_t>(kMd5);
    case types::HashAlgorithm::Kind::SHA1: return std::span<const std::uint8_t>(kSha1);
    case types::HashAlgorithm::Kind::RipeMD: return std::span<const std::uint8_t>(kRipemd);
    case types::HashAlgorithm::Kind::SHA224: return std::span<const std::uint8_t>(kSha224);
    case types::HashAlgorithm::Kind::SHA256: return std::span<const std::uint8_t>(kSha256);
    case types::HashAlgorithm::Kind::SHA384: return std::span<const std::uint8_t>(kSha384);
    case types::HashAlgorithm::Kind::SHA512: return std::span<const std::uint8_t>(kSha512);
    // The SHA-3 kinds end here too: hash.cpp knows their digest sizes, but RSA signing and
    // verification refuse them.
    default: break;
  }
  return std::unexpected(Error::invalid_argument("Algorithm " + hash.display() + " not representable"));
}

std::size_t modulus_bits(const PublicKey& pub) {
  auto n = types::strip_leading_zeros(pub.n);
  if (n.empty()) {
    return 0;
  }
  // Stripping guarantees that n[0] is not zero, so its bit width is 1 to 8. For n = 01 00 01 this
  // gives 2 · 8 + 1 = 17.
  return (n.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(n[0])));
}

Result<KeyPair> generate(std::size_t bits) {
  // The range check comes first because bits is narrowed to unsigned int and then int below.
  if (bits < 1024 || bits > 16384) {
    return std::unexpected(Error::invalid_argument("Key size " + fmt::dec(bits) + " is not supported"));
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), "RSA", nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  unsigned int nbits = static_cast<unsigned int>(bits);
  unsigned int primes = 2;
  BnPtr e(BN_new());
  PV_CHECK(e != nullptr && BN_set_word(e.get(), 65537) == 1, "BN_set_word failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(nbits)) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), static_cast<int>(primes)) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(openssl_error("RSA key generation failed"));
  }
  // From here key owns what EVP_PKEY_generate stored in raw. The get_bn calls return separate
  // BIGNUMs, so p and q can be swapped without touching the key.
  PkeyPtr key(raw);
  BnPtr n = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_N);
  BnPtr ee = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_E);
  BnPtr d = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_D);
  BnPtr p = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  BnPtr q = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  PV_CHECK(n && ee && d && p && q, "RSA key generation did not return two primes");
  // OpenPGP's secret key has room for just p and q, so a key with a further prime could not be
  // represented.
  PV_CHECK(get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3) == nullptr, "RSA key generation returned more than two primes");
  if (BN_cmp(p.get(), q.get()) > 0) {
    std::swap(p, q);  // OpenPGP: p < q
  }
  BnCtxPtr bnctx(BN_CTX_new_ex(libctx()));
  PV_CHECK(bnctx != nullptr, "BN_CTX_new failed");
  // u is computed after the swap because OpenSSL's own coefficient depends on the order of the
  // primes. If generation gave 7 and 5, p is now 5 and q is 7, and u = 3 since 5 · 3 = 15 = 1 mod
  // 7. d does not depend on the order.
  BnPtr u(BN_mod_inverse(nullptr, p.get(), q.get(), bnctx.get()));
  PV_CHECK(u != nullptr, "RSA primes are not coprime");
  KeyPair kp;
  kp.pub.n = bn_to_vector(n.get());
  kp.pub.e = bn_to_vector(ee.get());
  kp.secret.d = bn_to_secret(d.get());
  kp.secret.p = bn_to_secret(p.get());
  kp.secret.q = bn_to_secret(q.get());
  kp.secret.u = bn_to_secret(u.get());
  return kp;
}

namespace {

// Common to the one-shot sign() and PreparedKey::sign(). k must be the modulus length of key, as
// it sizes both the limit check and the output buffer.
Result<std::vector<std::uint8_t>> sign_with(EVP_PKEY* key, std::size_t k, types::HashAlgorithm hash,
                                            std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(auto t, encoded_digest(hash, digest));
  // PKCS#1 v1.5 signature padding takes at least 11 octets: 00 01, eight FF and a 00 separator.
  // SHA-512 encodes to 19 + 64 = 83 octets, so the modulus needs at least 94.
  if (t.size() + 11 > k) {
    return std::unexpected(Error::invalid_argument("RSA modulus too small for the digest"));
  }
  PkeyCtxPtr ctx = op_ctx(key);
  if (EVP_PKEY_sign_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA signing failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  std::vector<std::uint8_t> sig(k);
  // len goes in as the buffer's capacity and comes back as the octets written, hence the resize
  // after the call.
  std::size_t len = sig.size();
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, t.data(), t.size()) != 1) {
    return std::unexpected(openssl_error("RSA signing failed"));
  }
  sig.resize(len);
  return sig;
}

Result<types::SecretBytes> decrypt_with(EVP_PKEY* key, std::size_t k, std::span<const std::uint8_t> ciphertext) {
  // An MPI drops leading zeros, so about one ciphertext in 256 arrives short; padding brings it
  // back to the k octets RSA decryption expects.
  PV_TRY_ASSIGN(auto padded, types::left_pad(ciphertext, k));
  PkeyCtxPtr ctx = op_ctx(key);
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA decryption failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  // The plaintext is shorter than k, so k octets are enough room; truncate() then cuts the buffer
  // to the length OpenSSL reports.
  types::SecretBytes out(k);
  std::size_t len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, padded.data(), padded.size()) != 1) {
    // OpenSSL's own reason is dropped, and the caller gets one fixed message for a failed
    // decryption.
    clear_openssl_errors();
    return std::unexpected(primitive_error(PrimitiveFailure::Library, "RSA decryption failed"));
  }
  out.truncate(len);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> sign(const PublicKey& pub, const SecretView& secret, types::HashAlgorithm hash,
                                       std::span<const std::uint8_t> digest) {
  const std::size_t k = modulus_len(pub);
  PV_TRY(encoded_digest(hash, digest));  // an unrepresentable hash fails before the import
  PV_TRY_ASSIGN(auto key, private_key(pub, secret));
  // sign_with builds the encoded digest again; the earlier call served only as a check.
  return sign_with(key.get(), k, hash, digest);
}

// Holds the OpenSSL key out of the public header. The modulus length is kept beside it because the
// PublicKey is not retained after import().
struct PreparedKey::Impl {
  PkeyPtr key;
  std::size_t modulus_len;
};

PreparedKey::PreparedKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here, where Impl is complete, since unique_ptr must be able to delete it. A
// moved-from PreparedKey has a null impl_, so it may only be destroyed or assigned to.
PreparedKey::PreparedKey(PreparedKey&&) noexcept = default;
PreparedKey& PreparedKey::operator=(PreparedKey&&) noexcept = default;
PreparedKey::~PreparedKey() = default;

Result<PreparedKey> PreparedKey::import(const PublicKey& pub, const SecretView& secret) {
  PV_TRY_ASSIGN(auto key, private_key(pub, secret));
  return PreparedKey(std::make_unique<Impl>(Impl{std::move(key), modulus_len(pub)}));
}

Result<std::vector<std::uint8_t>> PreparedKey::sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) const {
  // sign_with opens a fresh context for each call, so no state of one operation carries over into
  // the next.
  return sign_with(impl_->key.get(), impl_->modulus_len, hash, digest);
}

Result<types::SecretBytes> PreparedKey::decrypt(std::span<const std::uint8_t> ciphertext) const {
  return decrypt_with(impl_->key.get(), impl_->modulus_len, ciphertext);
}

Status verify(const PublicKey& pub, types::HashAlgorithm hash, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> s) {
  PV_TRY_ASSIGN(auto t, encoded_digest(hash, digest));
  // A signature that lost a leading zero as an MPI gets it back: 255 octets become 256 for a
  // 2048-bit key. This and the hash check come before the key lookup, so input that fails them
  // costs no import.
  PV_TRY_ASSIGN(auto padded, types::left_pad(s, modulus_len(pub)));
  PV_TRY_ASSIGN(auto key, public_key(pub));
  PkeyCtxPtr ctx = op_ctx(key.get());
  if (EVP_PKEY_verify_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA verification failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  // A mismatch (0) and an error (negative) both count as a signature that does not verify.
  // Comparing with 1 matters, as a plain truth test would accept the negative values.
  if (EVP_PKEY_verify(ctx.get(), padded.data(), padded.size(), t.data(), t.size()) != 1) {
    clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

Result<std::vector<std::uint8_t>> encrypt(const PublicKey& pub, std::span<const std::uint8_t> plaintext) {
  const std::size_t k = modulus_len(pub);
  // Encryption padding also takes at least 11 octets, so a 256-octet modulus carries at most 245
  // octets of plaintext.
  if (plaintext.size() + 11 > k) {
    return std::unexpected(Error::invalid_argument("Plaintext data too large"));
  }
  PV_TRY_ASSIGN(auto key, public_key(pub));
  PkeyCtxPtr ctx = op_ctx(key.get());
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA encryption failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  std::vector<std::uint8_t> out(k);
  std::size_t len = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) != 1) {
    return std::unexpected(openssl_error("RSA encryption failed"));
  }
  out.resize(len);
  return out;
}

Result<types::SecretBytes> decrypt(const PublicKey& pub, const SecretView& secret, std::span<const std::uint8_t> ciphertext) {
  const std::size_t k = modulus_len(pub);
  PV_TRY(types::left_pad(ciphertext, k));  // a ciphertext longer than the modulus fails before the import
  PV_TRY_ASSIGN(auto key, private_key(pub, secret));
  // decrypt_with pads the ciphertext itself, so it gets the original; the padded copy above was
  // only a length check.
  return decrypt_with(key.get(), k, ciphertext);
}

}  // namespace pypelvane::crypto::backend::rsa
