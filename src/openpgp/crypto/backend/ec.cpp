// ECDSA and ECDH on OpenSSL, on the NIST curves P-256, P-384 and P-521.
#include "openpgp/crypto/backend/ec.h"

#include <openssl/ec.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "openpgp/crypto/backend/pk_common.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::crypto::backend::ec {

namespace {

// A curve OpenSSL runs here: the octets of a coordinate or scalar, and the name (SEC 2) OpenSSL
// knows the group by. None for the other curves.
struct Group {
  std::size_t field_size;
  const char* name;
};

std::optional<Group> group_of(const types::Curve& c) {
  switch (c.kind()) {
    case types::Curve::Kind::NistP256: return Group{32, "prime256v1"};
    case types::Curve::Kind::NistP384: return Group{48, "secp384r1"};
    case types::Curve::Kind::NistP521: return Group{66, "secp521r1"};
    default: return std::nullopt;
  }
}

const char* group_name(const types::Curve& c) {
  const std::optional<Group> g = group_of(c);
  return g ? g->name : nullptr;
}

Result<PkeyPtr> ec_key(const types::Curve& curve, std::span<const std::uint8_t> point, std::span<const std::uint8_t> scalar) {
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
    return std::unexpected(Error::malformed_mpi(point.empty() ? "Invalid secret scalar" : "Point is not on the curve"));
  }
  return key;
}

// The prehashed value: the digest cut to the field size, keeping its first octets. A shorter
// digest is used as it is, which is the same integer as its zero-padded form; passing the padded
// form would make P-521's 66 octets exceed the order's 521 bits and be shifted (FIPS 186-4 §6.4).
std::span<const std::uint8_t> prehash(std::span<const std::uint8_t> digest, std::size_t fs) {
  return digest.first(std::min(digest.size(), fs));
}

// Whether (x, y) is a point of the curve: both coordinates below the field prime and
// y² = x³ + a·x + b (mod p). The affine encoding cannot stand for the point at infinity. This
// runs before the point reaches any scalar multiplication, so a point of another curve (an
// invalid-curve attack on ECDH) never meets our secret scalar.
// The field prime and the coefficients a and b of a NIST curve, read from the library once.
struct CurveEquation {
  BnPtr p, a, b;
};

// Built for every curve with a group, indexed by curve kind.
const CurveEquation& curve_equation(const types::Curve& curve) {
  constexpr std::size_t kKinds = static_cast<std::size_t>(types::Curve::Kind::Unknown) + 1;
  static const std::array<CurveEquation, kKinds> table = [] {
    std::array<CurveEquation, kKinds> t;
    using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP_free>>;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const char* name = group_name(types::Curve(static_cast<types::Curve::Kind>(i)));
      if (name == nullptr) {
        continue;
      }
      const GroupPtr group(EC_GROUP_new_by_curve_name_ex(libctx(), nullptr, OBJ_sn2nid(name)));
      BnCtxPtr ctx(BN_CTX_new_ex(libctx()));
      t[i] = {BnPtr(BN_new()), BnPtr(BN_new()), BnPtr(BN_new())};
      PV_CHECK(group && ctx && t[i].p && t[i].a && t[i].b &&
                   EC_GROUP_get_curve(group.get(), t[i].p.get(), t[i].a.get(), t[i].b.get(), ctx.get()) == 1,
               "EC curve parameters unavailable");
    }
    return t;
  }();
  const CurveEquation& eq = table[static_cast<std::size_t>(curve.kind())];
  PV_CHECK(eq.p != nullptr, "no equation for a curve without a group");
  return eq;
}

