// HKDF and AES key wrap on OpenSSL, Argon2id on libargon2.
#include "openpgp/crypto/backend/kdf.h"

#include <argon2.h>

#include <array>
#include <climits>
#include <optional>

#include "openpgp/crypto/backend/error.h"
#include "openpgp/crypto/backend/ossl.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto::backend {

Result<types::SecretBytes> hkdf(types::HashAlgorithm hash, std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                          std::span<const std::uint8_t> info, std::size_t length) {
  // The hash length is needed only for the output limit of 255 blocks: 255 × 32 = 8160 octets for
  // SHA256 and 255 × 64 = 16320 for SHA512.
  std::size_t hash_len = 0;
  const char* name = nullptr;
  if (hash == types::HashAlgorithm::SHA256) {
    hash_len = 32;
    name = "SHA256";
  } else if (hash == types::HashAlgorithm::SHA512) {
    hash_len = 64;
    name = "SHA512";
  } else {
    return std::unexpected(Error::unsupported_hash_algorithm(hash));
  }
  if (length == 0 || length > 255 * hash_len) {
    return std::unexpected(Error::invalid_argument("HKDF output length " + fmt::dec(length) + " out of range"));
  }
  // Fetched on the first call and kept for the life of the process. The initialisation of a
  // function-local static is thread-safe, so concurrent first calls fetch it once.
  static const EVP_KDF* const kdf = EVP_KDF_fetch(libctx(), "HKDF", nullptr);
  PV_CHECK(kdf != nullptr, "HKDF is unavailable");
  KdfCtxPtr ctx(EVP_KDF_CTX_new(const_cast<EVP_KDF*>(kdf)));
  PV_CHECK(ctx != nullptr, "EVP_KDF_CTX_new failed");
  // Room for digest, key, salt, info and the end marker. Without a salt only four slots are used,
  // which is why i counts the slots instead of fixed indices.
  std::array<OSSL_PARAM, 5> params{};
  std::size_t i = 0;
  // A length of 0 makes OpenSSL measure the string itself.
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(name), 0);
  // An empty key is allowed by RFC 5869 but rejected by OpenSSL's parameter check; a zero-length
  // octet string parameter with a non-null pointer is accepted.
  static std::uint8_t empty = 0;
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, ikm.empty() ? &empty : const_cast<std::uint8_t*>(ikm.data()), ikm.size());
  if (!salt.empty()) {
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()),
                                                    salt.size());
  }
  params[i++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, info.empty() ? &empty : const_cast<std::uint8_t*>(info.data()), info.size());
  params[i] = OSSL_PARAM_construct_end();
  types::SecretBytes out(length);
  // No mode parameter is set, so OpenSSL runs its default, extract followed by expand. The output
  // size is what tells it how much to expand.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) {
    return std::unexpected(openssl_error("HKDF failed"));
  }
  return out;
}

Status argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                    std::span<const std::uint8_t> secret, std::span<const std::uint8_t> ad, std::uint32_t t,
                    std::uint32_t p, std::uint32_t memory_kib, std::span<std::uint8_t> out) {
  auto len32 = [](std::size_t n) { return n > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(n); };
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = len32(out.size());
  // libargon2 takes non-const pointers but only writes to them with the clearing flags, which are
  // not set here.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = len32(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = len32(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = len32(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = len32(ad.size());
  ctx.t_cost = t;
  ctx.m_cost = memory_kib;
  // The lane count is an input of the function and changes the result. The thread count only says
  // how many workers compute it, so p = 4 gives the same output with one thread.
  ctx.lanes = p;
  ctx.threads = 1;  // the engine never starts threads
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    // A failed run leaves no partial output in the caller's buffer.
    types::secure_wipe(out.data(), out.size());
    return std::unexpected(Error::invalid_operation(argon2_error_message(rc)));
  }
  return ok();
}

Result<types::SecretBytes> argon2id(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                              std::uint32_t t, std::uint32_t p, std::uint8_t m, std::size_t length) {
  // This check also keeps the shift below defined: 31 is the largest shift of a 32-bit value. For
  // example, m = 16 gives 1 << 16 = 65536 KiB, which is 64 MiB.
  if (m >= 32) {
    return std::unexpected(Error::invalid_argument("Argon2 memory parameter out of bounds: " + fmt::dec(m)));
  }
  types::SecretBytes out(length);
  PV_TRY(argon2id_raw(password, salt, {}, {}, t, p, std::uint32_t{1} << m, out.span()));
  return out;
}

// --- RFC 3394 -------------------------------------------------------------------------------------

