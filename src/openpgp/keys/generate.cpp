#include "openpgp/keys/generate.h"

#include <string>
#include <vector>

#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/dsa.h"
#include "openpgp/crypto/ec.h"
#include "openpgp/crypto/mpi.h"
#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/rsa.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::keys {

namespace {

using PubField = PublicMaterial::Field;
using SecField = SecretMaterial::Field;
using crypto::cfrg::Algorithm;

PubField pub_mpi(std::span<const std::uint8_t> v) {
  const auto m = crypto::strip_leading_zeros(v);
  return {FieldKind::Mpi, std::vector<std::uint8_t>(m.begin(), m.end())};
}
PubField pub_octets(std::vector<std::uint8_t> v) { return {FieldKind::Octets, std::move(v)}; }
PubField pub_oid(const Curve& c) { return {FieldKind::Oid, std::vector<std::uint8_t>(c.oid().begin(), c.oid().end())}; }
// ECDH KDF parameters as stored: the reserved octet 0x01, the hash, the key wrap cipher.
PubField pub_kdf(HashAlgorithm h, SymmetricAlgorithm s) { return {FieldKind::Kdf, {0x01, h.octet(), s.octet()}}; }

SecField sec_mpi(std::span<const std::uint8_t> v) { return {FieldKind::Mpi, SecretBytes(crypto::strip_leading_zeros(v))}; }
SecField sec_octets(SecretBytes v) { return {FieldKind::Octets, std::move(v)}; }

template <class... F>
std::vector<SecField> sec_fields(F&&... fields) {
  std::vector<SecField> v;
  v.reserve(sizeof...(fields));
  (v.push_back(std::forward<F>(fields)), ...);
  return v;
}

Key make_key(std::uint8_t version, Timestamp t, PublicKeyAlgorithm algo, std::vector<PubField> pub,
             std::vector<SecField> sec) {
  Key k;
  k.version = version;
  k.creation_time = t;
  k.pk_algo = algo;
  k.mpis = PublicMaterial(std::move(pub));
  k.secret = UnencryptedSecret(SecretMaterial(std::move(sec)));
  return k;
}

Error refused(std::string text) { return Error::invalid_operation(std::move(text)); }

bool is_nist(const Curve& c) {
  return c.kind() == Curve::Kind::NistP256 || c.kind() == Curve::Kind::NistP384 || c.kind() == Curve::Kind::NistP521;
}

// RFC 9580 §9.2: the KDF hash and key wrap cipher per curve.
std::pair<HashAlgorithm, SymmetricAlgorithm> ecdh_kdf(const Curve& c) {
  switch (c.kind()) {
    case Curve::Kind::NistP384: return {HashAlgorithm::SHA384, SymmetricAlgorithm::AES192};
    case Curve::Kind::NistP521: return {HashAlgorithm::SHA512, SymmetricAlgorithm::AES256};
    default: return {HashAlgorithm::SHA256, SymmetricAlgorithm::AES128};  // P-256, Curve25519
  }
}

Result<Curve> require_curve(const KeyParams& params) {
  if (!params.curve) {
    return std::unexpected(Error::invalid_argument("a curve is needed to generate " + params.algo.display() + " keys"));
  }
  return *params.curve;
}

Result<Key> generate_ecc(const KeyParams& params, std::uint8_t version, Timestamp t) {
  using K = PublicKeyAlgorithm::Kind;
  PV_TRY_ASSIGN(const Curve curve, require_curve(params));
  const auto wrong_curve = [&]() -> Result<Key> { return std::unexpected(Error::unsupported_elliptic_curve(curve)); };
  switch (params.algo.kind()) {
    case K::ECDSA: {
      if (!is_nist(curve)) {
        return wrong_curve();
      }
      PV_TRY_ASSIGN(auto kp, crypto::ec::generate(curve));
      return make_key(version, t, params.algo, {pub_oid(curve), pub_mpi(kp.point)}, sec_fields(sec_mpi(kp.scalar.span())));
    }
    case K::EdDSA: {
      if (curve.kind() != Curve::Kind::Ed25519) {
        return wrong_curve();
      }
      if (version == 6) {
        return std::unexpected(refused("Can't generate a v6 Ed25519 key"));
      }
      PV_TRY_ASSIGN(auto kp, crypto::cfrg::generate(Algorithm::Ed25519));
      return make_key(version, t, params.algo, {pub_oid(curve), pub_mpi(crypto::cfrg::encode_legacy_point(kp.pub))},
                      sec_fields(sec_mpi(kp.secret.span())));
    }
    case K::ECDH: {
      const auto [hash, cipher] = ecdh_kdf(curve);
      if (curve.kind() == Curve::Kind::Cv25519) {
        if (version == 6) {
          return std::unexpected(refused("Can't generate a v6 Cv25519 key"));
        }
        PV_TRY_ASSIGN(auto kp, crypto::cfrg::generate(Algorithm::X25519));
        // Stored clamped and big-endian (RFC 9580 §5.5.5.6); the public key is unchanged by
        // clamping, which X25519 applies anyway.
        SecretBytes stored = crypto::cfrg::cv25519_secret_from_native(kp.secret.span());
        return make_key(version, t, params.algo,
                        {pub_oid(curve), pub_mpi(crypto::cfrg::encode_legacy_point(kp.pub)), pub_kdf(hash, cipher)},
                        sec_fields(sec_mpi(stored.span())));
      }
      if (!is_nist(curve)) {
        return wrong_curve();
      }
      PV_TRY_ASSIGN(auto kp, crypto::ec::generate(curve));
      return make_key(version, t, params.algo, {pub_oid(curve), pub_mpi(kp.point), pub_kdf(hash, cipher)},
                      sec_fields(sec_mpi(kp.scalar.span())));
    }
    default: break;
  }
  return std::unexpected(Error::unsupported_public_key_algorithm(params.algo));
}

Result<Key> generate_cfrg(Algorithm a, std::uint8_t version, Timestamp t, PublicKeyAlgorithm algo) {
  PV_TRY_ASSIGN(auto kp, crypto::cfrg::generate(a));
  return make_key(version, t, algo, {pub_octets(std::move(kp.pub))}, sec_fields(sec_octets(std::move(kp.secret))));
}

// RFC 7748 §5 clamping of an X448 scalar.
void clamp_x448(std::span<std::uint8_t> k) {
  k[0] &= 252;
  k[55] |= 128;
}

Result<Key> generate_mlkem(PublicKeyAlgorithm algo, std::uint8_t version, Timestamp t) {
  const bool k768 = algo == PublicKeyAlgorithm::MLKEM768_X25519;
  if (!k768 && version == 4) {
    return std::unexpected(refused("Can't generate v4 MLKEM1024+X448 keys"));
  }
  PV_TRY_ASSIGN(auto ecc, crypto::cfrg::generate(k768 ? Algorithm::X25519 : Algorithm::X448));
  if (!k768) {
    clamp_x448(ecc.secret.span());
  }
  SecretBytes seed = crypto::random_secret(pqc::kMlKemSeedSize);
  PV_TRY_ASSIGN(auto kem, pqc::mlkem_keygen(k768 ? pqc::MlKemParams::MlKem768 : pqc::MlKemParams::MlKem1024, seed));
  return make_key(version, t, algo, {pub_octets(std::move(ecc.pub)), pub_octets(std::move(kem.encapsulation_key))},
                  sec_fields(sec_octets(std::move(ecc.secret)), sec_octets(std::move(seed))));
}

Result<Key> generate_mldsa(PublicKeyAlgorithm algo, std::uint8_t version, Timestamp t) {
  const bool d65 = algo == PublicKeyAlgorithm::MLDSA65_Ed25519;
  if (version == 4) {
    return std::unexpected(refused(d65 ? "Can't generate v4 MLDSA65+Ed25519 keys" : "Can't generate v4 MLDSA87+Ed448 keys"));
  }
  PV_TRY_ASSIGN(auto ecc, crypto::cfrg::generate(d65 ? Algorithm::Ed25519 : Algorithm::Ed448));
  SecretBytes seed = crypto::random_secret(pqc::kMlDsaSeedSize);
  PV_TRY_ASSIGN(auto dsa, pqc::mldsa_keygen(d65 ? pqc::MlDsaParams::MlDsa65 : pqc::MlDsaParams::MlDsa87, seed));
  return make_key(version, t, algo, {pub_octets(std::move(ecc.pub)), pub_octets(std::move(dsa.public_key))},
                  sec_fields(sec_octets(std::move(ecc.secret)), sec_octets(std::move(seed))));
}

Result<Key> generate_slhdsa(PublicKeyAlgorithm algo, std::uint8_t version, Timestamp t) {
  using K = PublicKeyAlgorithm::Kind;
  const auto params = algo.kind() == K::SLHDSA128s   ? pqc::SlhDsaParams::Shake128s
                      : algo.kind() == K::SLHDSA128f ? pqc::SlhDsaParams::Shake128f
                                                     : pqc::SlhDsaParams::Shake256s;
  if (version == 4) {
    return std::unexpected(refused("Can't generate v4 " + algo.display() + " keys"));
  }
  const std::size_t n = pqc::slhdsa_n(params);
  const SecretBytes sk_seed = crypto::random_secret(n);
  const SecretBytes sk_prf = crypto::random_secret(n);
  const std::vector<std::uint8_t> pk_seed = crypto::random_vector(n);
  PV_TRY_ASSIGN(auto kp, pqc::slhdsa_keygen(params, sk_seed, sk_prf, pk_seed));
  return make_key(version, t, algo, {pub_octets(std::move(kp.public_key))}, sec_fields(sec_octets(std::move(kp.secret_key))));
}

}  // namespace

