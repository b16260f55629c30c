/*
 * Makes a new key packet by choosing a generator from the algorithm's descriptor and turning its
 * output into public and secret fields. Algorithms that take a curve go to one path, which checks
 * the curve against the algorithm and version; the others are checked against the descriptor's
 * refusal texts and then switched on family. All paths end in one assembly function that stores
 * the secret unencrypted. Values are stored either as MPIs, without leading zeros, or as
 * fixed-length octet strings, and each path must choose the form its algorithm uses in the packet.
 */
#include "openpgp/keys/generate.h"

#include <string>
#include <string_view>
#include <vector>

#include "openpgp/crypto/backend/dsa.h"
#include "openpgp/crypto/backend/ec.h"
#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/pqc/mldsa.h"
#include "openpgp/crypto/pqc/mlkem.h"
#include "openpgp/crypto/pqc/slhdsa.h"
#include "openpgp/crypto/random.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::keys {

namespace {

using PubField = packet::PublicMaterial::Field;
using SecField = packet::SecretMaterial::Field;
using crypto::cfrg::Algorithm;

// MPIs carry no leading zero octets, so 00 1F 20 is stored as 1F 20. The field owns a copy, and
// the caller's buffer may go away afterwards.
PubField pub_mpi(std::span<const std::uint8_t> v) {
  const auto m = types::strip_leading_zeros(v);
  return {crypto::FieldKind::Mpi, std::vector<std::uint8_t>(m.begin(), m.end())};
}
// Kept at full length: leading zeros belong to a fixed-size native value and must not be stripped
// as in pub_mpi.
PubField pub_octets(std::vector<std::uint8_t> v) { return {crypto::FieldKind::Octets, std::move(v)}; }
PubField pub_oid(const types::Curve& c) { return {crypto::FieldKind::Oid, std::vector<std::uint8_t>(c.oid().begin(), c.oid().end())}; }
// ECDH KDF parameters as stored: the reserved octet 0x01, the hash, the key wrap cipher.
PubField pub_kdf(types::HashAlgorithm h, types::SymmetricAlgorithm s) { return {crypto::FieldKind::Kdf, {0x01, h.octet(), s.octet()}}; }

// Stripping makes the stored length vary: a 32-octet scalar that starts with one zero octet is
// stored as 31 octets, so a reader has to pad it again.
SecField sec_mpi(std::span<const std::uint8_t> v) { return {crypto::FieldKind::Mpi, types::SecretBytes(types::strip_leading_zeros(v))}; }
SecField sec_octets(types::SecretBytes v) { return {crypto::FieldKind::Octets, std::move(v)}; }

// Builds the vector by moving the fields in. A braced initializer list would have to copy each
// element, leaving extra copies of the secrets, and the reserve avoids moving them again as the
// vector grows.
template <class... F>
std::vector<SecField> sec_fields(F&&... fields) {
  std::vector<SecField> v;
  v.reserve(sizeof...(fields));
  (v.push_back(std::forward<F>(fields)), ...);
  return v;
}

// Takes the fields in the order given and checks nothing, so each caller must list them in the
// order the algorithm's packet format has.
packet::Key make_key(std::uint8_t version, types::Timestamp t, types::PublicKeyAlgorithm algo, std::vector<PubField> pub,
             std::vector<SecField> sec) {
  packet::Key k;
  k.version = version;
  k.creation_time = t;
  k.pk_algo = algo;
  k.mpis = packet::PublicMaterial(std::move(pub));
  k.secret = packet::UnencryptedSecret(packet::SecretMaterial(std::move(sec)));
  return k;
}

Error refused(std::string_view text) { return Error::invalid_operation(std::string(text)); }

Result<types::Curve> require_curve(const KeyParams& params) {
  if (!params.curve) {
    return std::unexpected(Error::invalid_argument("a curve is needed to generate " + params.algo.display() + " keys"));
  }
  return *params.curve;
}

// ECDSA, EdDSA and ECDH: the curve must run the algorithm here, and its encodings must exist in
// the key version.
Result<packet::Key> generate_ecc(const crypto::PkDescriptor& d, const KeyParams& params, std::uint8_t version, types::Timestamp t) {
  using F = crypto::PkFamily;
  PV_TRY_ASSIGN(const types::Curve curve, require_curve(params));
  const crypto::CurveDescriptor& c = crypto::describe(curve);
  // Picks the capability flag that matches the family; a family that is neither ECDSA nor legacy
  // EdDSA is treated as ECDH. This stops, for instance, an ECDSA request on a curve that can only
  // do key agreement.
  const bool runs = d.family == F::Ecdsa ? c.ecdsa : d.family == F::EdDsaLegacy ? c.eddsa : c.ecdh;
  if (!runs) {
    return std::unexpected(Error::unsupported_elliptic_curve(curve));
  }
  // The text serves as both flag and message: empty means that version 6 keys may use the curve.
  // Version 4 has no such refusal here.
  if (version == 6 && !c.no_v6_keys.empty()) {
    return std::unexpected(refused(c.no_v6_keys));
  }
  const PubField kdf = pub_kdf(c.kdf_hash, c.kdf_cipher);
  // Curves with a native cfrg implementation leave through this branch; the rest go to the generic
  // backend below.
  if (c.cfrg) {
    PV_TRY_ASSIGN(auto kp, crypto::cfrg::generate(*c.cfrg));
    const PubField point = pub_mpi(crypto::cfrg::encode_legacy_point(kp.pub));
    // Legacy EdDSA has no KDF field, and its secret goes in as generated, without the conversion
    // that the ECDH secret needs.
    if (d.family == F::EdDsaLegacy) {
      return make_key(version, t, d.algo, {pub_oid(curve), point}, sec_fields(sec_mpi(kp.secret.span())));
    }
    // Stored clamped and big-endian (RFC 9580 §5.5.5.6); the public key is unchanged by clamping,
    // which X25519 applies anyway.
    types::SecretBytes stored = crypto::cfrg::cv25519_secret_from_native(kp.secret.span());
    return make_key(version, t, d.algo, {pub_oid(curve), point, kdf}, sec_fields(sec_mpi(stored.span())));
  }
  PV_TRY_ASSIGN(auto kp, crypto::backend::ec::generate(curve));
  std::vector<PubField> pub{pub_oid(curve), pub_mpi(kp.point)};
  // ECDSA stores just the curve and the point; ECDH adds the KDF parameters as a third field.
  if (d.family == F::Ecdh) {
    pub.push_back(kdf);
  }
  return make_key(version, t, d.algo, std::move(pub), sec_fields(sec_mpi(kp.scalar.span())));
}

// RFC 7748 §5 clamping of an X448 scalar.
void clamp_x448(std::span<std::uint8_t> k) {
  // The scalar is little-endian and must have 56 octets. 252 is binary 11111100, which clears the
  // two lowest bits and makes the scalar a multiple of 4; the next line sets the highest bit, in
  // the last octet.
  k[0] &= 252;
  k[55] |= 128;
}

Result<packet::Key> generate_mlkem(const crypto::PkDescriptor& d, std::uint8_t version, types::Timestamp t) {
  PV_TRY_ASSIGN(auto ecc, crypto::cfrg::generate(*d.cfrg));
  // Clamping after generation leaves the public key valid, because X448 applies the same clamping
  // whenever it uses the scalar.
  if (*d.cfrg == Algorithm::X448) {
    clamp_x448(ecc.secret.span());
  }
  // The packet keeps this seed rather than an expanded decapsulation key. Key generation therefore
  // has to read it before it is moved into the secret fields.
  types::SecretBytes seed = crypto::random_secret(crypto::pqc::kMlKemSeedSize);
  PV_TRY_ASSIGN(auto kem, crypto::pqc::mlkem_keygen(*d.mlkem, seed));
  return make_key(version, t, d.algo, {pub_octets(std::move(ecc.pub)), pub_octets(std::move(kem.encapsulation_key))},
                  sec_fields(sec_octets(std::move(ecc.secret)), sec_octets(std::move(seed))));
}

// Built like the ML-KEM composite, with the elliptic curve part first and the seed as the second
// secret, but the curve secret is stored exactly as generated.
Result<packet::Key> generate_mldsa(const crypto::PkDescriptor& d, std::uint8_t version, types::Timestamp t) {
  PV_TRY_ASSIGN(auto ecc, crypto::cfrg::generate(*d.cfrg));
  types::SecretBytes seed = crypto::random_secret(crypto::pqc::kMlDsaSeedSize);
  PV_TRY_ASSIGN(auto dsa, crypto::pqc::mldsa_keygen(*d.mldsa, seed));
  return make_key(version, t, d.algo, {pub_octets(std::move(ecc.pub)), pub_octets(std::move(dsa.public_key))},
                  sec_fields(sec_octets(std::move(ecc.secret)), sec_octets(std::move(seed))));
}

Result<packet::Key> generate_slhdsa(const crypto::PkDescriptor& d, std::uint8_t version, types::Timestamp t) {
  // The parameter set's n is the length of each of the three random inputs. The third becomes part
  // of the public key, so it needs no SecretBytes.
  const std::size_t n = crypto::pqc::slhdsa_n(*d.slhdsa);
  const types::SecretBytes sk_seed = crypto::random_secret(n);
  const types::SecretBytes sk_prf = crypto::random_secret(n);
  const std::vector<std::uint8_t> pk_seed = crypto::random_vector(n);
  PV_TRY_ASSIGN(auto kp, crypto::pqc::slhdsa_keygen(*d.slhdsa, sk_seed, sk_prf, pk_seed));
  return make_key(version, t, d.algo, {pub_octets(std::move(kp.public_key))},
                  sec_fields(sec_octets(std::move(kp.secret_key))));
}

}  // namespace

