// X25519, X448, Ed25519 and Ed448 on OpenSSL's raw key interface.
#include "openpgp/crypto/backend/cfrg.h"

#include <algorithm>
#include <vector>

#include "openpgp/crypto/backend/pk_common.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto::backend::cfrg {

namespace {
// Key type names under which OpenSSL looks up the algorithm, shared by key generation and both
// import paths. The return after the switch is reached only by a value outside the enum.
const char* type_name(Algorithm a) {
  switch (a) {
    case Algorithm::X25519: return "X25519";
    case Algorithm::X448: return "X448";
    case Algorithm::Ed25519: return "ED25519";
    case Algorithm::Ed448: return "ED448";
  }
  return "";
}

// `what` names the offending key in the message: a 31-octet X25519 secret gives "Bad secret key
// size: 31 expected: 32".
Status check_size(const char* what, std::span<const std::uint8_t> v, std::size_t expected) {
  if (v.size() != expected) {
    return std::unexpected(Error::invalid_argument(std::string("Bad ") + what + " size: " + fmt::dec(v.size()) +
                                                   " expected: " + fmt::dec(expected)));
  }
  return ok();
}

// With the public key at hand, OpenSSL is given both halves; otherwise it derives the public key
// from the secret, a scalar multiplication as costly as the operation itself.
Result<PkeyPtr> raw_private(Algorithm a, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> pub = {}) {
  PV_TRY(check_size("secret key", secret, secret_size(a)));
  // An empty `pub` means "not given". For a given one only the size is checked here; that it
  // belongs to `secret` is the caller's promise.
  if (!pub.empty()) {
    PV_TRY(check_size("public key", pub, public_size(a)));
    Params prm;
    prm.octets(OSSL_PKEY_PARAM_PRIV_KEY, secret);
    prm.octets(OSSL_PKEY_PARAM_PUB_KEY, pub);
    return import_key(type_name(a), true, prm);
  }
  PkeyPtr key(EVP_PKEY_new_raw_private_key_ex(libctx(), type_name(a), nullptr, secret.data(), secret.size()));
  if (key == nullptr) {
    return std::unexpected(openssl_error("invalid secret key"));
  }
  return key;
}

Result<PkeyPtr> raw_public(Algorithm a, std::span<const std::uint8_t> pub) {
  PV_TRY(check_size("public key", pub, public_size(a)));
  // The cache id is the algorithm octet followed by the key. X25519 and Ed25519 keys are both 32
  // octets, so without the prefix the same octets could fetch a key of the other type. An Ed25519
  // key gets a 33-octet id that starts with 2.
  std::vector<std::uint8_t> id(1 + pub.size());
  id[0] = static_cast<std::uint8_t>(a);
  std::copy(pub.begin(), pub.end(), id.begin() + 1);
  // The lambda holds `a` and `pub` by reference, so it may run only during this call.
  return cached_public_key(std::move(id), [&]() -> Result<PkeyPtr> {
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(libctx(), type_name(a), nullptr, pub.data(), pub.size()));
    if (key == nullptr) {
      return std::unexpected(openssl_error("invalid public key"));
    }
    return key;
  });
}

std::vector<std::uint8_t> raw_public_of(Algorithm a, EVP_PKEY* key) {
  std::vector<std::uint8_t> pub(public_size(a));
  // `len` goes in as the buffer's capacity and comes back as the octets written; both must agree
  // with public_size.
  std::size_t len = pub.size();
  PV_CHECK(EVP_PKEY_get_raw_public_key(key, pub.data(), &len) == 1 && len == pub.size(), "reading a public key failed");
  return pub;
}

bool is_eddsa(Algorithm a) { return a == Algorithm::Ed25519 || a == Algorithm::Ed448; }
}  // namespace

std::size_t public_size(Algorithm a) {
  switch (a) {
    case Algorithm::X25519:
    case Algorithm::Ed25519: return 32;
    case Algorithm::X448: return 56;
    case Algorithm::Ed448: return 57;
  }
  return 0;
}

// Holds for all four algorithms, so one size table serves both halves of a key.
std::size_t secret_size(Algorithm a) { return public_size(a); }

// Twice the public key size for the two signing algorithms (2 × 57 = 114 for Ed448), 0 for the key
// agreement ones. sign, PreparedSigner::import and verify turn those away before this size is
// used.
std::size_t signature_size(Algorithm a) {
  return a == Algorithm::Ed25519 ? 64 : a == Algorithm::Ed448 ? 114 : 0;
}

Result<KeyPair> generate(Algorithm a) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), type_name(a), nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  // Must start as null: EVP_PKEY_generate then allocates the key itself, and the PkeyPtr below
  // takes ownership of it.
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(openssl_error("key generation failed"));
  }
  PkeyPtr key(raw);
  KeyPair kp;
  kp.secret = types::SecretBytes(secret_size(a));
  std::size_t len = kp.secret.size();
  PV_CHECK(EVP_PKEY_get_raw_private_key(key.get(), kp.secret.data(), &len) == 1 && len == kp.secret.size(),
           "reading a secret key failed");
  // Read from the same key object as the secret, so the two halves belong together.
  kp.pub = raw_public_of(a, key.get());
  return kp;
}

