// Public-key algorithms on OpenSSL's EVP_PKEY interface. Keys are imported for one operation and
// freed right after it; secret integers reach OpenSSL through parameter buffers we own and wipe.
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <vector>

#include "openpgp/crypto/backend/ossl.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/dsa.h"
#include "openpgp/crypto/ec.h"
#include "openpgp/crypto/hash.h"
#include "openpgp/crypto/mpi.h"
#include "openpgp/crypto/rsa.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto {

namespace {

using backend::BnCtxPtr;
using backend::BnPtr;
using backend::ilen;
using backend::libctx;
using backend::openssl_error;
using backend::PkeyCtxPtr;
using backend::PkeyPtr;

// Collects OSSL_PARAMs whose integer buffers (native byte order, as OSSL_PARAM_construct_BN wants)
// are owned here and wiped on destruction.
class Params {
 public:
  // Strips leading zeros and reverses the octets into little-endian order, so 00 12 34 is stored
  // as 34 12. An empty or all-zero value still gets a one-octet buffer, so the parameter never has
  // length zero.
  void integer(const char* key, std::span<const std::uint8_t> be) {
    be = strip_leading_zeros(be);
    SecretBytes& le = store(be.empty() ? 1 : be.size());
    std::reverse_copy(be.begin(), be.end(), le.data());
    params_.push_back(OSSL_PARAM_construct_BN(key, le.data(), le.size()));
  }
  // The big-endian copy is temporary; the overload above makes the copy that the parameter points
  // to.
  void integer(const char* key, const BIGNUM* bn) {
    SecretBytes be = backend::bn_to_secret(bn);
    integer(key, be.span());
  }
  // Copies the octets unchanged, leading zeros included, because curve points and raw keys have a
  // fixed length.
  void octets(const char* key, std::span<const std::uint8_t> data) {
    SecretBytes& b = store(data.size());
    std::copy(data.begin(), data.end(), b.data());
    params_.push_back(OSSL_PARAM_construct_octet_string(key, b.data(), b.size()));
  }
  // Only the pointer is kept, so the string must outlive this object. The callers pass string
  // literals.
  void text(const char* key, const char* value) {
    params_.push_back(OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(value), 0));
  }
  // Appends the end marker on each call, so call it once, after the last parameter has been added.
  // The returned pointer is valid until this object changes or is destroyed.
  OSSL_PARAM* get() {
    params_.push_back(OSSL_PARAM_construct_end());
    return params_.data();
  }

 private:
  // Each buffer sits behind its own pointer, so the reference returned here stays valid when
  // buffers_ grows.
  SecretBytes& store(std::size_t n) {
    buffers_.push_back(std::make_unique<SecretBytes>(n));
    return *buffers_.back();
  }
  // The entries of params_ point into these buffers, so both must live until the import has
  // finished.
  std::vector<std::unique_ptr<SecretBytes>> buffers_;
  std::vector<OSSL_PARAM> params_;
};

// Builds an EVP_PKEY from the collected parameters. OpenSSL takes its own copy of the values, so
// params may be destroyed once this returns. With with_private false, the key is imported as a
// public key only.
Result<PkeyPtr> import_key(const char* type, bool with_private, Params& params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), type, nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, with_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return std::unexpected(openssl_error(std::string("invalid ") + type + " key"));
  }
  return PkeyPtr(raw);
}

// The context takes its own reference to the key, and each operation gets a new context, so no
// padding or digest setting carries over from one operation to the next.
PkeyCtxPtr op_ctx(EVP_PKEY* key) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(libctx(), key, nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_pkey failed");
  return ctx;
}

// Returns nullptr if the key has no such parameter. The error queue is cleared because a missing
// value can be expected: rsa::generate asks for a third prime and relies on not getting one.
BnPtr get_bn(const EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
    backend::clear_openssl_errors();
    return nullptr;
  }
  return BnPtr(bn);
}

// The verify functions report a signature that does not match with this one error, whatever the
// algorithm.
Error bad_signature() { return Error::manipulated_message(); }

// DER SEQUENCE { INTEGER r, INTEGER s } (the form OpenSSL's DSA and ECDSA use).
std::vector<std::uint8_t> der_signature(std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  // A DER INTEGER is minimal and signed. Leading zeros are stripped, then one zero octet goes in
  // front if the top bit is set or nothing is left: 80 becomes 02 02 00 80, and zero becomes 02 01
  // 00.
  auto integer = [](std::span<const std::uint8_t> v) {
    v = strip_leading_zeros(v);
    std::vector<std::uint8_t> out{0x02};
    const bool pad = v.empty() || (v[0] & 0x80) != 0;
    const std::size_t len = v.size() + (pad ? 1 : 0);
    if (len >= 128) {
      out.push_back(0x81);
    }
    out.push_back(static_cast<std::uint8_t>(len));
    if (pad) {
      out.push_back(0);
    }
    out.insert(out.end(), v.begin(), v.end());
    return out;
  };
  const auto a = integer(r);
  const auto b = integer(s);
  const std::size_t len = a.size() + b.size();
  std::vector<std::uint8_t> out{0x30};
  // Lengths from 128 up need the long form. For P-521, two integers of 66 octets plus their
  // 2-octet headers make 136 octets, so the sequence starts 30 81 88.
  if (len >= 128) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(len));
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Parses what OpenSSL produced (short or one-octet long lengths suffice for every key size here).
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> parse_der_signature(std::span<const std::uint8_t> der) {
  std::size_t pos = 0;
  // Reads one length and moves pos past it: 45 gives 69, and 81 88 gives 136. Any other long form
  // fails the check.
  auto length = [&]() -> std::size_t {
    PV_CHECK(pos < der.size(), "truncated DER signature");
    std::size_t len = der[pos++];
    if (len == 0x81) {
      PV_CHECK(pos < der.size(), "truncated DER signature");
      len = der[pos++];
    } else {
      PV_CHECK(len < 0x80, "unexpected DER length form");
    }
    return len;
  };
  // The length of the sequence is read only to move past it. The integers inside carry their own
  // lengths, and those are checked against the end of the buffer.
  PV_CHECK(!der.empty() && der[pos++] == 0x30, "DER signature is not a sequence");
  (void)length();
  // Returns the value without leading zeros, including the zero octet DER adds in front of a set
  // top bit. The result can therefore be shorter than the field or group size.
  auto integer = [&]() {
    PV_CHECK(pos < der.size() && der[pos++] == 0x02, "DER signature element is not an integer");
    const std::size_t len = length();
    PV_CHECK(pos + len <= der.size(), "truncated DER integer");
    auto v = strip_leading_zeros(der.subspan(pos, len));
    pos += len;
    return std::vector<std::uint8_t>(v.begin(), v.end());
  };
  // Both calls advance pos, so r has to be read before s.
  auto r = integer();
  auto s = integer();
  return {std::move(r), std::move(s)};
}

