// DSA on OpenSSL: parameter and key generation, signatures over a digest.
#include "openpgp/crypto/backend/dsa.h"

#include <openssl/dsa.h>

#include <algorithm>
#include <vector>

#include "openpgp/crypto/backend/pk_common.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::crypto::backend::dsa {

namespace {
// With an empty x this builds a public-only key, as verification needs; otherwise the private
// value goes in too. The same emptiness test picks both the parameter and the import flag, so the
// two cannot disagree.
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
  for (const auto* v : {&pub.p, &pub.q, &pub.g, &pub.y}) {
    // Stripping zeros gives one number one id, however it was padded. The lengths keep fields
    // apart: without them p = 01 02, q = 03 and p = 01, q = 02 03 would yield the same octets.
    const auto m = types::strip_leading_zeros(*v);
    id.resize(id.size() + 4);
    store_be(id.data() + id.size() - 4, static_cast<std::uint32_t>(m.size()));
    id.insert(id.end(), m.begin(), m.end());
  }
  return cached_public_key(std::move(id), [&] { return dsa_key(pub, {}); });
}

// FIPS 186-4 §4.6: the leftmost min(N, outlen) bits of the digest. q has a whole number of octets
// for every parameter size (160, 224, 256 bits), so cutting octets is exact.
std::span<const std::uint8_t> dsa_hash(const PublicKey& pub, std::span<const std::uint8_t> digest) {
  // With a 20-octet q, a 32-octet digest is cut to its first 20; with a 32-octet q, a 20-octet
  // digest stays whole. The min is required because first() must not be asked for more than the
  // span holds. Zeros in front of q must not count, or too many octets would be kept.
  return digest.first(std::min(digest.size(), types::strip_leading_zeros(pub.q).size()));
}
}  // namespace

// Works in two stages: fresh domain parameters p, q and g are generated on each call, then a key
// pair is generated from them.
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
  // The init call has to come first, since the size setters act on a context already prepared for
  // parameter generation. The || chain stops at the first failure.
  if (EVP_PKEY_paramgen_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx.get(), static_cast<int>(bits)) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx.get(), qbits) != 1 || EVP_PKEY_paramgen(pctx.get(), &params_raw) != 1) {
    return std::unexpected(openssl_error("DSA parameter generation failed"));
  }
  PkeyPtr params(params_raw);
  // Creating this context from the parameters is what makes the new key take over their p, q and
  // g.
  PkeyCtxPtr kctx = op_ctx(params.get());
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_generate(kctx.get(), &raw) != 1) {
    return std::unexpected(openssl_error("DSA key generation failed"));
  }
  PkeyPtr key(raw);
  BnPtr p = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_P), q = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_Q),
        g = get_bn(key.get(), OSSL_PKEY_PARAM_FFC_G), y = get_bn(key.get(), OSSL_PKEY_PARAM_PUB_KEY),
        x = get_bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  // The numbers are dereferenced below, so a missing one has to stop here.
  PV_CHECK(p && q && g && y && x, "DSA key generation returned an incomplete key");
  KeyPair kp;
  // Positional: the order must match the declaration p, q, g, y in PublicKey.
  kp.pub = {bn_to_vector(p.get()), bn_to_vector(q.get()), bn_to_vector(g.get()), bn_to_vector(y.get())};
  kp.x = bn_to_secret(x.get());
  return kp;
}

Result<Signature> sign(const PublicKey& pub, std::span<const std::uint8_t> x, std::span<const std::uint8_t> digest) {
  // A DSA secret lies between 1 and q - 1, so zero is refused. An empty x must not get further
  // either, because dsa_key would take it as a request for a public-only key.
  if (types::strip_leading_zeros(x).empty()) {
    return std::unexpected(Error::invalid_argument("invalid DSA secret key"));
  }
  PV_TRY_ASSIGN(auto key, dsa_key(pub, x));
  PkeyCtxPtr ctx = op_ctx(key.get());
  digest = dsa_hash(pub, digest);
  std::size_t len = 0;
  // The call with a null buffer only asks for the largest possible signature size; the second call
  // signs.
  if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_sign(ctx.get(), nullptr, &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(openssl_error("DSA signing failed"));
  }
  std::vector<std::uint8_t> der(len);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &len, digest.data(), digest.size()) != 1) {
    return std::unexpected(openssl_error("DSA signing failed"));
  }
  // The second call set len to the octets really written. DER integers vary in length, so this can
  // be less than the buffer, and the unused tail must not reach the parser.
  auto [r, s] = parse_der_signature(std::span(der).first(len));
  return Signature{std::move(r), std::move(s)};
}

Status verify(const PublicKey& pub, std::span<const std::uint8_t> digest, std::span<const std::uint8_t> r,
              std::span<const std::uint8_t> s) {
  const std::size_t qlen = types::strip_leading_zeros(pub.q).size();
  // A value of r or s longer than q fails here, before any key is built or looked up.
  PV_TRY_ASSIGN(auto rp, types::left_pad(r, qlen));
  PV_TRY_ASSIGN(auto sp, types::left_pad(s, qlen));
  PV_TRY_ASSIGN(auto key, dsa_public_key(pub));
  PkeyCtxPtr ctx = op_ctx(key.get());
  const auto der = der_signature(rp, sp);
  digest = dsa_hash(pub, digest);
  if (EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size()) != 1) {
    // A mismatch and a library failure are both reported as a bad signature. The queue is emptied
    // so that stale entries do not show up in a later, unrelated error.
    clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

}  // namespace pypelvane::crypto::backend::dsa