Status check_on_curve(const types::Curve& curve, std::span<const std::uint8_t> x_be, std::span<const std::uint8_t> y_be) {
  const CurveEquation& eq = curve_equation(curve);
  const BIGNUM* p = eq.p.get();
  BnCtxPtr ctx(BN_CTX_new_ex(libctx()));
  BnPtr lhs(BN_new()), rhs(BN_new()), t(BN_new());
  BnPtr x(BN_bin2bn(x_be.data(), ilen(x_be.size()), nullptr));
  BnPtr y(BN_bin2bn(y_be.data(), ilen(y_be.size()), nullptr));
  PV_CHECK(ctx && lhs && rhs && t && x && y, "out of memory checking an EC point");
  bool on = BN_cmp(x.get(), p) < 0 && BN_cmp(y.get(), p) < 0;
  if (on) {
    // lhs = y², rhs = (x² + a)·x + b
    PV_CHECK(BN_mod_sqr(lhs.get(), y.get(), p, ctx.get()) == 1 && BN_mod_sqr(t.get(), x.get(), p, ctx.get()) == 1 &&
                 BN_mod_add(t.get(), t.get(), eq.a.get(), p, ctx.get()) == 1 &&
                 BN_mod_mul(t.get(), t.get(), x.get(), p, ctx.get()) == 1 &&
                 BN_mod_add(rhs.get(), t.get(), eq.b.get(), p, ctx.get()) == 1,
             "EC point check arithmetic failed");
    on = BN_cmp(lhs.get(), rhs.get()) == 0;
  }
  if (!on) {
    return std::unexpected(Error::malformed_mpi("Point is not on the curve"));
  }
  return ok();
}

}  // namespace

Result<std::size_t> field_size(const types::Curve& curve) {
  const std::optional<Group> g = group_of(curve);
  if (!g) {
    return std::unexpected(Error::unsupported_elliptic_curve(curve));
  }
  return g->field_size;
}

Status check_point(const types::Curve& curve, std::span<const std::uint8_t> point) {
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

Result<KeyPair> generate(const types::Curve& curve) {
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
  PV_CHECK(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, kp.point.data(), kp.point.size(),
                                           &len) == 1 &&
               len == kp.point.size() && kp.point[0] == 0x04,
           "EC key generation returned an unexpected point");
  BnPtr d = get_bn(key.get(), OSSL_PKEY_PARAM_PRIV_KEY);
  PV_CHECK(d != nullptr, "EC key generation returned no scalar");
  kp.scalar = bn_to_secret_padded(d.get(), fs);
  return kp;
}

Result<Signature> sign(const types::Curve& curve, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> digest) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  if (types::strip_leading_zeros(scalar).empty()) {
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
  PV_TRY_ASSIGN(auto rp, types::left_pad(r, fs));
  PV_TRY_ASSIGN(auto sp, types::left_pad(s, fs));
  return Signature{std::move(rp), std::move(sp)};
}

Status verify(const types::Curve& curve, std::span<const std::uint8_t> point, std::span<const std::uint8_t> digest,
              std::span<const std::uint8_t> r, std::span<const std::uint8_t> s) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  PV_TRY(check_point(curve, point));
  PV_TRY_ASSIGN(auto rp, types::left_pad(r, fs));
  PV_TRY_ASSIGN(auto sp, types::left_pad(s, fs));
  // "E", the curve, the point (whose length the curve fixes).
  std::vector<std::uint8_t> id{'E', static_cast<std::uint8_t>(curve.kind())};
  id.insert(id.end(), point.begin(), point.end());
  PV_TRY_ASSIGN(auto key, cached_public_key(std::move(id), [&] { return ec_key(curve, point, {}); }));
  PkeyCtxPtr ctx = op_ctx(key.get());
  const auto der = der_signature(rp, sp);
  const auto h = prehash(digest, fs);
  if (EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_verify(ctx.get(), der.data(), der.size(), h.data(), h.size()) != 1) {
    clear_openssl_errors();
    return std::unexpected(bad_signature());
  }
  return ok();
}

Result<types::SecretBytes> ecdh(const types::Curve& curve, std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> peer) {
  PV_TRY_ASSIGN(const std::size_t fs, field_size(curve));
  PV_TRY(check_point(curve, peer));
  if (types::strip_leading_zeros(scalar).empty()) {
    return std::unexpected(Error::invalid_argument("invalid ECDH secret key"));
  }
  PV_TRY_ASSIGN(auto mine, ec_key(curve, {}, scalar));
  PV_TRY_ASSIGN(auto theirs, ec_key(curve, peer, {}));
  PkeyCtxPtr ctx = op_ctx(mine.get());
  types::SecretBytes out(fs);
  std::size_t len = out.size();
  if (EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer_ex(ctx.get(), theirs.get(), 1) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != fs) {
    return std::unexpected(openssl_error("ECDH failed"));
  }
  return out;
}

}  // namespace pypelvane::crypto::backend::ec