// Public keys are not secret, and importing one costs a good part of a public-key operation (for
// RSA the Montgomery set-up is as costly as a verification with e = 65537), so the last few
// imported public keys are kept, keyed by algorithm and encoding.
class PublicKeyCache {
 public:
  // Returns a reference of the caller's own, or nullptr on a miss. The search is linear, over at
  // most kSize entries.
  PkeyPtr find(const std::vector<std::uint8_t>& id) {
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == id) {
        // Moves the hit to the front and shifts the entries before it back by one: with A, B, C
        // and a hit on C, the order becomes C, A, B. This keeps the list ordered by last use.
        std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                    entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        // The cache and the caller now each own a reference, so the key stays alive for the caller
        // even if another thread evicts the entry.
        PV_CHECK(EVP_PKEY_up_ref(entries_.front().second.get()) == 1, "EVP_PKEY_up_ref failed");
        return PkeyPtr(entries_.front().second.get());
      }
    }
    return nullptr;
  }
  // Takes an additional reference for the cache; the caller keeps its own. Two threads that miss
  // on the same id may both insert it, which costs a slot but no correctness, since find takes the
  // first match.
  void insert(std::vector<std::uint8_t> id, EVP_PKEY* key) {
    PV_CHECK(EVP_PKEY_up_ref(key) == 1, "EVP_PKEY_up_ref failed");
    std::lock_guard lock(mu_);
    // The last entry is the least recently used one, as hits and new entries go to the front.
    if (entries_.size() == kSize) {
      entries_.pop_back();
    }
    entries_.emplace(entries_.begin(), std::move(id), PkeyPtr(key));
  }

 private:
  static constexpr std::size_t kSize = 16;
  std::mutex mu_;
  std::vector<std::pair<std::vector<std::uint8_t>, PkeyPtr>> entries_;
};

// Looks up id and imports the key on a miss. The import runs outside the cache's lock, so a slow
// one does not hold up other threads. A failed import is returned to the caller and not stored.
template <class Import>
Result<PkeyPtr> cached_public_key(std::vector<std::uint8_t> id, Import&& import) {
  // A static inside a template exists once per instantiation. Each call site passes a lambda of
  // its own type, so each gets a separate cache with its own kSize entries.
  static PublicKeyCache* const cache = new PublicKeyCache();  // kept for the life of the process
  if (PkeyPtr hit = cache->find(id)) {
    return hit;
  }
  PV_TRY_ASSIGN(PkeyPtr key, import());
  cache->insert(std::move(id), key.get());
  return key;
}

}  // namespace

// --- RSA ----------------------------------------------------------------------------------------

namespace rsa {

namespace {

// Leading zeros are stripped before the id is built, so two encodings of the same key share one
// entry. The modulus length in the id marks where n ends and e begins, so different pairs cannot
// give the same id.
Result<PkeyPtr> public_key(const PublicKey& pub) {
  const auto n = strip_leading_zeros(pub.n);
  const auto e = strip_leading_zeros(pub.e);
  // "R", the modulus length, the modulus, the exponent.
  std::vector<std::uint8_t> id(5 + n.size() + e.size());
  id[0] = 'R';
  const auto nlen = static_cast<std::uint32_t>(n.size());
  for (int i = 0; i < 4; ++i) {
    // Big-endian: a 256-octet modulus is written as 00 00 01 00.
    id[static_cast<std::size_t>(1 + i)] = static_cast<std::uint8_t>(nlen >> (24 - 8 * i));
  }
  std::copy(n.begin(), n.end(), id.begin() + 5);
  std::copy(e.begin(), e.end(), id.begin() + 5 + static_cast<std::ptrdiff_t>(n.size()));
  // Capturing by reference is fine here, as the lambda runs, if at all, before cached_public_key
  // returns.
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
  BnPtr d = backend::bn_from(s.d), p = backend::bn_from(s.p), q = backend::bn_from(s.q);
  BnPtr pm1(BN_new()), qm1(BN_new()), dp(BN_new()), dq(BN_new());
  PV_CHECK(pm1 && qm1 && dp && dq, "BN_new failed");
  // Zero primes are refused before 1 is subtracted, so that neither the subtraction nor the
  // reductions below see them.
  if (BN_is_zero(p.get()) || BN_is_zero(q.get())) {
    return std::unexpected(Error::invalid_argument("invalid RSA secret key"));
  }
  PV_CHECK(BN_sub(pm1.get(), p.get(), BN_value_one()) == 1 && BN_sub(qm1.get(), q.get(), BN_value_one()) == 1,
           "BN_sub failed");
  // A prime of 1 would make the modulus of the reductions below zero. BN_mod would then fail
  // inside PV_CHECK, whereas here the bad key is an ordinary error.
  if (BN_is_zero(pm1.get()) || BN_is_zero(qm1.get())) {
    return std::unexpected(Error::invalid_argument("invalid RSA secret key"));
  }
  // The names follow OpenSSL's order, in which our q comes first: dp is d mod (q - 1) and dq is d
  // mod (p - 1). With p = 3, q = 11 and d = 7, dp = 7 mod 10 = 7 and dq = 7 mod 2 = 1.
  PV_CHECK(BN_mod(dq.get(), d.get(), pm1.get(), bnctx.get()) == 1 && BN_mod(dp.get(), d.get(), qm1.get(), bnctx.get()) == 1,
           "BN_mod failed");
  Params prm;
  prm.integer(OSSL_PKEY_PARAM_RSA_N, pub.n);
  prm.integer(OSSL_PKEY_PARAM_RSA_E, pub.e);
  prm.integer(OSSL_PKEY_PARAM_RSA_D, s.d);
  // These five values depend on each other and must be swapped together. The first exponent
  // belongs to the first factor, and the coefficient is the inverse of the second factor modulo
  // the first. With p = 3 and q = 11, that is u = 4, since 3 × 4 = 12 = 1 mod 11.
  prm.integer(OSSL_PKEY_PARAM_RSA_FACTOR1, s.q);
  prm.integer(OSSL_PKEY_PARAM_RSA_FACTOR2, s.p);
  prm.integer(OSSL_PKEY_PARAM_RSA_EXPONENT1, dp.get());
  prm.integer(OSSL_PKEY_PARAM_RSA_EXPONENT2, dq.get());
  prm.integer(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, s.u);
  return import_key("RSA", true, prm);
}

// The length k of RFC 8017 in octets. Signatures and ciphertexts are padded to it, and the size
// checks use it.
std::size_t modulus_len(const PublicKey& pub) { return strip_leading_zeros(pub.n).size(); }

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

// Puts the DigestInfo prefix in front of the digest; this is the value that PKCS #1 v1.5 pads. The
// prefix states the digest length, so the caller must pass a digest of the size that belongs to
// hash.
Result<std::vector<std::uint8_t>> encoded_digest(HashAlgorithm hash, std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(auto prefix, digest_info_prefix(hash));
  std::vector<std::uint8_t> t(prefix.begin(), prefix.end());
  t.insert(t.end(), digest.begin(), digest.end());
  return t;
}

// Must follow the init call of the operation, because the context accepts padding only once it
// knows its operation. No signature digest is set, so OpenSSL pads the input as it is, and signing
// and verifying have to supply the DigestInfo themselves.
Status set_pkcs1(EVP_PKEY_CTX* ctx) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) != 1) {
    return std::unexpected(openssl_error("setting RSA padding failed"));
  }
  return ok();
}

}  // namespace

