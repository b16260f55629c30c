// New self-signatures for an existing certificate (RFC 9580 §5.2.1, §5.2.3.13, §5.2.3.23 and
// §5.2.3.27 for what they carry).
//
// Renewed signatures start from the signature they replace, so everything the certificate said
// (key flags, preferences, features, notations) survives the change; SignatureBuilder dates them
// one second after their template, backdated by up to a minute, which keeps them newer than what
// they replace and lets several updates follow one another within a second.
#include "openpgp/cert/update.h"

#include <chrono>
#include <cstdint>
#include <limits>

#include "openpgp/cert/valid.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::cert {

namespace {

using sig::SignatureBuilder;

// Subpackets that speak about the component a signature binds or about a certification by a
// third party, not about the key: a signature derived from another component's binding drops them.
constexpr packet::SubpacketTag kComponentSubpackets[] = {
    packet::SubpacketTag::ExportableCertification, packet::SubpacketTag::Revocable,       packet::SubpacketTag::TrustSignature,
    packet::SubpacketTag::RegularExpression,       packet::SubpacketTag::PrimaryUserID,   packet::SubpacketTag::SignersUserID,
    packet::SubpacketTag::ReasonForRevocation,     packet::SubpacketTag::SignatureTarget, packet::SubpacketTag::EmbeddedSignature,
};

void strip_component_subpackets(packet::SubpacketArea& hashed) {
  for (const packet::SubpacketTag tag : kComponentSubpackets) {
    hashed.remove_all(static_cast<std::uint8_t>(tag));
  }
}

void set_primary_flag(packet::SubpacketArea& hashed, bool primary) {
  hashed.replace(packet::Subpacket(packet::sp::PrimaryUserID{primary}, false));
}

void set_key_validity(packet::SubpacketArea& hashed, std::optional<types::Duration> period) {
  hashed.remove_all(static_cast<std::uint8_t>(packet::SubpacketTag::KeyExpirationTime));
  if (period) {
    hashed.add(packet::Subpacket(packet::sp::KeyExpirationTime{*period}, false));
  }
}

// A builder renewing `sig` at `now`.
SignatureBuilder renewal(const packet::Signature& sig, types::Timestamp now) {
  SignatureBuilder b = SignatureBuilder::from_template(sig);
  b.set_reference_time(now);
  return b;
}

// The key validity period that makes the key expire at `expiration`. It must be after the
// creation time: a period of 0 would be read as "never expires".
Result<std::optional<types::Duration>> validity_period(const packet::Key& key, std::optional<SystemTime> expiration) {
  if (!expiration) {
    return std::nullopt;
  }
  const SystemTime created = key.creation_time.to_system_time();
  if (*expiration < created) {
    return std::unexpected(Error::invalid_argument("Expiration time " + fmt::time_text(*expiration) +
                                                   " predates creation time " + fmt::time_text(created)));
  }
  // Whole seconds, fractions dropped (the expiration is stored to the second).
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*expiration - created);
  if (secs.count() == 0) {
    return std::unexpected(Error::invalid_argument("Expiration time " + fmt::time_text(*expiration) +
                                                   " equals creation time " + fmt::time_text(created)));
  }
  PV_TRY_ASSIGN(const types::Duration period, types::Duration::from_std(secs));
  return period;
}

Result<Cert> with_packets(const Cert& cert, std::vector<packet::Packet> packets) {
  Cert out = cert;
  PV_TRY(out.insert_packets(std::move(packets)));
  return out;
}

// A certificate its owner revoked stays revoked: a newer self-signature would supersede a soft key
// revocation ("key superseded", "key retired") and bring the certificate back.
Status refuse_revoked(const ValidCertView& vc) {
  if (vc.revocation_status().revoked()) {
    return std::unexpected(Error::invalid_operation("Certificate is revoked"));
  }
  return ok();
}

// The builder of a new user ID's binding: the certificate's current binding (primary user ID's,
// else the direct key signature) made into a positive certification for another user ID; a
// fresh one when the certificate has no valid view.
SignatureBuilder new_userid_builder(const ValidCertView* vc, const packet::UserID& uid) {
  if (vc == nullptr) {
    return SignatureBuilder(types::SignatureType::PositiveCertification);
  }
  const packet::Signature* tmpl = nullptr;
  bool primary = false;
  if (const auto p = vc->primary_userid()) {
    tmpl = p->binding;
    // Adding the primary user ID again must not take its primary flag away.
    if (p->bundle->component == uid) {
      const auto* flag = tmpl->hashed_area.get<packet::sp::PrimaryUserID>();
      primary = flag != nullptr && flag->value;
    }
  } else {
    tmpl = vc->primary_key().direct_key_signature();
  }
  if (tmpl == nullptr) {
    return SignatureBuilder(types::SignatureType::PositiveCertification);
  }
  SignatureBuilder b = SignatureBuilder::from_template(*tmpl);
  b.type = types::SignatureType::PositiveCertification;
  strip_component_subpackets(b.hashed_area);
  set_primary_flag(b.hashed_area, primary);
  return b;
}

}  // namespace

Result<Cert> add_user_id(const Cert& cert, std::string_view value, sig::KeySigner& signer,
                         const policy::Policy& policy, types::Timestamp now) {
  packet::UserID uid{packet::Bytes(value.begin(), value.end())};
  const auto vc = ValidCertView::make(cert, policy, now);
  if (vc) {
    PV_TRY(refuse_revoked(*vc));
  }
  SignatureBuilder b = new_userid_builder(vc ? &*vc : nullptr, uid);
  b.set_reference_time(now);
  PV_TRY_ASSIGN(packet::Signature binding, sig::sign_userid_binding(std::move(b), signer, cert.primary_key(), uid));
  std::vector<packet::Packet> packets;
  packets.emplace_back(types::Tag::UserID, std::move(uid));
  packets.emplace_back(types::Tag::Signature, std::move(binding));
  return with_packets(cert, std::move(packets));
}