Result<Key> generate_key(const KeyParams& params, std::uint8_t version, Timestamp creation_time) {
  using K = PublicKeyAlgorithm::Kind;
  if (version != 4 && version != 6) {
    return std::unexpected(Error::invalid_argument("cannot generate version " + fmt::dec(version) + " keys"));
  }
  const PublicKeyAlgorithm algo = params.algo;
  switch (algo.kind()) {
    case K::RSAEncryptSign:
    case K::RSAEncrypt:
    case K::RSASign: {
      PV_TRY_ASSIGN(auto kp, crypto::rsa::generate(params.bits));
      return make_key(version, creation_time, algo, {pub_mpi(kp.pub.n), pub_mpi(kp.pub.e)},
                      sec_fields(sec_mpi(kp.secret.d.span()), sec_mpi(kp.secret.p.span()), sec_mpi(kp.secret.q.span()),
                       sec_mpi(kp.secret.u.span())));
    }
    case K::DSA: {
      if (version == 6) {
        return std::unexpected(refused("Can't generate v6 DSA keys"));
      }
      PV_TRY_ASSIGN(auto kp, crypto::dsa::generate(params.bits));
      return make_key(version, creation_time, algo,
                      {pub_mpi(kp.pub.p), pub_mpi(kp.pub.q), pub_mpi(kp.pub.g), pub_mpi(kp.pub.y)},
                      sec_fields(sec_mpi(kp.x.span())));
    }
    case K::ElGamalEncrypt:
    case K::ElGamalEncryptSign:
      if (version == 6) {
        return std::unexpected(refused("Can't generate v6 Elgamal keys"));
      }
      break;
    case K::ECDSA:
    case K::EdDSA:
    case K::ECDH: return generate_ecc(params, version, creation_time);
    case K::X25519: return generate_cfrg(Algorithm::X25519, version, creation_time, algo);
    case K::X448: return generate_cfrg(Algorithm::X448, version, creation_time, algo);
    case K::Ed25519: return generate_cfrg(Algorithm::Ed25519, version, creation_time, algo);
    case K::Ed448: return generate_cfrg(Algorithm::Ed448, version, creation_time, algo);
    case K::MLKEM768_X25519:
    case K::MLKEM1024_X448: return generate_mlkem(algo, version, creation_time);
    case K::MLDSA65_Ed25519:
    case K::MLDSA87_Ed448: return generate_mldsa(algo, version, creation_time);
    case K::SLHDSA128s:
    case K::SLHDSA128f:
    case K::SLHDSA256s: return generate_slhdsa(algo, version, creation_time);
    case K::Private:
    case K::Unknown: break;
  }
  return std::unexpected(Error::unsupported_public_key_algorithm(algo));
}

}  // namespace pypelvane::keys