// The spans point at constants with static storage, so they stay valid for the whole run. Hashes
// without a prefix here, such as SHA3-256, give an error, and signing and verifying fail with it.
Result<std::span<const std::uint8_t>> digest_info_prefix(HashAlgorithm hash) {
  switch (hash.kind()) {
    case HashAlgorithm::Kind::MD5: return std::span<const std::uint8_t>(kMd5);
    case HashAlgorithm::Kind::SHA1: return std::span<const std::uint8_t>(kSha1);
    case HashAlgorithm::Kind::RipeMD: return std::span<const std::uint8_t>(kRipemd);
    case HashAlgorithm::Kind::SHA224: return std::span<const std::uint8_t>(kSha224);
    case HashAlgorithm::Kind::SHA256: return std::span<const std::uint8_t>(kSha256);
    case HashAlgorithm::Kind::SHA384: return std::span<const std::uint8_t>(kSha384);
    case HashAlgorithm::Kind::SHA512: return std::span<const std::uint8_t>(kSha512);
    default: break;
  }
  return std::unexpected(Error::invalid_argument("Algorithm " + hash.display() + " not representable"));
}

// Counts from the highest set bit: for 01 00 01 this is 2 × 8 + 1 = 17 bits. An empty or all-zero
// modulus has 0 bits.
std::size_t modulus_bits(const PublicKey& pub) {
  auto n = strip_leading_zeros(pub.n);
  if (n.empty()) {
    return 0;
  }
  return (n.size() - 1) * 8 + static_cast<std::size_t>(std::bit_width(static_cast<unsigned>(n[0])));
}

// Generates a two-prime key, reads its numbers back and puts them into OpenPGP's form, with p < q
// and u = p⁻¹ mod q. The bounds also keep the later conversion of bits to int exact.
Result<KeyPair> generate(std::size_t bits) {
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
  PkeyPtr key(raw);
  BnPtr n = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_N);
  BnPtr ee = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_E);
  BnPtr d = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_D);
  BnPtr p = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
  BnPtr q = get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
  PV_CHECK(n && ee && d && p && q, "RSA key generation did not return two primes");
  // A third prime would have no place in the key pair returned here, so its absence is checked
  // rather than assumed.
  PV_CHECK(get_bn(key.get(), OSSL_PKEY_PARAM_RSA_FACTOR3) == nullptr, "RSA key generation returned more than two primes");
  // The swap must come before u is computed, because u is the inverse of the smaller prime modulo
  // the larger one.
  if (BN_cmp(p.get(), q.get()) > 0) {
    std::swap(p, q);  // OpenPGP: p < q
  }
  BnCtxPtr bnctx(BN_CTX_new_ex(libctx()));
  PV_CHECK(bnctx != nullptr, "BN_CTX_new failed");
  // With a null first argument, BN_mod_inverse allocates the result, and u owns it.
  BnPtr u(BN_mod_inverse(nullptr, p.get(), q.get(), bnctx.get()));
  PV_CHECK(u != nullptr, "RSA primes are not coprime");
  KeyPair kp;
  kp.pub.n = backend::bn_to_vector(n.get());
  kp.pub.e = backend::bn_to_vector(ee.get());
  kp.secret.d = backend::bn_to_secret(d.get());
  kp.secret.p = backend::bn_to_secret(p.get());
  kp.secret.q = backend::bn_to_secret(q.get());
  kp.secret.u = backend::bn_to_secret(u.get());
  return kp;
}

namespace {

// Shared by the one-shot sign and PreparedKey::sign; k is the modulus length in octets.
Result<std::vector<std::uint8_t>> sign_with(EVP_PKEY* key, std::size_t k, HashAlgorithm hash,
                                            std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(auto t, encoded_digest(hash, digest));
  // PKCS #1 v1.5 adds at least 11 octets. For SHA512, the prefix of 19 and the digest of 64 octets
  // make 83, so the modulus needs at least 94 octets.
  if (t.size() + 11 > k) {
    return std::unexpected(Error::invalid_argument("RSA modulus too small for the digest"));
  }
  PkeyCtxPtr ctx = op_ctx(key);
  if (EVP_PKEY_sign_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA signing failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  std::vector<std::uint8_t> sig(k);
  std::size_t len = sig.size();
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, t.data(), t.size()) != 1) {
    return std::unexpected(openssl_error("RSA signing failed"));
  }
  sig.resize(len);
  return sig;
}

