// The valid view of a certificate (skeleton: every entry point defined, no selection yet).
#include "openpgp/cert/valid.h"

#include <utility>

#include "openpgp/types/invariant.h"

namespace pypelvane::cert {

bool signature_alive(const Signature&, Timestamp) { return false; }

bool is_hard_revocation(const Signature&) { return true; }

template <class C, ComponentKind K>
Result<const Signature*> binding_signature(const ComponentBundle<C, K>&, const Key&, const Policy&, HashResistance,
                                           Timestamp t) {
  return std::unexpected(Error::no_binding_signature(t.to_system_time()));
}

template <class C, ComponentKind K>
RevocationState revocation_state(const ComponentBundle<C, K>&, const Key&, const Policy&, HashResistance, Timestamp,
                                 const Signature*, bool) {
  return {};
}

template <class C, ComponentKind K>
HashResistance self_signature_resistance(const ComponentBundle<C, K>&) {
  return HashResistance::SecondPreImage;
}

#define PV_INSTANTIATE(C, K)                                                                                 \
  template Result<const Signature*> binding_signature(const ComponentBundle<C, K>&, const Key&, const Policy&, \
                                                      HashResistance, Timestamp);                            \
  template RevocationState revocation_state(const ComponentBundle<C, K>&, const Key&, const Policy&,         \
                                            HashResistance, Timestamp, const Signature*, bool);              \
  template HashResistance self_signature_resistance(const ComponentBundle<C, K>&);
PV_INSTANTIATE(Key, ComponentKind::Primary)
PV_INSTANTIATE(UserID, ComponentKind::UserID)
PV_INSTANTIATE(UserAttribute, ComponentKind::UserAttribute)
PV_INSTANTIATE(Key, ComponentKind::Subkey)
PV_INSTANTIATE(UnknownPacket, ComponentKind::Unknown)
#undef PV_INSTANTIATE

const Key& KeyAmalgamation::key() const {
  return index_ == 0 ? cert_->primary_key() : cert_->subkeys()[index_ - 1].component;
}

const SubkeyBundle* KeyAmalgamation::subkey_bundle() const {
  return index_ == 0 ? nullptr : &cert_->subkeys()[index_ - 1];
}

Result<const Signature*> KeyAmalgamation::binding_signature(const Policy&, Timestamp t) const {
  return std::unexpected(Error::no_binding_signature(t.to_system_time()));
}

Result<ValidKeyAmalgamation> KeyAmalgamation::with_policy(const Policy&, Timestamp t) const {
  return std::unexpected(Error::no_binding_signature(t.to_system_time()));
}

Result<PrimaryKeyAmalgamation> PrimaryKeyAmalgamation::from(const KeyAmalgamation& ka) {
  if (!ka.is_primary()) {
    return std::unexpected(
        Error::invalid_argument("can't convert a SubordinateKeyAmalgamation to a PrimaryKeyAmalgamation"));
  }
  return PrimaryKeyAmalgamation(ka.cert());
}

ValidKeyAmalgamation::ValidKeyAmalgamation(KeyAmalgamation ka, const Policy& policy, Timestamp t,
                                           const Signature* binding, const Signature* primary_binding,
                                           const Signature* direct)
    : ka_(ka), policy_(&policy), t_(t), binding_(binding), primary_binding_(primary_binding), direct_(direct) {}

std::optional<KeyFlags> ValidKeyAmalgamation::key_flags() const { return std::nullopt; }
bool ValidKeyAmalgamation::has_any_key_flag(const KeyFlags&) const { return false; }
bool ValidKeyAmalgamation::for_certification() const { return false; }
bool ValidKeyAmalgamation::for_signing() const { return false; }
bool ValidKeyAmalgamation::for_transport_encryption() const { return false; }
bool ValidKeyAmalgamation::for_storage_encryption() const { return false; }
bool ValidKeyAmalgamation::for_authentication() const { return false; }
std::optional<SystemTime> ValidKeyAmalgamation::key_expiration_time() const { return std::nullopt; }
Status ValidKeyAmalgamation::alive() const { return {}; }
RevocationState ValidKeyAmalgamation::revocation_status() const { return {}; }

ValidCertView::ValidCertView(const Cert& cert, const Policy& policy, Timestamp t, ValidKeyAmalgamation primary)
    : cert_(&cert), policy_(&policy), t_(t), primary_(std::move(primary)) {}

Result<ValidCertView> ValidCertView::make(const Cert& cert, const Policy& policy, Timestamp t) {
  PV_TRY_ASSIGN(auto primary, PrimaryKeyAmalgamation(cert).with_policy(policy, t));
  return ValidCertView(cert, policy, t, std::move(primary));
}

Result<ValidUserID> ValidCertView::primary_userid() const {
  return std::unexpected(Error::no_binding_signature(t_.to_system_time()));
}
std::vector<ValidUserID> ValidCertView::user_ids() const { return {}; }
ValidKeyAmalgamation ValidCertView::primary_key() const { return primary_; }
Status ValidCertView::alive() const { return {}; }
std::optional<SystemTime> ValidCertView::expiration_time() const { return std::nullopt; }
RevocationState ValidCertView::revocation_status() const { return {}; }
ValidKeyIter ValidCertView::keys() const { return ValidKeyIter(*this); }

ValidKeyIter& ValidKeyIter::key_handles(std::vector<Fingerprint> fingerprints, std::vector<KeyID> keyids) {
  handles_.emplace(std::move(fingerprints), std::move(keyids));
  return *this;
}
ValidKeyIter& ValidKeyIter::supported() {
  supported_ = true;
  return *this;
}
ValidKeyIter& ValidKeyIter::key_flags(const KeyFlags& flags) {
  flags_ = flags;
  return *this;
}
ValidKeyIter& ValidKeyIter::for_certification() { return *this; }
ValidKeyIter& ValidKeyIter::for_signing() { return *this; }
ValidKeyIter& ValidKeyIter::for_transport_encryption() { return *this; }
ValidKeyIter& ValidKeyIter::for_storage_encryption() { return *this; }
ValidKeyIter& ValidKeyIter::for_authentication() { return *this; }
ValidKeyIter& ValidKeyIter::alive() {
  alive_ = true;
  return *this;
}
ValidKeyIter& ValidKeyIter::revoked(bool want_revoked) {
  revoked_ = want_revoked;
  return *this;
}
ValidKeyIter& ValidKeyIter::secret() {
  secret_ = true;
  return *this;
}
ValidKeyIter& ValidKeyIter::unencrypted_secret() {
  unencrypted_secret_ = true;
  return *this;
}
std::vector<ValidKeyAmalgamation> ValidKeyIter::collect() const { return {}; }

}  // namespace pypelvane::cert
