// What the public-key families of the backend share: OSSL_PARAM building with wiped integer
// buffers, key import, DER-encoded (r, s) pairs and the cache of imported public keys. Only the
// family files of this directory (rsa.cpp, dsa.cpp, ec.cpp, cfrg.cpp) include this.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <utility>
#include <vector>

#include "openpgp/crypto/backend/ossl.h"
#include "openpgp/types/error.h"
#include "openpgp/types/mpi.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend {

// Collects OSSL_PARAMs whose integer buffers (native byte order, as OSSL_PARAM_construct_BN wants)
// are owned here and wiped on destruction.
class Params {
 public:
  void integer(const char* key, std::span<const std::uint8_t> be) {
    be = types::strip_leading_zeros(be);
    types::SecretBytes& le = store(be.empty() ? 1 : be.size());
    std::reverse_copy(be.begin(), be.end(), le.data());
    params_.push_back(OSSL_PARAM_construct_BN(key, le.data(), le.size()));
  }
  void integer(const char* key, const BIGNUM* bn) {
    types::SecretBytes be = bn_to_secret(bn);
    integer(key, be.span());
  }
  void octets(const char* key, std::span<const std::uint8_t> data) {
    types::SecretBytes& b = store(data.size());
    std::copy(data.begin(), data.end(), b.data());
    params_.push_back(OSSL_PARAM_construct_octet_string(key, b.data(), b.size()));
  }
  void text(const char* key, const char* value) {
    params_.push_back(OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(value), 0));
  }
  OSSL_PARAM* get() {
    params_.push_back(OSSL_PARAM_construct_end());
    return params_.data();
  }

 private:
  types::SecretBytes& store(std::size_t n) {
    buffers_.push_back(std::make_unique<types::SecretBytes>(n));
    return *buffers_.back();
  }
  std::vector<std::unique_ptr<types::SecretBytes>> buffers_;
  std::vector<OSSL_PARAM> params_;
};

// A key of `type` from `params`: a key pair when `with_private`, else a public key.
Result<PkeyPtr> import_key(const char* type, bool with_private, Params& params);
// An operation context for `key` in our library context.
PkeyCtxPtr op_ctx(EVP_PKEY* key);
// The integer parameter `name` of `key`; nullptr when it has none.
BnPtr get_bn(const EVP_PKEY* key, const char* name);

// What a signature that does not verify is to the engine.
inline Error bad_signature() { return Error::manipulated_message(); }

// DER SEQUENCE { INTEGER r, INTEGER s } (the form OpenSSL's DSA and ECDSA use).
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s);
// Parses what OpenSSL produced (short or one-octet long lengths suffice for every key size here).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> parse_der_signature(std::span<const std::uint8_t> der);

// Public keys are not secret, and importing one costs a good part of a public-key operation (for
// RSA the Montgomery set-up is as costly as a verification with e = 65537), so the last few
// imported public keys are kept, keyed by algorithm and encoding.
class PublicKeyCache {
 public:
  PkeyPtr find(const std::vector<std::uint8_t>& id);
  void insert(std::vector<std::uint8_t> id, EVP_PKEY* key);

 private:
  static constexpr std::size_t kSize = 16;
  std::mutex mu_;
  std::vector<std::pair<std::vector<std::uint8_t>, PkeyPtr>> entries_;
};

// The key cached under `id`, or the one `import` makes (then cached). Each caller has a cache of
// its own.
template <class Import>
Result<PkeyPtr> cached_public_key(std::vector<std::uint8_t> id, Import&& import) {
  static PublicKeyCache* const cache = new PublicKeyCache();  // kept for the life of the process
  if (PkeyPtr hit = cache->find(id)) {
    return hit;
  }
  PV_TRY_ASSIGN(PkeyPtr key, import());
  cache->insert(std::move(id), key.get());
  return key;
}

}  // namespace pypelvane::crypto::backend