// Shared by the one-shot decrypt and PreparedKey::decrypt. A ciphertext stored as an integer has
// lost its leading zeros, so it is first padded back to the k octets that RSA works on.
Result<SecretBytes> decrypt_with(EVP_PKEY* key, std::size_t k, std::span<const std::uint8_t> ciphertext) {
  PV_TRY_ASSIGN(auto padded, left_pad(ciphertext, k));
  PkeyCtxPtr ctx = op_ctx(key);
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA decryption failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  // The plaintext length is known only after decryption, so the buffer has the size of the modulus
  // and is cut to len afterwards.
  SecretBytes out(k);
  std::size_t len = out.size();
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &len, padded.data(), padded.size()) != 1) {
    // The fixed text replaces OpenSSL's reason, so a failed decryption reads the same whatever
    // went wrong inside.
    backend::clear_openssl_errors();
    return std::unexpected(primitive_error(PrimitiveFailure::Library, "RSA decryption failed"));
  }
  out.truncate(len);
  return out;
}

}  // namespace

// Imports the private key for this one signature. For several signatures with one key, PreparedKey
// does the import once.
Result<std::vector<std::uint8_t>> sign(const PublicKey& pub, const SecretView& secret, HashAlgorithm hash,
                                       std::span<const std::uint8_t> digest) {
  const std::size_t k = modulus_len(pub);
  PV_TRY(encoded_digest(hash, digest));  // an unrepresentable hash fails before the import
  PV_TRY_ASSIGN(auto key, private_key(pub, secret));
  return sign_with(key.get(), k, hash, digest);
}

// The modulus length is stored next to the key because the public key passed to import is not
// kept.
struct PreparedKey::Impl {
  PkeyPtr key;
  std::size_t modulus_len;
};

// The special members are defined here because unique_ptr needs the complete Impl to destroy it.
PreparedKey::PreparedKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from PreparedKey has a null impl_. It may be destroyed or assigned to, but sign and
// decrypt would dereference the null pointer.
PreparedKey::PreparedKey(PreparedKey&&) noexcept = default;
PreparedKey& PreparedKey::operator=(PreparedKey&&) noexcept = default;
PreparedKey::~PreparedKey() = default;

Result<PreparedKey> PreparedKey::import(const PublicKey& pub, const SecretView& secret) {
  PV_TRY_ASSIGN(auto key, private_key(pub, secret));
  return PreparedKey(std::make_unique<Impl>(Impl{std::move(key), modulus_len(pub)}));
}

Result<std::vector<std::uint8_t>> PreparedKey::sign(HashAlgorithm hash, std::span<const std::uint8_t> digest) const {
  return sign_with(impl_->key.get(), impl_->modulus_len, hash, digest);
}

Result<SecretBytes> PreparedKey::decrypt(std::span<const std::uint8_t> ciphertext) const {
  return decrypt_with(impl_->key.get(), impl_->modulus_len, ciphertext);
}

