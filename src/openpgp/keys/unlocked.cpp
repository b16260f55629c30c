/*
 * Signs and decrypts with one key whose secret stays sealed between operations. into_unlocked
 * serializes and seals the secret, then strips it from the key packet, so the stored packets hold
 * public material. RSA and EdDSA signing, and RSA decryption, import the secret on first use and
 * reuse that import. Other algorithms unseal it for the call: signing through the shared scratch
 * packet, decryption through a local copy. Because signing and RSA decryption change that shared
 * state, calls on one key must not overlap.
 */
#include "openpgp/keys/unlocked.h"

#include <vector>

#include "openpgp/crypto/backend/rsa.h"
#include "openpgp/crypto/cfrg.h"
#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/crypto/sealed.h"
#include "openpgp/keys/secret_values.h"
#include "openpgp/keys/session.h"
#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/material.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::keys {

namespace {

using F = crypto::PkFamily;

std::vector<std::uint8_t> copy(std::span<const std::uint8_t> v) { return {v.begin(), v.end()}; }

// MPIs carry no leading zeros, so a fixed-width value loses them here: octets 00 1F become 1F. The
// field owns its copy, so `v` need only live for the call.
packet::SignatureMaterial::Field mpi(std::span<const std::uint8_t> v) {
  return {crypto::FieldKind::Mpi, copy(types::strip_leading_zeros(v))};
}

}  // namespace

struct UnlockedKey::Impl {
  packet::Key public_key;  // without secret
  KeyRole role;
  crypto::SealedBytes sealed;  // the serialized secret values
  // A key packet with the public part, whose secret is filled in for one operation at a time.
  packet::Key scratch;
  // The library's import of an RSA, Ed25519 or Ed448 key, made on first use and kept (see the
  // header).
  std::optional<crypto::backend::rsa::PreparedKey> rsa;
  // Set only after the derived public key has matched the stored one; sign_eddsa dereferences it
  // unchecked.
  std::optional<crypto::cfrg::PreparedSigner> eddsa;

  // The secret values, unsealed. They were serialized by us from parsed values, so they parse.
  packet::SecretMaterial unseal() const {
    // The reader merely views these octets, so `plain` has to outlive the parse.
    const types::SecretBytes plain = sealed.unseal();
    packet::ByteReader r(plain.span());
    auto values = packet::parse_secret_material(public_key.pk_algo, r);
    PV_CHECK(values.has_value() && r.remaining() == 0, "Decrypted secret key is malformed");
    return std::move(*values);
  }

  // Leaves `rsa` set on success. If a check or the import fails it stays empty, so the next call
  // unseals and tries again.
  Status prepare_rsa() {
    const packet::PublicMaterial& pub = public_key.mpis;
    if (!rsa) {
      const packet::SecretMaterial sec = unseal();
      // The counts are checked before any field is indexed: RSA has n and e in its public part,
      // and d, p, q and u in its secret part.
      if (pub.size() != 2 || sec.size() != 4) {
        return std::unexpected(
            Error::invalid_argument("key material does not fit its algorithm " + public_key.pk_algo.display()));
      }
      const crypto::backend::rsa::PublicKey rsa_pub{copy(pub.field(0)), copy(pub.field(1))};
      PV_TRY_ASSIGN(auto prepared, crypto::backend::rsa::PreparedKey::import(
                                       rsa_pub, {sec.field(0), sec.field(1), sec.field(2), sec.field(3)}));
      rsa.emplace(std::move(prepared));
    }
    return ok();
  }

  Result<packet::SignatureMaterial> sign_rsa(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) {
    PV_TRY(prepare_rsa());
    PV_TRY_ASSIGN(const auto s, rsa->sign(hash, digest));
    return packet::SignatureMaterial({mpi(s)});
  }

  // Ed25519, Ed448 and the legacy EdDSA on Ed25519 (RFC 9580 §5.2.3.3 to §5.2.3.5). False when the
  // key is not one of them in a shape we can import: sig::sign_material then says what is wrong.
  Result<bool> prepare_eddsa() {
    // Once imported, later signatures skip both the unsealing and the comparison with the public
    // key.
    if (eddsa) {
      return true;
    }
    const packet::PublicMaterial& pub = public_key.mpis;
    const packet::SecretMaterial sec = unseal();
    const crypto::PkDescriptor& d = crypto::describe(public_key.pk_algo);
    const bool legacy = d.family == F::EdDsaLegacy;
    // The public field count is tested first, so material_curve sees legacy material only when it
    // has the expected number of fields.
    if (pub.size() != d.public_material.size() || sec.size() != 1 ||
        (legacy && !crypto::describe(packet::material_curve(pub)).eddsa)) {
      return false;
    }
    // A legacy key takes its algorithm from the curve in its public material. An Ed25519 secret
    // that begins with one zero octet arrives as 31 octets and is padded back to 32; for the newer
    // forms the target is the field's own size, so nothing is added.
    const auto algo = legacy ? *crypto::describe(packet::material_curve(pub)).cfrg : *d.cfrg;
    // The legacy form keeps the secret as an MPI, without its leading zeros.
    PV_TRY_ASSIGN(const types::SecretBytes secret,
                  types::left_pad_secret(sec.field(0), legacy ? crypto::cfrg::secret_size(algo) : sec.field(0).size()));
    PV_TRY_ASSIGN(auto prepared, crypto::cfrg::PreparedSigner::import(algo, secret.span()));
    // A secret that does not belong to the public key would make signatures nobody can verify.
    std::vector<std::uint8_t> stored;
    // In the legacy form field 0 names the curve and field 1 holds the encoded point, which must
    // be decoded before it can be compared with the raw public key.
    if (legacy) {
      PV_TRY_ASSIGN(stored, crypto::cfrg::decode_legacy_point(pub.field(1)));
    } else {
      stored = copy(pub.field(0));
    }
    if (prepared.public_key() != stored) {
      return std::unexpected(Error::invalid_argument("secret key does not match its public key"));
    }
    eddsa.emplace(std::move(prepared));
    return true;
  }