Result<std::vector<std::uint8_t>> public_from_secret(Algorithm a, std::span<const std::uint8_t> secret) {
  // No public key is passed, so raw_private takes the path on which OpenSSL computes it from the
  // secret.
  PV_TRY_ASSIGN(auto key, raw_private(a, secret));
  return raw_public_of(a, key.get());
}

// Imports both keys, then runs one OpenSSL derivation. The peer key goes through the cache in
// raw_public, while the own key is imported on each call.
Result<types::SecretBytes> derive(Algorithm a, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer,
                            std::span<const std::uint8_t> own_pub) {
  if (is_eddsa(a)) {
    return std::unexpected(Error::invalid_operation("key agreement needs X25519 or X448"));
  }
  PV_TRY_ASSIGN(auto mine, raw_private(a, secret, own_pub));
  PV_TRY_ASSIGN(auto theirs, raw_public(a, peer));
  PkeyCtxPtr ctx = op_ctx(mine.get());
  // The shared secret is as long as a public key, 32 octets for X25519 and 56 for X448. `len`
  // passes the capacity in and the written length out, and a result that does not fill the buffer
  // is refused.
  types::SecretBytes out(public_size(a));
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer point), as RFC 7748 §6 recommends.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(openssl_error("key agreement failed"));
  }
  return out;
}

namespace {

// Common to the free sign and PreparedSigner::sign; callers have already limited `a` to the EdDSA
// algorithms. No digest is named, because EdDSA does its own hashing, and the message goes in
// whole through the one-shot EVP_DigestSign, as pure EdDSA has no incremental form.
Result<std::vector<std::uint8_t>> sign_with(Algorithm a, EVP_PKEY* key, std::span<const std::uint8_t> message) {
  MdCtxPtr md(EVP_MD_CTX_new());
  PV_CHECK(md != nullptr, "EVP_MD_CTX_new failed");
  std::vector<std::uint8_t> sig(signature_size(a));
  std::size_t len = sig.size();
  if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, libctx(), nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return std::unexpected(openssl_error("signing failed"));
  }
  return sig;
}

Status check_signing(Algorithm a) {
  if (!is_eddsa(a)) {
    return std::unexpected(Error::invalid_operation("signing needs Ed25519 or Ed448"));
  }
  return ok();
}

}  // namespace

Result<std::vector<std::uint8_t>> sign(Algorithm a, std::span<const std::uint8_t> secret,
                                       std::span<const std::uint8_t> message, std::span<const std::uint8_t> pub) {
  PV_TRY(check_signing(a));
  PV_TRY_ASSIGN(auto key, raw_private(a, secret, pub));
  return sign_with(a, key.get(), message);
}

// The algorithm is kept beside the key because sign_with and raw_public_of size their buffers from
// it.
struct PreparedSigner::Impl {
  Algorithm algorithm;
  PkeyPtr key;
};

PreparedSigner::PreparedSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here, where Impl is complete; the header only declares
// it, and unique_ptr needs the full type to delete it. A moved-from signer has a null impl_ and
// must not sign or be asked for its public key.
PreparedSigner::PreparedSigner(PreparedSigner&&) noexcept = default;
PreparedSigner& PreparedSigner::operator=(PreparedSigner&&) noexcept = default;
PreparedSigner::~PreparedSigner() = default;

// The algorithm check happens once, here, so sign() on the result does not repeat it.
Result<PreparedSigner> PreparedSigner::import(Algorithm a, std::span<const std::uint8_t> secret) {
  PV_TRY(check_signing(a));
  PV_TRY_ASSIGN(auto key, raw_private(a, secret));
  return PreparedSigner(std::make_unique<Impl>(Impl{a, std::move(key)}));
}

Result<std::vector<std::uint8_t>> PreparedSigner::sign(std::span<const std::uint8_t> message) const {
  return sign_with(impl_->algorithm, impl_->key.get(), message);
}

std::vector<std::uint8_t> PreparedSigner::public_key() const { return raw_public_of(impl_->algorithm, impl_->key.get()); }

Status verify(Algorithm a, std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature) {
  if (!is_eddsa(a)) {
    return std::unexpected(Error::invalid_operation("verification needs Ed25519 or Ed448"));
  }
  // Imported before the signature is looked at, so an unusable public key is reported as such and
  // not as a bad signature.
  PV_TRY_ASSIGN(auto key, raw_public(a, pub));
  // A signature of the wrong length, say 63 octets for Ed25519, gets the same error as one that
  // does not verify.
  if (signature.size() != signature_size(a)) {
    return std::unexpected(bad_signature());
  }
  MdCtxPtr md(EVP_MD_CTX_new());
  PV_CHECK(md != nullptr, "EVP_MD_CTX_new failed");
  // EVP_DigestVerify returns 0 for a mismatch and may return a negative value for other errors, so
  // anything but 1 counts as failure.
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, libctx(), nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    // OpenSSL queues errors per thread; without this, entries from a rejected signature would
    // linger and could be taken for the cause of a later failure.
    clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

}  // namespace pypelvane::crypto::backend::cfrg