// The hash and the signature length are checked before the key is imported or looked up, so these
// errors come first and cost no import.
Status verify(const PublicKey& pub, HashAlgorithm hash, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> s) {
  PV_TRY_ASSIGN(auto t, encoded_digest(hash, digest));
  // Puts back the leading zeros that an integer encoding drops, since OpenSSL expects a signature
  // exactly as long as the modulus.
  PV_TRY_ASSIGN(auto padded, left_pad(s, modulus_len(pub)));
  PV_TRY_ASSIGN(auto key, public_key(pub));
  PkeyCtxPtr ctx = op_ctx(key.get());
  if (EVP_PKEY_verify_init(ctx.get()) != 1) {
    return std::unexpected(openssl_error("RSA verification failed"));
  }
  PV_TRY(set_pkcs1(ctx.get()));
  // OpenSSL returns 0 for a mismatch and a negative value for other failures; anything but 1
  // counts as a bad signature.
  if (EVP_PKEY_verify(ctx.get(), padded.data(), padded.size(), t.data(), t.size()) != 1) {
    backend::clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

// The padding takes at least 11 octets, so a 256-octet modulus holds at most 245 octets of
// plaintext. As the public key comes through the cache, repeated encryption to one recipient
// imports it once.
Result<std::vector<std::uint8_t>> encrypt(const PublicKey& pub, std::span<const std::uint8_t> plaintext) {
  const std::size_t k = modulus_len(pub);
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

// Imports the key for a single decryption. The first padding result is discarded, and decrypt_with
// pads again.
Result<SecretBytes> decrypt(const PublicKey& pub, const SecretView& secret, std::span<const std::uint8_t> ciphertext) {
  const std::size_t k = modulus_len(pub);
  PV_TRY(left_pad(ciphertext, k));  // a ciphertext longer than the modulus fails before the import
  PV_TRY_ASSIGN(auto key, private_key(pub, secret));
  return decrypt_with(key.get(), k, ciphertext);
}

}  // namespace rsa

// --- DSA ----------------------------------------------------------------------------------------

namespace dsa {

namespace {
// An empty x means a public key only. The same test decides whether the private parameter is added
// and which kind of import is asked for, so the two cannot disagree.
Result<PkeyPtr> dsa_key(const PublicKey& pub, std::span<const std::uint8_t> x) {
  Params prm;
  prm.integer(OSSL_PKEY_PARAM_FFC_P, pub.p);
  prm.integer(OSSL_PKEY_PARAM_FFC_Q, pub.q);
  prm.integer(OSSL_PKEY_PARAM_FFC_G, pub.g);
  prm.integer(OSSL_PKEY_PARAM_PUB_KEY, pub.y);
  if (!x.empty()) {
    prm.integer(OSSL_PKEY_PARAM_PRIV_KEY, x);
  }
  return import_key("DSA", !x.empty(), prm);
}

// A public key for verification, kept in the public key cache: "D", then p, q, g and y, each
// with a four-octet length.
Result<PkeyPtr> dsa_public_key(const PublicKey& pub) {
  std::vector<std::uint8_t> id{'D'};
  // The lengths keep the borders between the four numbers unambiguous, and stripping zeros first
  // gives equal keys equal ids.
  for (const auto* v : {&pub.p, &pub.q, &pub.g, &pub.y}) {
    const auto m = strip_leading_zeros(*v);
    const auto len = static_cast<std::uint32_t>(m.size());
    for (int i = 0; i < 4; ++i) {
      id.push_back(static_cast<std::uint8_t>(len >> (24 - 8 * i)));
    }
    id.insert(id.end(), m.begin(), m.end());
  }
  return cached_public_key(std::move(id), [&] { return dsa_key(pub, {}); });
}

// FIPS 186-4 §4.6: the leftmost min(N, outlen) bits of the digest. q has a whole number of octets
// for every parameter size (160, 224, 256 bits), so cutting octets is exact.
std::span<const std::uint8_t> dsa_hash(const PublicKey& pub, std::span<const std::uint8_t> digest) {
  // With a 256-bit q, a 64-octet digest is cut to its first 32 octets, while a 20-octet digest is
  // passed on whole.
  return digest.first(std::min(digest.size(), strip_leading_zeros(pub.q).size()));
}
}  // namespace

// Works in two stages: OpenSSL first generates the parameters p, q and g, then a key from them.
// The size of q follows from the size of p, and only these three sizes are accepted.
Result<KeyPair> generate(std::size_t bits) {
  int qbits = 0;
  switch (bits) {
    case 1024: qbits = 160; break;
    case 2048: qbits = 256; break;
    case 3072: qbits = 256; break;
    default: return std::unexpected(Error::invalid_argument("Key size " + fmt::dec(bits) + " is not supported"));
  }
  PkeyCtxPtr pctx(EVP_PKEY_CTX_new_from_name(libctx(), "DSA", nullptr));
  PV_CHECK(pctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  EVP_PKEY* params_raw = nullptr;
  if (EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), qbits) != 1 || EVP_PKEY_paramgen(pctx.get(), &params_raw) != 1) {
    return std::unexpected(openssl_error("DSA parameter generation failed"));
  }
  // The first result holds only the parameters; the context for the key generation is made from
  // it.
  PkeyPtr params(params_raw);
  PkeyCtxPtr kctx = op_ctx(params.get());
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_generate(kctx.get(), &raw) != 1) {
    return std::unexpected(openssl_error("DSA key generation failed"));
  }
  PkeyPtr key(raw);
  BnPtr p = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_P), q = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_Q),
        g = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_G), y = get_bn(key.get(), OSSL_PKEY_PARAM_PUB_KEY),
        x = get_bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  // The key pair is filled only if all five numbers are present.
  PV_CHECK(p && q && g && y && x, "DSA key generation returned an incomplete key");
  KeyPair kp;
  kp.pub = {backend::bn_to_vector(p.get()), backend::bn_to_vector(q.get()), backend::bn_to_vector(g.get()),
            backend::bn_to_vector(y.get())};
  kp.x = backend::bn_to_secret(x.get());
  return kp;
}

Result<Signature> sign(const PublicKey& pub, std::span<const std::uint8_t> x, std::span<const std::uint8_t> digest) {
  // Refuses a zero secret, and an empty one as well, which dsa_key would otherwise take as a
  // request for a public key.
  if (strip_leading_zeros(x).empty()) {
    return std::unexpected(Error::invalid_argument("invalid DSA secret key"));
  }
  PV_TRY_ASSIGN(auto key, dsa_key(pub, x));
  PkeyCtxPtr ctx = op_ctx(key.get());
  digest = dsa_hash(pub, digest);
  // The first signing call has no output buffer and only asks for the largest possible DER size.
  // The second makes the signature and sets len to its real size, which can be smaller.
  std::size_t len = 0;
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(openssl_error("DSA signing failed"));
  }
  std::vector<std::uint8_t> der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(openssl_error("DSA signing failed"));
  }
  // Only the first len octets are signature. Here r and s stay without leading zeros, while
  // ec::sign pads them to a fixed width.
  auto [r, s] = parse_der_signature(std::span(der).first(len));
  return Signature{std::move(r), std::move(s)};
}

Status verify(const PublicKey& pub, std::span<const std::uint8_t> digest, std::span<const std::uint8_t> r,
              std::span<const std::uint8_t> s) {
  // Neither r nor s may be longer than q. The padding serves as that length check, since
  // der_signature strips the zeros again.
  const std::size_t qlen = strip_leading_zeros(pub.q).size();
  PV_TRY_ASSIGN(auto rp, left_pad(r, qlen));
  PV_TRY_ASSIGN(auto sp, left_pad(s, qlen));
  PV_TRY_ASSIGN(auto key, dsa_public_key(pub));
  PkeyCtxPtr ctx = op_ctx(key.get());
  const auto der = der_signature(rp, sp);
  digest = dsa_hash(pub, digest);
  // A failed init is reported as a bad signature too, unlike in rsa::verify, which returns the
  // library error for it.
  if (EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) != 1) {
    backend::clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

}  // namespace dsa

// --- ECDSA / ECDH on the NIST curves ------------------------------------------------------------