namespace {

// OpenSSL's name of the key wrap with `a`, and the key size; none for ciphers other than AES.
struct WrapCipher {
  const char* name;
  std::size_t key_size;
};

// The names are the ones fetch_cipher looks up; an empty result becomes the unsupported algorithm
// error in wrap_ctx.
std::optional<WrapCipher> wrap_cipher(types::SymmetricAlgorithm a) {
  switch (a.kind()) {
    case types::SymmetricAlgorithm::Kind::AES128: return WrapCipher{"AES-128-WRAP", 16};
    case types::SymmetricAlgorithm::Kind::AES192: return WrapCipher{"AES-192-WRAP", 24};
    case types::SymmetricAlgorithm::Kind::AES256: return WrapCipher{"AES-256-WRAP", 32};
    default: return std::nullopt;
  }
}

// Builds a context ready for one EVP_CipherUpdate, shared by wrapping and unwrapping. The cipher
// is checked before the key size, since the expected size comes from the cipher.
Result<CipherCtxPtr> wrap_ctx(types::SymmetricAlgorithm cipher, std::span<const std::uint8_t> kek, bool encrypt) {
  const std::optional<WrapCipher> wrap = wrap_cipher(cipher);
  if (!wrap) {
    return std::unexpected(Error::unsupported_symmetric_algorithm(cipher));
  }
  // EVP_CipherInit_ex2 gets only a pointer to the key and reads as many octets as the cipher
  // needs, so a shorter key has to be stopped here.
  if (kek.size() != wrap->key_size) {
    return std::unexpected(
        Error::invalid_argument("Bad key size: " + fmt::dec(kek.size()) + " expected: " + fmt::dec(wrap->key_size)));
  }
  const EVP_CIPHER* c = fetch_cipher(wrap->name);
  PV_CHECK(c != nullptr, "AES key wrap is unavailable");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  PV_CHECK(ctx != nullptr, "EVP_CIPHER_CTX_new failed");
  // Wrap mode is opt-in on the EVP interface, so the flag is set before the cipher is initialised.
  EVP_CIPHER_CTX_set_flags(ctx.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
  // With no IV given, OpenSSL uses the default initial value of RFC 3394, which is also what
  // unwrapping checks.
  if (EVP_CipherInit_ex2(ctx.get(), c, kek.data(), nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    return std::unexpected(openssl_error("key wrap initialisation failed"));
  }
  return ctx;
}

}  // namespace

Error key_unwrap_error() { return primitive_error(PrimitiveFailure::KeyUnwrap, "Key unwrap failed: integrity check"); }

// Errors made by openssl_error carry PrimitiveFailure::Library, so a library failure is not
// mistaken for a failed integrity check.
bool is_key_unwrap_error(const Error& e) { return primitive_failure(e) == PrimitiveFailure::KeyUnwrap; }

// The output is one 8-octet block longer than the input, so a 32-octet key wraps to 40 octets. The
// two size checks match RFC 3394, which works on at least two 64-bit blocks.
Result<std::vector<std::uint8_t>> aes_key_wrap(types::SymmetricAlgorithm cipher, std::span<const std::uint8_t> kek,
                                               std::span<const std::uint8_t> plaintext) {
  if (plaintext.size() % 8 != 0) {
    return std::unexpected(Error::invalid_argument("Plaintext must be a multiple of 8"));
  }
  if (plaintext.size() < 16) {
    return std::unexpected(Error::invalid_argument("Plaintext must be at least 16 bytes"));
  }
  PV_TRY_ASSIGN(auto ctx, wrap_ctx(cipher, kek, true));
  std::vector<std::uint8_t> out(plaintext.size() + 8);
  int outl = 0;
  // Key wrap handles the whole input in a single update, and no final call follows.
  if (EVP_CipherUpdate(ctx.get(), out.data(), &outl, plaintext.data(), ilen(plaintext.size())) != 1 ||
      static_cast<std::size_t>(outl) != out.size()) {
    return std::unexpected(openssl_error("key wrap failed"));
  }
  return out;
}

// Reverses aes_key_wrap: 40 octets of ciphertext give 32 octets of key. The input sizes are
// checked before the cipher and the key, so a malformed length is reported first.
Result<types::SecretBytes> aes_key_unwrap(types::SymmetricAlgorithm cipher, std::span<const std::uint8_t> kek,
                                    std::span<const std::uint8_t> ciphertext) {
  if (ciphertext.size() < 16) {
    return std::unexpected(Error::invalid_argument("Ciphertext must be at least 16 bytes"));
  }
  if (ciphertext.size() % 8 != 0) {
    return std::unexpected(Error::invalid_argument("Ciphertext must be a multiple of 8"));
  }
  PV_TRY_ASSIGN(auto ctx, wrap_ctx(cipher, kek, false));
  types::SecretBytes out(ciphertext.size());  // OpenSSL may write a full block more than it returns
  int outl = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &outl, ciphertext.data(), ilen(ciphertext.size())) != 1 ||
      static_cast<std::size_t>(outl) != ciphertext.size() - 8) {
    // OpenSSL's own reason is dropped, and the failure is reported as the one error that
    // is_key_unwrap_error recognises.
    clear_openssl_errors();
    return std::unexpected(key_unwrap_error());
  }
  // The buffer was allocated 8 octets larger than the key, so the unused tail is cut off.
  out.truncate(ciphertext.size() - 8);
  return out;
}

}  // namespace pypelvane::crypto::backend
