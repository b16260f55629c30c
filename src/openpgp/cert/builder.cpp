/*
 * Builds a complete OpenPGP certificate with its secret keys, plus a separate revocation
 * certificate. The setters only record choices; the work, and the errors, come in generate(),
 * which consumes the builder. It makes the primary key, signs the direct-key signature, the user
 * IDs, the attributes and the subkey bindings with it, and encrypts the secrets only after the
 * last signature is made. Key packets are first put in the list as placeholders and filled in once
 * the keys are in their final form. One creation time is shared by all keys and signatures.
 */
#include "openpgp/cert/builder.h"

#include <memory>
#include <string_view>
#include <utility>

#include "openpgp/keys/protection.h"
#include "openpgp/keys/unlocked.h"
#include "openpgp/sig/signing.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::cert {

namespace {

constexpr std::string_view kUnspecified = "Unspecified";

bool is_pqc_suite(CipherSuite cs) { return cs == CipherSuite::MLDSA65_Ed25519 || cs == CipherSuite::MLDSA87_Ed448; }

// Certification, signing, authentication (0x23).
bool wants_signing(const types::KeyFlags& f) { return f.for_certification() || f.for_signing() || f.for_authentication(); }
bool wants_encryption(const types::KeyFlags& f) { return f.for_transport_encryption() || f.for_storage_encryption(); }

std::uint8_t key_version(types::Profile p) { return p == types::Profile::RFC9580 ? 6 : 4; }

// A template from the caller keeps its subpackets but not its issuers (they name another key) nor
// what signing makes afresh; it is hashed like every signature made here.
sig::SignatureBuilder from_caller_template(const packet::Signature& tmpl, types::SignatureType type) {
  sig::SignatureBuilder b = sig::SignatureBuilder::from_template(tmpl);
  b.type = type;
  b.hash_algo = types::HashAlgorithm::SHA512;
  // Both areas are cleared, since an issuer left in either one would point at the wrong key.
  for (packet::SubpacketArea* area : {&b.hashed_area, &b.unhashed_area}) {
    area->remove_all(static_cast<std::uint8_t>(packet::SubpacketTag::Issuer));
    area->remove_all(static_cast<std::uint8_t>(packet::SubpacketTag::IssuerFingerprint));
    area->remove_all(static_cast<std::uint8_t>(packet::SubpacketTag::EmbeddedSignature));
  }
  return b;
}

}  // namespace

Result<keys::KeyParams> suite_key_params(CipherSuite suite, const types::KeyFlags& flags, types::Profile profile) {
  using PK = types::PublicKeyAlgorithm;
  switch (suite) {
    // RSA returns before the flag checks below, because one RSA key can both sign and encrypt. The
    // other suites use separate algorithms for the two roles.
    case CipherSuite::RSA2k:
      return keys::KeyParams::rsa(2048);
    case CipherSuite::RSA3k:
      return keys::KeyParams::rsa(3072);
    case CipherSuite::RSA4k:
      return keys::KeyParams::rsa(4096);
    default:
      break;
  }
  const bool sign = wants_signing(flags);
  const bool encrypt = wants_encryption(flags);
  // Each remaining suite maps to one algorithm per key, so the flags must pick exactly one role.
  // kSign together with kEncryptTransport is refused, and so is an empty set.
  if (sign && encrypt) {
    return std::unexpected(Error::invalid_operation("Can't use key for encryption and signing"));
  }
  if (!sign && !encrypt) {
    return std::unexpected(Error::invalid_operation("No key flags set"));
  }
  const bool v6 = profile == types::Profile::RFC9580;
  // Applies to both roles: a post-quantum encryption subkey needs the v6 profile just as a signing
  // key does.
  if (is_pqc_suite(suite) && !v6) {
    return std::unexpected(Error::invalid_operation("can't use algorithms for v4 keys"));
  }
  const auto nist = [&](types::Curve::Kind k) {
    return keys::KeyParams::ecc(sign ? PK::ECDSA : PK::ECDH, types::Curve(k));
  };
  switch (suite) {
    case CipherSuite::Cv25519:
      // The same curve is expressed in two ways. With signing flags, v6 yields the Ed25519
      // algorithm, while v4 yields EdDSA with the curve as a parameter; with encryption flags it
      // is X25519 against ECDH.
      if (v6) {
        return keys::KeyParams::of(sign ? PK::Ed25519 : PK::X25519);
      }
      return sign ? keys::KeyParams::ecc(PK::EdDSA, types::Curve(types::Curve::Kind::Ed25519))
                  : keys::KeyParams::ecc(PK::ECDH, types::Curve(types::Curve::Kind::Cv25519));
    case CipherSuite::Cv448:
      // Not split by profile: v4 and v6 keys get the same algorithms here.
      return keys::KeyParams::of(sign ? PK::Ed448 : PK::X448);
    case CipherSuite::P256:
      return nist(types::Curve::Kind::NistP256);
    case CipherSuite::P384:
      return nist(types::Curve::Kind::NistP384);
    case CipherSuite::P521:
      return nist(types::Curve::Kind::NistP521);
    case CipherSuite::MLDSA65_Ed25519:
      return keys::KeyParams::of(sign ? PK::MLDSA65_Ed25519 : PK::MLKEM768_X25519);
    case CipherSuite::MLDSA87_Ed448:
      return keys::KeyParams::of(sign ? PK::MLDSA87_Ed448 : PK::MLKEM1024_X448);
    // Already handled by the first switch; listed so that this one names every suite.
    case CipherSuite::RSA2k:
    case CipherSuite::RSA3k:
    case CipherSuite::RSA4k:
      break;
  }
  invariant_failed("cipher suite out of range");
}