namespace ec {

namespace {
// Returns nullptr for other curves, so a caller must have passed field_size first, which refuses
// them with an error.
const char* group_name(const Curve& c) {
  switch (c.kind()) {
    case Curve::Kind::NistP256: return "P-256";
    case Curve::Kind::NistP384: return "P-384";
    case Curve::Kind::NistP521: return "P-521";
    default: return nullptr;
  }
}

// Takes either a point, for a public key, or a scalar, for a private key; an empty span means not
// given. Signing and ECDH need only the scalar, so no public point is computed or passed for them.
Result<PkeyPtr> ec_key(const Curve& curve, std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar) {
  Params prm;
  prm.text(OSSL_PKEY_PARAM_GROUP_NAME, group_name(curve));
  if (!point.empty()) {
    prm.octets(OSSL_PKEY_PARAM_PUB_KEY, point);
  }
  if (!scalar.empty()) {
    prm.integer(OSSL_PKEY_PARAM_PRIV_KEY, scalar);
  }
  auto key = import_key("EC", !scalar.empty(), prm);
  if (!key) {
    // OpenSSL's error is replaced by one that names the input at fault: the scalar if no point was
    // given, the point otherwise.
    return std::unexpected(Error::malformed_mpi(point.empty() ? "Invalid secret scalar" : "Point is not on the curve"));
  }
  return key;
}

// The prehashed value: the digest cut to the field size, keeping its first octets. A shorter
// digest is used as it is, which is the same integer as its zero-padded form; passing the padded
// form would make P-521's 66 octets exceed the order's 521 bits and be shifted (FIPS 186-4 §6.4).
std::span<const std::uint8_t> prehash(std::span<const std::uint8_t> digest, std::size_t fs) {
  // For P-256, a 64-octet digest is cut to 32 octets. For P-521, the field has 66 octets, so the
  // same digest is used whole.
  return digest.first(std::min(digest.size(), fs));
}

int curve_nid(const Curve& c) {
  switch (c.kind()) {
    case Curve::Kind::NistP256: return NID_X9_62_prime256v1;
    case Curve::Kind::NistP384: return NID_secp384r1;
    case Curve::Kind::NistP521: return NID_secp521r1;
    default: return NID_undef;
  }
}

// Whether (x, y) is a point of the curve: both coordinates below the field prime and
// y² = x³ + a·x + b (mod p). The affine encoding cannot stand for the point at infinity. This
// runs before the point reaches any scalar multiplication, so a point of another curve (an
// invalid-curve attack on ECDH) never meets our secret scalar.
Status check_on_curve(const Curve& curve, std::span<const std::uint8_t> x_be, std::span<const std::uint8_t> y_be) {
  using GroupPtr = std::unique_ptr<EC_GROUP, backend::Deleter<EC_GROUP_free>>;
  // A curve without a NID here gives no group and fails the check below; check_point lets such
  // curves no further than field_size.
  const GroupPtr group(EC_GROUP_new_by_curve_name_ex(libctx(), nullptr, curve_nid(curve)));
  BnCtxPtr ctx(BN_CTX_new_ex(libctx()));
  BnPtr p(BN_new()), a(BN_new()), b(BN_new()), lhs(BN_new()), rhs(BN_new()), t(BN_new());
  BnPtr x(BN_bin2bn(x_be.data(), ilen(x_be.size()), nullptr));
  BnPtr y(BN_bin2bn(y_be.data(), ilen(y_be.size()), nullptr));
  // All allocations are tested together before the first use, so the arithmetic below never gets a
  // null pointer.
  PV_CHECK(group && ctx && p && a && b && lhs && rhs && t && x && y, "EC curve parameters unavailable");
  PV_CHECK(EC_GROUP_get_curve(group.get(), p.get(), a.get(), b.get(), ctx.get()) == 1, "EC_GROUP_get_curve failed");
  // Coordinates at or above the prime are refused and not reduced, so each point has exactly one
  // accepted encoding.
  bool on = BN_cmp(x.get(), p.get()) < 0 && BN_cmp(y.get(), p.get()) < 0;
  if (on) {
    // lhs = y², rhs = (x² + a)·x + b
    PV_CHECK(BN_mod_sqr(lhs.get(), y.get(), p.get(), ctx.get()) == 1 &&
                 BN_mod_sqr(t.get(), x.get(), p.get(), ctx.get()) == 1 &&
                 BN_mod_add(t.get(), t.get(), a.get(), p.get(), ctx.get()) == 1 &&
                 BN_mod_mul(t.get(), t.get(), x.get(), p.get(), ctx.get()) == 1 &&
                 BN_mod_add(rhs.get(), t.get(), b.get(), p.get(), ctx.get()) == 1,
             "EC point check arithmetic failed");
    on = BN_cmp(lhs.get(), rhs.get()) == 0;
  }
  if (!on) {
    return std::unexpected(Error::malformed_mpi("Point is not on the curve"));
  }
  return ok();
}

}  // namespace

// Also decides which curves are supported: the operations below call it first. P-521 needs 66
// octets, as 65 octets hold only 520 bits.
Result<std::size_t> field_size(const Curve& curve) {
  switch (curve.kind()) {
    case Curve::Kind::NistP256: return 32;
    case Curve::Kind::NistP384: return 48;
    case Curve::Kind::NistP521: return 66;
    default: break;
  }
  return std::unexpected(Error::unsupported_elliptic_curve(curve));
}

// Checks the prefix, then the length, then the curve equation. An uncompressed point is 04
// followed by both coordinates, so the lengths are 65, 97 and 133 octets. The split into x and y
// relies on the length check before it.
Status check_point(const Curve& curve, std::span<const std::uint8_t> point) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  if (point.empty() || point[0] != 0x04) {
    const std::string got = point.empty() ? "None" : "Some(0x" + fmt::hex(point.first(1), false, fmt::Case::Lower) + ")";
    return std::unexpected(Error::malformed_mpi("Bad prefix: " + got + " (expected Some(0x04))"));
  }
  if (point.size() != 1 + 2 * fs) {
    return std::unexpected(Error::malformed_mpi("Invalid length of MPI: " + fmt::dec(point.size()) + " (expected " +
                                                fmt::dec(1 + 2 * fs) + ")"));
  }
  return check_on_curve(curve, point.subspan(1, fs), point.subspan(1 + fs, fs));
}

Result<KeyPair> generate(const Curve& curve) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), "EC", nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), group_name(curve)) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(openssl_error("EC key generation failed"));
  }
  PkeyPtr key(raw);
  KeyPair kp;
  kp.point.resize(1 + 2 * fs);
  std::size_t len = 0;
  // The buffer has the size of an uncompressed point, and the check makes sure that OpenSSL filled
  // it with exactly that form.
  PV_CHECK(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, kp.point.data(), kp.point.size(),
                                           &len) == 1 &&
               len == kp.point.size() && kp.point[0] == 0x04,
           "EC key generation returned an unexpected point");
  BnPtr d = get_bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  PV_CHECK(d != nullptr, "EC key generation returned no scalar");
  // The scalar is padded to the field size, so a P-256 scalar with a leading zero octet still has
  // 32 octets.
  kp.scalar = backend::bn_to_secret_padded(d.get(), fs);
  return kp;
}