Result<Cert> set_expiration(const Cert& cert, std::optional<SystemTime> expiration, sig::KeySigner& signer,
                            const policy::Policy& policy, types::Timestamp now) {
  const packet::Key& primary = cert.primary_key();
  PV_TRY_ASSIGN(const std::optional<types::Duration> period, validity_period(primary, expiration));
  PV_TRY_ASSIGN(const ValidCertView vc, ValidCertView::make(cert, policy, now));
  PV_TRY(refuse_revoked(vc));
  const ValidKeyAmalgamation pka = vc.primary_key();

  std::vector<packet::Packet> packets;

  // The direct key signature: the current one renewed, else one derived from the primary user
  // ID's binding.
  SignatureBuilder direct = [&] {
    if (const packet::Signature* d = pka.direct_key_signature()) {
      return renewal(*d, now);
    }
    SignatureBuilder b = renewal(pka.binding_signature(), now);
    b.type = types::SignatureType::DirectKey;
    strip_component_subpackets(b.hashed_area);
    return b;
  }();
  set_key_validity(direct.hashed_area, period);
  PV_TRY_ASSIGN(packet::Signature direct_sig, sig::sign_direct_key(std::move(direct), signer, primary));
  packets.emplace_back(types::Tag::Signature, std::move(direct_sig));

  // Every bound user ID that is not revoked; a revoked one stays as it is, since a newer binding
  // would supersede a soft revocation and bring the user ID back. The primary flags are made
  // explicit: the renewed bindings need not share a creation time, so the newest-binding rule
  // alone could pick another primary user ID.
  const auto current_primary = vc.primary_userid();
  const UserIDBundle* primary_bundle = current_primary ? current_primary->bundle : nullptr;
  for (const ValidUserID& u : vc.user_ids()) {
    if (u.revocation.revoked()) {
      continue;
    }
    SignatureBuilder b = renewal(*u.binding, now);
    set_key_validity(b.hashed_area, period);
    set_primary_flag(b.hashed_area, u.bundle == primary_bundle);
    PV_TRY_ASSIGN(packet::Signature binding, sig::sign_userid_binding(std::move(b), signer, primary, u.bundle->component));
    packets.emplace_back(types::Tag::UserID, u.bundle->component);
    packets.emplace_back(types::Tag::Signature, std::move(binding));
  }
  return with_packets(cert, std::move(packets));
}

Result<Cert> set_notations(const Cert& cert, const std::vector<std::pair<std::string, packet::Bytes>>& notations,
                           sig::KeySigner& signer, const policy::Policy& policy, types::Timestamp now) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint16_t>::max();
  for (const auto& [name, value] : notations) {
    if (name.size() > kMax) {
      return std::unexpected(Error::invalid_argument("Notation name longer than 65535 octets"));
    }
    if (value.size() > kMax) {
      return std::unexpected(Error::invalid_argument("Notation value longer than 65535 octets"));
    }
  }
  PV_TRY_ASSIGN(const ValidCertView vc, ValidCertView::make(cert, policy, now));
  PV_TRY(refuse_revoked(vc));
  const auto uids = vc.user_ids();
  const ValidUserID* target = nullptr;
  for (const ValidUserID& u : uids) {
    if (!u.revocation.revoked()) {
      target = &u;
      break;
    }
  }
  if (target == nullptr) {
    Error e = Error::no_binding_signature(now.to_system_time());
    if (!uids.empty()) {
      e.context("Every user ID with a binding signature is revoked");
    }
    return std::unexpected(std::move(e));
  }

  SignatureBuilder b = renewal(*target->binding, now);
  for (std::size_t i = 0; i < notations.size(); ++i) {
    const auto& [name, value] = notations[i];
    if (i == 0) {
      // The first name replaces what the binding has under it; later ones only add.
      std::vector<packet::Subpacket> kept;
      for (const packet::Subpacket& p : b.hashed_area.packets()) {
        const auto* n = std::get_if<packet::sp::NotationData>(&p.value());
        if (n == nullptr || n->name != name) {
          kept.push_back(p);
        }
      }
      b.hashed_area = packet::SubpacketArea(std::move(kept));
    }
    b.hashed_area.add(packet::Subpacket(packet::sp::NotationData{{0x80, 0, 0, 0}, name, value}, false));
  }
  PV_TRY_ASSIGN(packet::Signature binding,
                sig::sign_userid_binding(std::move(b), signer, cert.primary_key(), target->bundle->component));
  std::vector<packet::Packet> packets;
  packets.emplace_back(types::Tag::UserID, target->bundle->component);
  packets.emplace_back(types::Tag::Signature, std::move(binding));
  return with_packets(cert, std::move(packets));
}

Result<packet::Signature> revoke_certificate(const Cert& cert, sig::KeySigner& signer, types::Timestamp now) {
  SignatureBuilder b(types::SignatureType::KeyRevocation);
  b.hashed_area.add(packet::Subpacket(packet::sp::ReasonForRevocation{types::ReasonForRevocation::Unspecified, {}}, false));
  b.set_reference_time(now);
  return sig::sign_direct_key(std::move(b), signer, cert.primary_key());
}

Result<packet::Signature> revoke_user_id(const Cert& cert, const packet::UserID& uid, sig::KeySigner& signer, types::Timestamp now) {
  SignatureBuilder b(types::SignatureType::CertificationRevocation);
  b.set_reference_time(now);
  return sig::sign_userid_binding(std::move(b), signer, cert.primary_key(), uid);
}

}  // namespace pypelvane::cert