  // Requires a prepare_eddsa that returned true. The signer returns R and S joined: for legacy
  // Ed25519, 64 octets are split into two 32-octet halves and stored as MPIs, so a half may get
  // shorter. The newer algorithms keep the string whole, zeros included.
  Result<packet::SignatureMaterial> sign_eddsa(std::span<const std::uint8_t> digest) const {
    PV_TRY_ASSIGN(auto sig, eddsa->sign(digest));
    if (crypto::describe(public_key.pk_algo).family == F::EdDsaLegacy) {
      const std::span<const std::uint8_t> rs(sig);
      const std::size_t half = rs.size() / 2;
      return packet::SignatureMaterial({mpi(rs.first(half)), mpi(rs.subspan(half))});
    }
    return packet::SignatureMaterial({packet::SignatureMaterial::Field{crypto::FieldKind::Octets, std::move(sig)}});
  }
};

// These members are defined here because unique_ptr can destroy Impl only where its type is
// complete. A moved-from key has a null impl_, so it may be destroyed or assigned to, but not
// used.
UnlockedKey::UnlockedKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UnlockedKey::UnlockedKey(UnlockedKey&&) noexcept = default;
UnlockedKey& UnlockedKey::operator=(UnlockedKey&&) noexcept = default;
UnlockedKey::~UnlockedKey() = default;

const packet::Key& UnlockedKey::public_key() const { return impl_->public_key; }
KeyRole UnlockedKey::role() const { return impl_->role; }
std::vector<types::HashAlgorithm> UnlockedKey::accepted_hashes() const { return sig::KeySigner::accepted_hashes(); }

Result<packet::SignatureMaterial> UnlockedKey::sign(types::HashAlgorithm hash, std::span<const std::uint8_t> digest) {
  const F family = crypto::describe(impl_->public_key.pk_algo).family;
  if (family == F::Rsa) {
    return impl_->sign_rsa(hash, digest);
  }
  // When prepare_eddsa returns false, control falls through to sign_material, which reports the
  // problem. Its errors, such as a mismatched public key, return at once.
  if (family == F::EdDsaLegacy || family == F::Ed) {
    PV_TRY_ASSIGN(const bool prepared, impl_->prepare_eddsa());
    if (prepared) {
      return impl_->sign_eddsa(digest);
    }
  }
  packet::Key& k = impl_->scratch;
  k.secret = packet::UnencryptedSecret(impl_->unseal());
  // The result is held instead of being passed on by PV_TRY, so the reset below also runs when
  // signing fails.
  auto result = sig::sign_material(k, hash, digest);
  k.secret.reset();  // wipes the values
  return result;
}

Result<types::SecretBytes> UnlockedKey::decrypt(const packet::EskMaterial& esk, std::optional<std::size_t> plaintext_len) {
  const types::PublicKeyAlgorithm a = impl_->public_key.pk_algo;
  const crypto::PkDescriptor& d = crypto::describe(a);
  // RSA uses the cached import and ignores plaintext_len. An RSA algorithm not marked as
  // encrypting goes to decrypt_esk like the other families.
  if (d.family == F::Rsa && d.encrypts) {
    if (esk.size() != 1) {
      return std::unexpected(Error::malformed_packet("encrypted session key does not fit " + a.display()));
    }
    PV_TRY(impl_->prepare_rsa());
    return impl_->rsa->decrypt(esk.field(0));
  }
  const packet::SecretMaterial secret = impl_->unseal();
  return decrypt_esk(impl_->public_key, secret, esk, plaintext_len);
}

packet::Key UnlockedKey::to_key() const {
  packet::Key k = impl_->public_key;
  k.secret = packet::UnencryptedSecret(impl_->unseal());
  return k;
}

Result<UnlockedKey> into_unlocked(packet::Key key, KeyRole role) {
  if (!key.secret) {
    return std::unexpected(Error::invalid_argument("no secret key"));
  }
  // Stubs and password-protected secrets both give null here; is_secret_stub merely picks the
  // message.
  const auto* plain = std::get_if<packet::UnencryptedSecret>(&*key.secret);
  if (plain == nullptr) {
    return std::unexpected(Error::invalid_argument(
        is_secret_stub(key) ? "secret key is a GnuPG stub (S2K 101): its secret is not available here"
                            : "secret key material is encrypted"));
  }
  auto impl = std::make_unique<UnlockedKey::Impl>();
  // The order matters: `plain` points into key.secret, so its values are sealed before the reset,
  // and the reset comes before the packet is copied to scratch and moved to public_key, so neither
  // keeps the secret.
  PV_TRY_ASSIGN(const types::SecretBytes values, serialize_secret_values(plain->values));
  impl->sealed = crypto::SealedBytes::seal(values.span());
  key.secret.reset();
  impl->scratch = key;
  impl->public_key = std::move(key);
  impl->role = role;
  return UnlockedKey(std::move(impl));
}

}  // namespace pypelvane::keys