Result<Signature> sign(const Curve& curve, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  // An empty scalar would make ec_key build a key without a private part, so it is refused here
  // together with zero.
  if (strip_leading_zeros(scalar).empty()) {
    return std::unexpected(Error::invalid_argument("invalid ECDSA secret key"));
  }
  PV_TRY_ASSIGN(auto key, ec_key(curve, {}, scalar));
  PkeyCtxPtr ctx = op_ctx(key.get());
  const auto h = prehash(digest, fs);
  std::size_t len = 0;
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, h.data(), h.size()) != 1) {
    return std::unexpected(openssl_error("ECDSA signing failed"));
  }
  std::vector<std::uint8_t> der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, h.data(), h.size()) != 1) {
    return std::unexpected(openssl_error("ECDSA signing failed"));
  }
  auto [r, s] = parse_der_signature(std::span(der).first(len));
  // DER drops leading zeros, so r and s are padded back to the field size; both always have fs
  // octets in the result.
  PV_TRY_ASSIGN(auto rp, left_pad(r, fs));
  PV_TRY_ASSIGN(auto sp, left_pad(s, fs));
  return Signature{std::move(rp), std::move(sp)};
}

// The point is checked on each call, even if its key is already cached. Values of r or s longer
// than the field size fail in left_pad, before any key is imported.
Status verify(const Curve& curve, std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  PV_TRY(check_point(curve, point));
  PV_TRY_ASSIGN(auto rp, left_pad(r, fs));
  PV_TRY_ASSIGN(auto sp, left_pad(s, fs));
  // "E", the curve, the point (whose length the curve fixes).
  std::vector<std::uint8_t> id{'E', static_cast<std::uint8_t>(curve.kind())};
  id.insert(id.end(), point.begin(), point.end());
  // The cached key is found by curve and point; ec_key runs only on a miss.
  PV_TRY_ASSIGN(auto key, cached_public_key(std::move(id), [&] { return ec_key(curve, point, {}); }));
  PkeyCtxPtr ctx = op_ctx(key.get());
  const auto der = der_signature(rp, sp);
  const auto h = prehash(digest, fs);
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_verify(ctx.get(), der.data(), der.size(), h.data(), h.size()) != 1) {
    backend::clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

// Returns the raw shared secret, the x coordinate of the product at full field width; any key
// derivation is left to the caller. The peer point is checked before our scalar is imported.
Result<SecretBytes> ecdh(const Curve& curve, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> peer) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  PV_TRY(check_point(curve, peer));
  if (strip_leading_zeros(scalar).empty()) {
    return std::unexpected(Error::invalid_argument("invalid ECDH secret key"));
  }
  PV_TRY_ASSIGN(auto mine, ec_key(curve, {}, scalar));
  PV_TRY_ASSIGN(auto theirs, ec_key(curve, peer, {}));
  PkeyCtxPtr ctx = op_ctx(mine.get());
  SecretBytes out(fs);
  std::size_t len = out.size();
  // The last argument of the set-peer call asks OpenSSL to validate the peer key too. A result
  // shorter than the field size counts as a failure.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != fs) {
    return std::unexpected(openssl_error("ECDH failed"));
  }
  return out;
}

}  // namespace ec

// --- X25519, X448, Ed25519, Ed448 ------------------------------------------------------------------

namespace cfrg {

namespace {
// The switch has no default, so a compiler can warn when an algorithm is added without a name. The
// empty string is reached only for a value outside the enumeration.
const char* type_name(Algorithm a) {
  switch (a) {
    case Algorithm::X25519: return "X25519";
    case Algorithm::X448: return "X448";
    case Algorithm::Ed25519: return "ED25519";
    case Algorithm::Ed448: return "ED448";
  }
  return "";
}

// The text names the part at fault, as in "Bad secret key size: 31 expected: 32".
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
  // A given pub must be the public key that belongs to secret, because OpenSSL then takes it as it
  // is and does not compute it.
  if (!pub.empty()) {
    PV_TRY(check_size("public key", pub, public_size(a)));
    Params prm;
    prm.octets(OSSL_PKEY_PARAM_PRIV_KEY, secret);
    prm.octets(OSSL_PKEY_PARAM_PUB_KEY, pub);
    return import_key(type_name(a), true, prm);
  }
  // Only the secret is passed here, so OpenSSL computes the public half itself.
  PkeyPtr key(EVP_PKEY_new_raw_private_key_ex(libctx(), type_name(a), nullptr, secret.data(), secret.size()));
  if (key == nullptr) {
    return std::unexpected(openssl_error("invalid secret key"));
  }
  return key;
}

// The algorithm goes into the id because X25519 and Ed25519 keys both have 32 octets, and the same
// octets mean different keys.
Result<PkeyPtr> raw_public(Algorithm a, std::span<const std::uint8_t> pub) {
  PV_TRY(check_size("public key", pub, public_size(a)));
  std::vector<std::uint8_t> id(1 + pub.size());
  id[0] = static_cast<std::uint8_t>(a);
  std::copy(pub.begin(), pub.end(), id.begin() + 1);
  return cached_public_key(std::move(id), [&]() -> Result<PkeyPtr> {
    PkeyPtr key(EVP_PKEY_new_raw_public_key_ex(libctx(), type_name(a), nullptr, pub.data(), pub.size()));
    if (key == nullptr) {
      return std::unexpected(openssl_error("invalid public key"));
    }
    return key;
  });
}

// Works for private keys too, since an imported key pair has its public half.
std::vector<std::uint8_t> raw_public_of(Algorithm a, EVP_PKEY* key) {
  std::vector<std::uint8_t> pub(public_size(a));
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

// For these four algorithms, the encoded secret is as long as the public key.
std::size_t secret_size(Algorithm a) { return public_size(a); }

// A signature is twice the key size: 2 × 32 = 64 and 2 × 57 = 114. The key agreement algorithms
// cannot sign and get 0.
std::size_t signature_size(Algorithm a) {
  return a == Algorithm::Ed25519 ? 64 : a == Algorithm::Ed448 ? 114 : 0;
}

// Generates the key inside OpenSSL and reads both halves back in raw form, checking each length
// against the size tables.
Result<KeyPair> generate(Algorithm a) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(libctx(), type_name(a), nullptr));
  PV_CHECK(ctx != nullptr, "EVP_PKEY_CTX_new_from_name failed");
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    return std::unexpected(openssl_error("key generation failed"));
  }
  PkeyPtr key(raw);
  KeyPair kp;
  kp.secret = SecretBytes(secret_size(a));
  std::size_t len = kp.secret.size();
  PV_CHECK(EVP_PKEY_get_raw_private_key(key.get(), kp.secret.data(), &len) == 1 && len == kp.secret.size(),
           "reading a secret key failed");
  kp.pub = raw_public_of(a, key.get());
  return kp;
}