Result<packet::Key> generate_blueprint_key(const KeyBlueprint& blueprint, CipherSuite default_suite, types::Profile profile,
                                   types::Timestamp creation_time) {
  // An explicit algorithm wins and skips suite_key_params() with its flag checks, so the caller
  // must match it to the flags. Otherwise the blueprint's own suite is used, then the builder's
  // default. The key version follows the profile in either case.
  PV_TRY_ASSIGN(const keys::KeyParams params,
                blueprint.algorithm ? Result<keys::KeyParams>(*blueprint.algorithm)
                                    : suite_key_params(blueprint.suite.value_or(default_suite), blueprint.flags, profile));
  return keys::generate_key(params, key_version(profile), creation_time);
}

CertBuilder::CertBuilder() {
  primary_.flags.set(types::KeyFlags::kCertify);
  features_.set(types::Features::kSeipdV1).set(types::Features::kSeipdV2);
}

CertBuilder& CertBuilder::set_creation_time(types::Timestamp t) {
  creation_time_ = t;
  return *this;
}

CertBuilder& CertBuilder::set_profile(types::Profile p) {
  profile_ = p;
  return *this;
}

CertBuilder& CertBuilder::set_cipher_suite(CipherSuite cs) {
  suite_ = cs;
  return *this;
}

CertBuilder& CertBuilder::set_primary_key_flags(types::KeyFlags flags) {
  // Replaces the whole set, including the kCertify put there by the constructor, so the caller
  // must pass it again to keep it.
  primary_.flags = std::move(flags);
  return *this;
}

CertBuilder& CertBuilder::set_validity_period(std::optional<types::Duration> validity) {
  // Without a value the self-signatures carry no expiration. Subkeys that have no validity of
  // their own take this one.
  primary_.validity = validity;
  return *this;
}

CertBuilder& CertBuilder::set_primary_cipher_suite(CipherSuite cs) {
  primary_.suite = cs;
  return *this;
}

CertBuilder& CertBuilder::set_primary_algorithm(keys::KeyParams algorithm) {
  // Takes precedence over both set_primary_cipher_suite() and set_cipher_suite().
  primary_.algorithm = std::move(algorithm);
  return *this;
}

CertBuilder& CertBuilder::add_subkey(KeyBlueprint blueprint) {
  subkeys_.push_back(std::move(blueprint));
  return *this;
}

CertBuilder& CertBuilder::add_subkey(types::KeyFlags flags, std::optional<types::Duration> validity,
                                     std::optional<CipherSuite> suite) {
  // The algorithm is left empty, so it is derived from the suite and the flags when generate()
  // runs.
  return add_subkey(KeyBlueprint{std::move(flags), validity, suite, std::nullopt});
}