Result<packet::Key> generate_key(const KeyParams& params, std::uint8_t version, types::Timestamp creation_time) {
  using F = crypto::PkFamily;
  if (version != 4 && version != 6) {
    return std::unexpected(Error::invalid_argument("cannot generate version " + fmt::dec(version) + " keys"));
  }
  const crypto::PkDescriptor& d = crypto::describe(params.algo);
  if (d.takes_curve()) {
    return generate_ecc(d, params, version, creation_time);
  }
  // Reached only by algorithms without a curve; curve refusals were decided in generate_ecc. As
  // there, an empty text means allowed.
  const std::string_view refusal = version == 4 ? d.no_v4_keys : d.no_v6_keys;
  if (!refusal.empty()) {
    return std::unexpected(refused(refusal));
  }
  switch (d.family) {
    case F::Rsa: {
      PV_TRY_ASSIGN(auto kp, crypto::backend::rsa::generate(params.bits));
      // Public fields are n, e; secret fields are d, p, q, u, all as MPIs.
      return make_key(version, creation_time, d.algo, {pub_mpi(kp.pub.n), pub_mpi(kp.pub.e)},
                      sec_fields(sec_mpi(kp.secret.d.span()), sec_mpi(kp.secret.p.span()), sec_mpi(kp.secret.q.span()),
                                 sec_mpi(kp.secret.u.span())));
    }
    case F::Dsa: {
      PV_TRY_ASSIGN(auto kp, crypto::backend::dsa::generate(params.bits));
      return make_key(version, creation_time, d.algo,
                      {pub_mpi(kp.pub.p), pub_mpi(kp.pub.q), pub_mpi(kp.pub.g), pub_mpi(kp.pub.y)},
                      sec_fields(sec_mpi(kp.x.span())));
    }
    // The native formats store both halves as raw octets of fixed length, with no curve OID, no
    // MPI and no byte reversal, unlike the same curves in generate_ecc.
    case F::X:
    case F::Ed: {
      PV_TRY_ASSIGN(auto kp, crypto::cfrg::generate(*d.cfrg));
      return make_key(version, creation_time, d.algo, {pub_octets(std::move(kp.pub))},
                      sec_fields(sec_octets(std::move(kp.secret))));
    }
    case F::MlKemComposite: return generate_mlkem(d, version, creation_time);
    case F::MlDsaComposite: return generate_mldsa(d, version, creation_time);
    case F::SlhDsa: return generate_slhdsa(d, version, creation_time);
    // Families without a generator here leave the switch and get the unsupported-algorithm error.
    default: break;
  }
  return std::unexpected(Error::unsupported_public_key_algorithm(params.algo));
}

}  // namespace pypelvane::keys