// No public key is passed to raw_private, so OpenSSL derives it, and it is then read back.
Result<std::vector<std::uint8_t>> public_from_secret(Algorithm a, std::span<const std::uint8_t> secret) {
  PV_TRY_ASSIGN(auto key, raw_private(a, secret));
  return raw_public_of(a, key.get());
}

// The shared secret is as long as a public key, 32 or 56 octets, and is returned raw. Passing
// own_pub saves computing our public key; when it is empty, OpenSSL derives it.
Result<SecretBytes> derive(Algorithm a, std::span<const std::uint8_t> secret, std::span<const std::uint8_t> peer,
                            std::span<const std::uint8_t> own_pub) {
  if (is_eddsa(a)) {
    return std::unexpected(Error::invalid_operation("key agreement needs X25519 or X448"));
  }
  PV_TRY_ASSIGN(auto mine, raw_private(a, secret, own_pub));
  PV_TRY_ASSIGN(auto theirs, raw_public(a, peer));
  PkeyCtxPtr ctx = op_ctx(mine.get());
  SecretBytes out(public_size(a));
  std::size_t len = out.size();
  // OpenSSL refuses an all-zero result (a low-order peer point), as RFC 7748 §6 recommends.
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return std::unexpected(openssl_error("key agreement failed"));
  }
  return out;
}

namespace {

// No digest is named, because Ed25519 and Ed448 do their own hashing and take the whole message in
// a single call. The algorithm must match the key, as the signature size comes from it.
Result<std::vector<std::uint8_t>> sign_with(Algorithm a, EVP_PKEY* key, std::span<const std::uint8_t> message) {
  backend::MdCtxPtr md(EVP_MD_CTX_new());
  PV_CHECK(md != nullptr, "EVP_MD_CTX_new failed");
  std::vector<std::uint8_t> sig(signature_size(a));
  std::size_t len = sig.size();
  if (EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, libctx(), nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
    return std::unexpected(openssl_error("signing failed"));
  }
  return sig;
}

// Run before a key is imported, so that an X25519 or X448 key never reaches the signing call.
Status check_signing(Algorithm a) {
  if (!is_eddsa(a)) {
    return std::unexpected(Error::invalid_operation("signing needs Ed25519 or Ed448"));
  }
  return ok();
}

}  // namespace

// Imports the key for one signature; giving pub spares OpenSSL from deriving it. PreparedSigner
// keeps the imported key for repeated use.
Result<std::vector<std::uint8_t>> sign(Algorithm a, std::span<const std::uint8_t> secret,
                                       std::span<const std::uint8_t> message, std::span<const std::uint8_t> pub) {
  PV_TRY(check_signing(a));
  PV_TRY_ASSIGN(auto key, raw_private(a, secret, pub));
  return sign_with(a, key.get(), message);
}

// The algorithm is kept with the key because the signature and public key sizes depend on it.
struct PreparedSigner::Impl {
  Algorithm algorithm;
  PkeyPtr key;
};

PreparedSigner::PreparedSigner(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// As with rsa::PreparedKey, a moved-from signer has a null impl_ and must not sign or return its
// public key.
PreparedSigner::PreparedSigner(PreparedSigner&&) noexcept = default;
PreparedSigner& PreparedSigner::operator=(PreparedSigner&&) noexcept = default;
PreparedSigner::~PreparedSigner() = default;

// Takes no public key, so OpenSSL derives it once here, and the later signatures reuse it.
Result<PreparedSigner> PreparedSigner::import(Algorithm a, std::span<const std::uint8_t> secret) {
  PV_TRY(check_signing(a));
  PV_TRY_ASSIGN(auto key, raw_private(a, secret));
  return PreparedSigner(std::make_unique<Impl>(Impl{a, std::move(key)}));
}

Result<std::vector<std::uint8_t>> PreparedSigner::sign(std::span<const std::uint8_t> message) const {
  return sign_with(impl_->algorithm, impl_->key.get(), message);
}

std::vector<std::uint8_t> PreparedSigner::public_key() const { return raw_public_of(impl_->algorithm, impl_->key.get()); }

// A wrong algorithm or a malformed key gives its own error. Only after that does a signature of
// the wrong length, or one that does not match, count as a bad signature.
Status verify(Algorithm a, std::span<const std::uint8_t> pub, std::span<const std::uint8_t> message,
              std::span<const std::uint8_t> signature) {
  if (!is_eddsa(a)) {
    return std::unexpected(Error::invalid_operation("verification needs Ed25519 or Ed448"));
  }
  PV_TRY_ASSIGN(auto key, raw_public(a, pub));
  if (signature.size() != signature_size(a)) {
    return std::unexpected(bad_signature());
  }
  backend::MdCtxPtr md(EVP_MD_CTX_new());
  PV_CHECK(md != nullptr, "EVP_MD_CTX_new failed");
  if (EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, libctx(), nullptr, key.get(), nullptr) != 1 ||
      EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) != 1) {
    backend::clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

}  // namespace cfrg

}  // namespace pypelvane::crypto