CertBuilder& CertBuilder::add_signing_subkey() { return add_subkey(types::KeyFlags().set(types::KeyFlags::kSign)); }

CertBuilder& CertBuilder::add_encryption_subkey() {
  return add_subkey(types::KeyFlags().set(types::KeyFlags::kEncryptTransport).set(types::KeyFlags::kEncryptStorage));
}

CertBuilder& CertBuilder::add_userid(packet::UserID uid, std::optional<packet::Signature> signature_template) {
  // Order matters: the first user ID added becomes the primary one unless a template claims that
  // role.
  userids_.emplace_back(std::move(uid), std::move(signature_template));
  return *this;
}

CertBuilder& CertBuilder::add_user_attribute(packet::UserAttribute ua, std::optional<packet::Signature> signature_template) {
  user_attributes_.emplace_back(std::move(ua), std::move(signature_template));
  return *this;
}

CertBuilder& CertBuilder::set_features(types::Features features) {
  features_ = std::move(features);
  return *this;
}

CertBuilder& CertBuilder::set_exportable(bool exportable) {
  exportable_ = exportable;
  return *this;
}

CertBuilder& CertBuilder::add_revocation_key(packet::sp::RevocationKey key) {
  // Ends up in the direct-key signature, the user ID and attribute certifications and the subkey
  // bindings, not in the back signatures or the revocation.
  revocation_keys_.push_back(std::move(key));
  return *this;
}

CertBuilder& CertBuilder::set_password(std::optional<std::span<const std::uint8_t>> password) {
  if (password) {
    password_ = crypto::SealedBytes::seal(*password);
  } else {
    // Passing nullopt drops an earlier password, and generate() then leaves the secret keys
    // unencrypted.
    password_.reset();
  }
  return *this;
}

