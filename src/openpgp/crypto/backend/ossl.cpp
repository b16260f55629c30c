/*
 * Supplies the other backend sources with a private OpenSSL library context, algorithm objects
 * fetched from it, random octets, and conversions between octet strings and OpenSSL's types. The
 * context is built on first use, and the fetches and the random generator here all go through it.
 * Fetched objects are cached and lent out, so callers must not free them. A failed OpenSSL call
 * leaves entries on the calling thread's error queue; openssl_error turns the first into an Error
 * and empties the queue, so a later failure does not report a stale cause.
 */
#include "openpgp/crypto/backend/ossl.h"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <array>
#include <climits>
#include <mutex>
#include <unordered_map>

#include "openpgp/crypto/backend/backend.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto::backend {

OSSL_LIB_CTX* libctx() {
  // Created once and kept for the life of the process (reachable, so not a leak).
  static OSSL_LIB_CTX* const ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    PV_CHECK(c != nullptr, "cannot create the OpenSSL library context");
    PV_CHECK(OSSL_PROVIDER_load(c, "default") != nullptr, "cannot load OpenSSL's default provider");
    // CAST5, Blowfish and (in some builds) RIPEMD-160 live in the legacy provider. Without it those
    // algorithms report themselves unavailable when used.
    if (OSSL_PROVIDER_load(c, "legacy") == nullptr) {
      // The failed load has queued errors that a later openssl_error would otherwise report as its
      // own cause.
      ERR_clear_error();
    }
    return c;
  }();
  return ctx;
}

namespace {

// A null result makes fetch_md return nullptr without touching the cache.
const char* md_name(types::HashAlgorithm a) {
  switch (a.kind()) {
    case types::HashAlgorithm::Kind::MD5: return "MD5";
    case types::HashAlgorithm::Kind::SHA1: return "SHA1";
    case types::HashAlgorithm::Kind::RipeMD: return "RIPEMD160";
    case types::HashAlgorithm::Kind::SHA256: return "SHA256";
    case types::HashAlgorithm::Kind::SHA384: return "SHA384";
    case types::HashAlgorithm::Kind::SHA512: return "SHA512";
    case types::HashAlgorithm::Kind::SHA224: return "SHA224";
    case types::HashAlgorithm::Kind::SHA3_256: return "SHA3-256";
    case types::HashAlgorithm::Kind::SHA3_512: return "SHA3-512";
    case types::HashAlgorithm::Kind::Private:
    case types::HashAlgorithm::Kind::Unknown: return nullptr;
  }
  return nullptr;
}

// Each instantiation has its own map and mutex, so digests and ciphers never share entries. The
// lock is held during the fetch, so two threads asking for the same name fetch it once.
template <class T, auto Fetch>
const T* fetch_cached(const char* name) {
  static std::mutex mu;
  static std::unordered_map<std::string, T*> cache;  // kept for the life of the process
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  if (it != cache.end()) {
    return it->second;
  }
  T* obj = Fetch(libctx(), name, nullptr);
  if (obj == nullptr) {
    ERR_clear_error();
  }
  // A failed fetch is stored as nullptr too, so a missing algorithm is not searched for again.
  cache.emplace(name, obj);
  return obj;
}

}  // namespace

const EVP_MD* fetch_md(const char* name) { return fetch_cached<EVP_MD, EVP_MD_fetch>(name); }

const EVP_MD* fetch_md(types::HashAlgorithm algorithm) {
  const char* name = md_name(algorithm);
  return name == nullptr ? nullptr : fetch_md(name);
}

const EVP_CIPHER* fetch_cipher(const char* name) { return fetch_cached<EVP_CIPHER, EVP_CIPHER_fetch>(name); }

Error openssl_error(std::string_view what) {
  std::string text(what);
  // Takes the oldest queued entry; the rest are dropped below.
  unsigned long code = ERR_get_error();
  if (code != 0) {
    std::array<char, 256> buf{};
    ERR_error_string_n(code, buf.data(), buf.size());
    text += ": ";
    text += buf.data();
  }
  ERR_clear_error();
  return primitive_error(PrimitiveFailure::Library, std::move(text));
}

void clear_openssl_errors() { ERR_clear_error(); }

BnPtr bn_from(std::span<const std::uint8_t> be) {
  BnPtr bn(BN_bin2bn(be.data(), ilen(be.size()), nullptr));
  PV_CHECK(bn != nullptr, "BN_bin2bn failed");
  return bn;
}

// The result has no leading zeros: 65537 becomes 01 00 01, and zero becomes an empty vector.
std::vector<std::uint8_t> bn_to_vector(const BIGNUM* bn) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

types::SecretBytes bn_to_secret(const BIGNUM* bn) {
  types::SecretBytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  return out;
}

// Keeps a fixed width: the value 5 with size 4 becomes 00 00 00 05. A number that does not fit
// fails the check instead of being cut.
types::SecretBytes bn_to_secret_padded(const BIGNUM* bn, std::size_t size) {
  types::SecretBytes out(size);
  PV_CHECK(BN_bn2binpad(bn, out.data(), ilen(size)) >= 0, "big number larger than its field");
  return out;
}

int ilen(std::size_t n) {
  PV_CHECK(n <= static_cast<std::size_t>(INT_MAX), "length exceeds the library's limit");
  return static_cast<int>(n);
}

void random_bytes(std::span<std::uint8_t> out) {
  // RAND_bytes_ex takes an unsigned int length; draw large requests in pieces.
  while (!out.empty()) {
    // A request of 2^30 + 5 octets takes two rounds, of 2^30 and of 5 octets; an empty span draws
    // nothing.
    const std::size_t n = std::min<std::size_t>(out.size(), 1U << 30);
    PV_CHECK(RAND_bytes_ex(libctx(), out.data(), n, 0) == 1, "the random number generator failed");
    out = out.subspan(n);
  }
}

}  // namespace pypelvane::crypto::backend
