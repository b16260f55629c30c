// OpenSSL plumbing shared by the backend: our own library context, owning handles, fetched
// algorithm objects and error texts. Only backend/*.cpp include this.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "openpgp/crypto/backend/error.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::crypto::backend {

// The engine's library context with the default and legacy providers loaded; the host process's
// default context is never touched.
OSSL_LIB_CTX* libctx();

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Free(p);
  }
};

using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using KdfPtr = std::unique_ptr<EVP_KDF, Deleter<EVP_KDF_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;

// Fetched once per process and kept (nullptr when the providers lack it).
const EVP_MD* fetch_md(types::HashAlgorithm algorithm);
const EVP_MD* fetch_md(const char* name);
const EVP_CIPHER* fetch_cipher(const char* name);

// A ForeignError from the OpenSSL error queue (cleared), prefixed with `what`.
Error openssl_error(std::string_view what);
// Drops queued OpenSSL errors.
void clear_openssl_errors();

// Big-endian octets → BIGNUM (secure heap not used: our own buffers are wiped).
BnPtr bn_from(std::span<const std::uint8_t> be);
std::vector<std::uint8_t> bn_to_vector(const BIGNUM* bn);
types::SecretBytes bn_to_secret(const BIGNUM* bn);
// Left-padded to `size` octets.
types::SecretBytes bn_to_secret_padded(const BIGNUM* bn, std::size_t size);

// Converts a size to OpenSSL's int lengths (values above INT_MAX are a caller bug).
int ilen(std::size_t n);

}  // namespace pypelvane::crypto::backend