Result<GeneratedCert> CertBuilder::generate() && {
  // The default lies 60 seconds in the past, so a reader whose clock is slightly behind does not
  // see a key from the future.
  const types::Timestamp created = creation_time_.value_or(types::Timestamp(types::Timestamp::now().secs() - 60));

  // A key expiration time of zero means "never expires"; a key that expires as it is made is not
  // what anyone asks for.
  const auto check_validity = [](const KeyBlueprint& bp) -> Status {
    if (bp.validity && bp.validity->secs() == 0) {
      return std::unexpected(Error::invalid_argument("Key validity period must not be zero"));
    }
    return ok();
  };
  // Checked before any key is generated, so a bad period on the last subkey fails without that
  // work.
  PV_TRY(check_validity(primary_));
  for (const KeyBlueprint& bp : subkeys_) {
    PV_TRY(check_validity(bp));
  }

  PV_TRY_ASSIGN(packet::Key primary, generate_blueprint_key(primary_, suite_, profile_, created));
  // The primary key makes most signatures here: as a key pair it is imported into the library once.
  PV_TRY_ASSIGN(keys::UnlockedKey primary_signer, keys::into_unlocked(primary, keys::KeyRole::Primary));
  // Refers into primary_signer, which must therefore outlive each use below.
  const packet::Key& primary_public = primary_signer.public_key();

  // The subpackets every self-signature carries (RFC 9580 §5.2.3), replacing a template's.
  const auto complete = [&](sig::SignatureBuilder& b, const types::KeyFlags& flags, std::optional<types::Duration> validity) {
    b.set_creation_time(created);
    packet::SubpacketArea& h = b.hashed_area;
    h.replace(packet::Subpacket(packet::sp::Features{features_}, false));
    h.replace(packet::Subpacket(packet::sp::KeyFlags{flags}, false));
    if (validity) {
      h.replace(packet::Subpacket(packet::sp::KeyExpirationTime{*validity}, false));
    } else {
      // Without this, a template's expiration would survive although the builder has none set.
      h.remove_all(static_cast<std::uint8_t>(packet::SubpacketTag::KeyExpirationTime));
    }
    h.replace(packet::Subpacket(packet::sp::PreferredHashAlgorithms{{types::HashAlgorithm::SHA512, types::HashAlgorithm::SHA256}}, false));
    h.replace(
        packet::Subpacket(packet::sp::PreferredSymmetricAlgorithms{{types::SymmetricAlgorithm::AES256, types::SymmetricAlgorithm::AES128}}, false));
    // Only the non-exportable case is written; when exportable_ is true, whatever a template says
    // about it stays.
    if (!exportable_) {
      h.replace(packet::Subpacket(packet::sp::ExportableCertification{false}, true));
    }
    if (!revocation_keys_.empty()) {
      // Several revocation keys may stand side by side, so the template's are removed once and
      // each of ours is added. Calling replace() in the loop would not keep them all. With an
      // empty list the template's own keys stay.
      h.remove_all(static_cast<std::uint8_t>(packet::SubpacketTag::RevocationKey));
      for (const packet::sp::RevocationKey& rk : revocation_keys_) {
        h.add(packet::Subpacket(rk, false));
      }
    }
  };
  const auto self_sig = [&](types::SignatureType type, const std::optional<packet::Signature>& tmpl, const types::KeyFlags& flags,
                            std::optional<types::Duration> validity) {
    // complete() runs after the template is copied, so the builder's flags, features and
    // preferences override the template's.
    sig::SignatureBuilder b = tmpl ? from_caller_template(*tmpl, type) : sig::SignatureBuilder(type);
    complete(b, flags, validity);
    return b;
  };

  std::vector<packet::Packet> packets;
  packets.emplace_back(types::Tag::SecretKey, packet::Key{});  // the primary key goes in last, once protected

  // Covers the primary key itself, so its flags and expiration are stated even when there is no
  // user ID.
  PV_TRY_ASSIGN(packet::Signature direct,
                sig::sign_direct_key(self_sig(types::SignatureType::DirectKey, std::nullopt, primary_.flags, primary_.validity),
                                     primary_signer, primary_public));
  packets.emplace_back(types::Tag::Signature, std::move(direct));

  // The first user ID is primary unless a template says which one is.
  const auto claims_primary = [](const std::optional<packet::Signature>& tmpl) {
    if (!tmpl) {
      return false;
    }
    // Only the hashed area counts, as the signature does not protect the other. A subpacket with
    // the value false is not a claim.
    const auto* p = tmpl->hashed_area.get<packet::sp::PrimaryUserID>();
    return p != nullptr && p->value;
  };
  // All templates are scanned before any signing, because a later one may claim the role. If only
  // the second user ID's template does, the first must not be marked.
  bool primary_claimed = false;
  for (const auto& [uid, tmpl] : userids_) {
    primary_claimed = primary_claimed || claims_primary(tmpl);
  }
  for (const auto& [ua, tmpl] : user_attributes_) {
    primary_claimed = primary_claimed || claims_primary(tmpl);
  }

  for (std::size_t i = 0; i < userids_.size(); ++i) {
    const auto& [uid, tmpl] = userids_[i];
    sig::SignatureBuilder b = self_sig(types::SignatureType::PositiveCertification, tmpl, primary_.flags, primary_.validity);
    if (i == 0 && !primary_claimed) {
      // replace() rather than add(), since the first template may hold an explicit false.
      b.hashed_area.replace(packet::Subpacket(packet::sp::PrimaryUserID{true}, false));
    }
    PV_TRY_ASSIGN(packet::Signature binding, sig::sign_userid_binding(std::move(b), primary_signer, primary_public, uid));
    // A component is followed directly by its signature, the order in which a certificate's
    // packets are read.
    packets.emplace_back(types::Tag::UserID, uid);
    packets.emplace_back(types::Tag::Signature, std::move(binding));
  }
  for (const auto& [ua, tmpl] : user_attributes_) {
    sig::SignatureBuilder b = self_sig(types::SignatureType::PositiveCertification, tmpl, primary_.flags, primary_.validity);
    PV_TRY_ASSIGN(packet::Signature binding,
                  sig::sign_user_attribute_binding(std::move(b), primary_signer, primary_public, ua));
    packets.emplace_back(types::Tag::UserAttribute, ua);
    packets.emplace_back(types::Tag::Signature, std::move(binding));
  }

  // Entry i is the position in packets of the placeholder for subkeys[i]. Indexes are kept rather
  // than references, which would dangle when the vector grows.
  std::vector<std::size_t> subkey_slots;
  std::vector<packet::Key> subkeys;
  for (const KeyBlueprint& bp : subkeys_) {
    PV_TRY_ASSIGN(packet::Key subkey, generate_blueprint_key(bp, suite_, profile_, created));
    // A subkey without its own validity inherits the primary's: with a primary of one year, it
    // also gets one year.
    const std::optional<types::Duration> validity = bp.validity ? bp.validity : primary_.validity;
    sig::SignatureBuilder b = self_sig(types::SignatureType::SubkeyBinding, std::nullopt, bp.flags, validity);
    // Created for encryption subkeys too, because the binding below takes the public key from it.
    PV_TRY_ASSIGN(sig::SecretKeySigner subkey_signer, sig::SecretKeySigner::create(subkey));
    // Without this back signature, someone could bind another person's signing key to their own
    // certificate as a subkey.
    if (wants_signing(bp.flags)) {
      // The subkey's consent to the binding (RFC 9580 §5.2.1, 0x19), embedded in the hashed area.
      sig::SignatureBuilder back(types::SignatureType::PrimaryKeyBinding);
      back.set_creation_time(created);
      PV_TRY_ASSIGN(packet::Signature backsig, sig::sign_primary_key_binding(std::move(back), subkey_signer, primary_public,
                                                                      subkey_signer.public_key()));
      // Must be in place before sign_subkey_binding(), because that signature covers the hashed
      // area.
      b.hashed_area.add(packet::Subpacket(packet::sp::EmbeddedSignature{std::make_shared<const packet::Signature>(std::move(backsig))}, false));
    }
    PV_TRY_ASSIGN(packet::Signature binding,
                  sig::sign_subkey_binding(std::move(b), primary_signer, primary_public, subkey_signer.public_key()));
    // Taken before the placeholder is appended, so it is that packet's index. With one user ID and
    // no attributes, the first two subkeys get slots 4 and 6.
    subkey_slots.push_back(packets.size());
    packets.emplace_back(types::Tag::SecretSubkey, packet::Key{});
    packets.emplace_back(types::Tag::Signature, std::move(binding));
    subkeys.push_back(std::move(subkey));
  }

  // A key revocation certificate, kept by the caller until it is needed.
  sig::SignatureBuilder rev(types::SignatureType::KeyRevocation);
  rev.set_creation_time(created);
  rev.hashed_area.add(packet::Subpacket(
      packet::sp::ReasonForRevocation{types::ReasonForRevocation::Unspecified, packet::Bytes(kUnspecified.begin(), kUnspecified.end())},
      false));
  // The direct-key routine serves here because a key revocation is likewise computed over the
  // primary key alone.
  PV_TRY_ASSIGN(packet::Signature revocation, sig::sign_direct_key(std::move(rev), primary_signer, primary_public));

  // Has to stay after the last signature, since signing needs the plain secrets. The password is
  // unsealed only within this block.
  if (password_) {
    const types::SecretBytes pw = password_->unseal();
    PV_TRY_ASSIGN(primary, keys::encrypt_secret(primary, keys::KeyRole::Primary, pw.span()));
    for (packet::Key& k : subkeys) {
      PV_TRY_ASSIGN(k, keys::encrypt_secret(k, keys::KeyRole::Subkey, pw.span()));
    }
  }
  // Fills the placeholder at index 0; the loop does the same for the subkeys. A slot left out
  // would keep an empty key.
  packets.front() = packet::Packet(types::Tag::SecretKey, std::move(primary));
  for (std::size_t i = 0; i < subkeys.size(); ++i) {
    packets[subkey_slots[i]] = packet::Packet(types::Tag::SecretSubkey, std::move(subkeys[i]));
  }

  PV_TRY_ASSIGN(Cert cert, Cert::from_packets(std::move(packets)));
  // These two check the builder's own output: a signature placed after the wrong component above
  // would surface here.
  PV_CHECK(cert.bad_signatures().empty(), "a generated certificate has a signature that fits nowhere");
  PV_CHECK(cert.unknowns().empty(), "a generated certificate has an unknown component");
  return GeneratedCert{std::move(cert), std::move(revocation)};
}

}  // namespace pypelvane::cert
