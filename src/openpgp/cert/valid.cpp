// The valid view of a certificate: binding signatures, the primary user ID, revocation, liveness,
// key flags and the iteration over valid keys at a reference time.
//
// Everything here reads the certificate; the only state it changes is the lazy verification
// state of the signatures it consults, which the certificate synchronizes. Public-key checks are
// the expensive part, so every selection does the cheap tests (creation time, expiration,
// policy) first and verifies only the candidates it actually reaches, in order.
#include "openpgp/cert/valid.h"

#include <algorithm>
#include <utility>

#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/packet/key.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::cert {

namespace {

constexpr std::string_view kNoValidPrimary = "A ValidKeyAmalgamation must have a ValidPrimaryKeyAmalgamation";
constexpr std::string_view kDuplicateComponents = "non-canonicalized Cert (duplicate components)";
constexpr std::string_view kNoSuchSubkey = "KeyAmalgamation refers to a subkey the certificate does not have";

// A signature's creation time in seconds; a missing one counts as the epoch.
std::uint64_t created_or_epoch(const packet::Signature& sig) {
  const auto ct = sig.creation_time();
  return ct ? ct->secs() : 0;
}

// Creation + period as an instant; the sum may pass 2106 (RFC 9580 §3.5 times are 32 bits each).
SystemTime instant(types::Timestamp created, types::Duration period) {
  return created.to_system_time() + period.to_std();
}

// Whether `t` falls at or after the end of a validity period that starts at `created`.
bool period_over(types::Timestamp created, types::Duration period, types::Timestamp t) {
  return std::uint64_t{created.secs()} + period.secs() <= t.secs();
}

// The first position of a newest-first list whose signature was not made after `t` (signatures
// without a creation time sort last and count as not after `t`; they are never alive).
std::size_t first_at_or_before(const std::vector<packet::Signature>& sigs, types::Timestamp t) {
  const auto after_t = [t](const packet::Signature& s) {
    const auto ct = s.creation_time();
    return ct && *ct > t;
  };
  if (sigs.empty() || !after_t(sigs.front())) {
    return 0;
  }
  // Sorted newest first, so the signatures made after `t` form a prefix; the partition point is
  // the first of any run created exactly at `t`.
  return static_cast<std::size_t>(std::partition_point(sigs.begin(), sigs.end(), after_t) - sigs.begin());
}

// A signing-capable subkey's binding needs a back signature (RFC 9580 §5.2.1, 0x19) that is
// itself alive at `t`, acceptable to the policy and valid. Hashed-area embedded signatures are
// tried before unhashed ones. On failure, the policy's error if that was the first rejection.
bool back_signature_ok(const packet::Signature& binding, const packet::Key& primary, const packet::Key& subkey, const Policy& policy,
                       types::HashResistance resistance, types::Timestamp t, std::optional<Error>& policy_error) {
  bool first_rejection_seen = false;
  for (const packet::SubpacketArea* area : {&binding.hashed_area, &binding.unhashed_area}) {
    for (const auto& p : area->packets()) {
      const auto* emb = std::get_if<packet::sp::EmbeddedSignature>(&p.value());
      if (emb == nullptr || emb->sig == nullptr) {
        continue;
      }
      if (!signature_alive(*emb->sig, t)) {
        first_rejection_seen = true;
        continue;
      }
      if (auto st = policy.signature(*emb->sig, resistance); !st) {
        if (!first_rejection_seen) {
          policy_error = std::move(st).error();
        }
        first_rejection_seen = true;
        continue;
      }
      packet::Signature back = *emb->sig;
      if (sig::verify_primary_key_binding(back, primary, subkey)) {
        return true;
      }
      // One that does not verify is passed over silently, like a bad binding.
    }
  }
  return false;
}

// Whether a revocation counts at `t`: a hard one (when those are final) always, else one that is
// not older than the current self-signature and is alive at `t`.
bool revocation_applies(const packet::Signature& rev, types::Timestamp t, const packet::Signature* selfsig, bool hard_final) {
  if (hard_final && is_hard_revocation(rev)) {
    return true;
  }
  if (selfsig != nullptr && created_or_epoch(rev) < created_or_epoch(*selfsig)) {
    return false;
  }
  return signature_alive(rev, t);
}

bool primary_flag(const packet::Signature& sig) {
  const auto* p = sig.hashed_area.get<packet::sp::PrimaryUserID>();
  return p != nullptr && p->value;
}

bool flags_intersect(const types::KeyFlags& a, const types::KeyFlags& b) {
  const auto x = a.octets();
  const auto y = b.octets();
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if ((x[i] & y[i]) != 0) {
      return true;
    }
  }
  return false;
}

// A user ID that has a binding signature at the view's time: a primary user ID candidate.
struct Candidate {
  const UserIDBundle* bundle;
  const packet::Signature* binding;
  bool primary;
  types::Timestamp created;
};

// The newer of two optional signatures by creation time.
const packet::Signature* newer(const packet::Signature* a, const packet::Signature* b) {
  if (a == nullptr) {
    return b;
  }
  if (b == nullptr) {
    return a;
  }
  return created_or_epoch(*b) > created_or_epoch(*a) ? b : a;
}

}  // namespace

bool signature_alive(const packet::Signature& sig, types::Timestamp t) {
  const auto ct = sig.creation_time();
  if (!ct || *ct > t) {
    return false;
  }
  const auto period = sig.signature_validity_period();
  return !period || period->secs() == 0 || !period_over(*ct, *period, t);
}

bool is_hard_revocation(const packet::Signature& rev) {
  // Only the hashed area counts: anyone can edit the unhashed one.
  const auto* reason = rev.hashed_area.get<packet::sp::ReasonForRevocation>();
  if (reason == nullptr) {
    return true;
  }
  switch (reason->code.kind()) {
    case types::ReasonForRevocation::Kind::KeySuperseded:
    case types::ReasonForRevocation::Kind::KeyRetired:
    case types::ReasonForRevocation::Kind::UIDRetired:
      return false;
    default:
      return true;
  }
}

template <class C, ComponentKind K>
Result<const packet::Signature*> binding_signature(const ComponentBundle<C, K>& bundle, const packet::Key& primary,
                                           const Policy& policy, types::HashResistance resistance, types::Timestamp t) {
  const auto& sigs = bundle.self_sigs.signatures();
  const auto verify = bundle.verifier(primary);
  // The first rejection decides the error: the policy's own, or NoBindingSignature.
  bool rejected = false;
  std::optional<Error> policy_error;

  for (std::size_t i = first_at_or_before(sigs, t); i < sigs.size(); ++i) {
    const packet::Signature& s = sigs[i];
    if (!signature_alive(s, t)) {
      rejected = true;
      continue;
    }
    if (auto st = policy.signature(s, resistance); !st) {
      if (!rejected) {
        policy_error = std::move(st).error();
      }
      rejected = true;
      continue;
    }
    // Signatures that do not verify are passed over silently: anyone can append one, and it must
    // not decide which error the caller sees.
    if (!bundle.self_sigs.check(i, verify)) {
      continue;
    }
    if constexpr (K == ComponentKind::Subkey) {
      const auto flags = s.key_flags();
      if (s.type == types::SignatureType::SubkeyBinding && flags && flags->for_signing()) {
        std::optional<Error> back_policy_error;
        if (!back_signature_ok(s, primary, bundle.component, policy, resistance, t, back_policy_error)) {
          if (!rejected && back_policy_error) {
            policy_error = std::move(back_policy_error);
          }
          rejected = true;
          continue;
        }
      }
    }
    return &s;
  }
  if (policy_error) {
    return std::unexpected(std::move(*policy_error));
  }
  return std::unexpected(Error::no_binding_signature(t.to_system_time()));
}

template <class C, ComponentKind K>
RevocationState revocation_state(const ComponentBundle<C, K>& bundle, const packet::Key& primary, const Policy& policy,
                                 types::HashResistance resistance, types::Timestamp t, const packet::Signature* selfsig,
                                 bool hard_revocations_are_final) {
  RevocationState out;
  const auto& revs = bundle.self_revs.signatures();
  if (!revs.empty()) {
    const auto verify = bundle.verifier(primary);
    for (std::size_t i = 0; i < revs.size(); ++i) {
      const packet::Signature& r = revs[i];
      // Cheap tests before the public-key check.
      if (!policy.signature(r, resistance) || !revocation_applies(r, t, selfsig, hard_revocations_are_final) ||
          !bundle.self_revs.check(i, verify)) {
        continue;
      }
      out.revocations.push_back(&r);
    }
  }
  if (!out.revocations.empty()) {
    out.status = RevocationStatus::Revoked;
    return out;
  }
  // Revocations by other keys cannot be checked here (the revoker's key is not at hand); they
  // are only reported.
  for (const packet::Signature& r : bundle.other_revs) {
    if (policy.signature(r, types::HashResistance::Collision) &&
        revocation_applies(r, t, selfsig, hard_revocations_are_final)) {
      out.revocations.push_back(&r);
    }
  }
  if (!out.revocations.empty()) {
    out.status = RevocationStatus::MaybeRevoked;
  }
  return out;
}

template <class C, ComponentKind K>
types::HashResistance self_signature_resistance(const ComponentBundle<C, K>& bundle) {
  if constexpr (K == ComponentKind::UserID) {
    return bundle.hash_resistance();
  } else if constexpr (K == ComponentKind::UserAttribute || K == ComponentKind::Unknown) {
    // The signed value is an opaque blob a third party may have shaped.
    (void)bundle;
    return types::HashResistance::Collision;
  } else {
    (void)bundle;
    return types::HashResistance::SecondPreImage;
  }
}

#define PV_INSTANTIATE(C, K)                                                                                 \
  template Result<const packet::Signature*> binding_signature(const ComponentBundle<C, K>&, const packet::Key&, \
                                                              const Policy&, types::HashResistance,            \
                                                              types::Timestamp);                               \
  template RevocationState revocation_state(const ComponentBundle<C, K>&, const packet::Key&, const Policy&,    \
                                            types::HashResistance, types::Timestamp, const packet::Signature*, \
                                            bool);                                                             \
  template types::HashResistance self_signature_resistance(const ComponentBundle<C, K>&);
PV_INSTANTIATE(packet::Key, ComponentKind::Primary)
PV_INSTANTIATE(packet::UserID, ComponentKind::UserID)
PV_INSTANTIATE(packet::UserAttribute, ComponentKind::UserAttribute)
PV_INSTANTIATE(packet::Key, ComponentKind::Subkey)
PV_INSTANTIATE(packet::UnknownPacket, ComponentKind::Unknown)
#undef PV_INSTANTIATE

namespace {

// The user IDs with a binding signature at `t`; `last_error` keeps the last failure.
std::vector<Candidate> userid_candidates(const Cert& cert, const Policy& policy, types::Timestamp t,
                                         std::optional<Error>* last_error) {
  std::vector<Candidate> out;
  out.reserve(cert.user_ids().size());
  for (const auto& u : cert.user_ids()) {
    auto b = binding_signature(u, cert.primary_key(), policy, u.hash_resistance(), t);
    if (!b) {
      if (last_error != nullptr) {
        *last_error = std::move(b).error();
      }
      continue;
    }
    const auto ct = (*b)->creation_time();
    if (!ct) {
      if (last_error != nullptr) {
        *last_error = Error::malformed_packet("Signature has no creation time");
      }
      continue;
    }
    out.push_back(Candidate{&u, *b, primary_flag(**b), *ct});
  }
  return out;
}

RevocationState userid_revocation(const Cert& cert, const Policy& policy, types::Timestamp t, const Candidate& c) {
  return revocation_state(*c.bundle, cert.primary_key(), policy, c.bundle->hash_resistance(), t, c.binding,
                          /*hard_revocations_are_final=*/true);
}

// The primary user ID (RFC 9580 §5.2.3.27 leaves the choice among several to the reader): not
// revoked, then flagged primary, then the newest binding, then the smallest value. Each user ID's
// binding is computed once; revocation states only for the candidates reached in that order.
Result<ValidUserID> select_primary_userid(const Cert& cert, const Policy& policy, types::Timestamp t) {
  std::optional<Error> last_error;
  auto cands = userid_candidates(cert, policy, t, &last_error);
  if (cands.empty()) {
    if (last_error) {
      return std::unexpected(std::move(*last_error));
    }
    return std::unexpected(Error::no_binding_signature(t.to_system_time()));
  }
  // Order by the last three criteria; "not revoked" comes first and is applied while walking.
  const auto rank = [](const Candidate& a, const Candidate& b) {
    if (a.primary != b.primary) {
      return a.primary;
    }
    if (a.created != b.created) {
      return a.created > b.created;
    }
    return a.bundle->component.value < b.bundle->component.value;
  };
  std::sort(cands.begin(), cands.end(), rank);

  for (std::size_t i = 0; i < cands.size(); ++i) {
    auto rev = userid_revocation(cert, policy, t, cands[i]);
    // A tie on the three criteria needs equal values: two copies of one user ID, which a
    // canonical certificate never has. If their revocation states tie too, nothing decides.
    if (i + 1 < cands.size() && !rank(cands[i], cands[i + 1]) && !rank(cands[i + 1], cands[i])) {
      const auto other = userid_revocation(cert, policy, t, cands[i + 1]);
      PV_CHECK(other.revoked() != rev.revoked(), kDuplicateComponents);
    }
    if (!rev.revoked()) {
      return ValidUserID{cands[i].bundle, cands[i].binding, std::move(rev)};
    }
  }
  // Every candidate is revoked: the best of them by the other criteria.
  auto rev = userid_revocation(cert, policy, t, cands.front());
  return ValidUserID{cands.front().bundle, cands.front().binding, std::move(rev)};
}

// The primary key's binding: the primary user ID's, else the direct key signature's. The user
// ID's error is reported only when there is simply no direct key signature.
Result<const packet::Signature*> primary_binding(const Cert& cert, const Policy& policy, types::Timestamp t,
                                         const Result<const packet::Signature*>& direct) {
  auto uid = select_primary_userid(cert, policy, t);
  if (uid) {
    return uid->binding;
  }
  if (direct) {
    return *direct;
  }
  if (direct.error().is(ErrorKind::NoBindingSignature)) {
    return std::unexpected(std::move(uid).error());
  }
  return std::unexpected(direct.error());
}

Result<const packet::Signature*> direct_binding(const Cert& cert, const Policy& policy, types::Timestamp t) {
  return binding_signature(cert.primary(), cert.primary_key(), policy, types::HashResistance::SecondPreImage, t);
}

}  // namespace

const packet::Key& KeyAmalgamation::key() const {
  if (index_ == 0) {
    return cert_->primary_key();
  }
  return subkey_bundle()->component;
}

const SubkeyBundle* KeyAmalgamation::subkey_bundle() const {
  if (index_ == 0) {
    return nullptr;
  }
  PV_CHECK(index_ <= cert_->subkeys().size(), kNoSuchSubkey);
  return &cert_->subkeys()[index_ - 1];
}

Result<const packet::Signature*> KeyAmalgamation::binding_signature(const Policy& policy, types::Timestamp t) const {
  if (is_primary()) {
    return primary_binding(*cert_, policy, t, direct_binding(*cert_, policy, t));
  }
  const SubkeyBundle& b = *subkey_bundle();
  return cert::binding_signature(b, cert_->primary_key(), policy, types::HashResistance::SecondPreImage, t);
}

Result<ValidKeyAmalgamation> KeyAmalgamation::with_policy(const Policy& policy, types::Timestamp t) const {
  if (is_primary()) {
    const auto direct = direct_binding(*cert_, policy, t);
    PV_TRY_ASSIGN(const packet::Signature* binding, primary_binding(*cert_, policy, t, direct));
    PV_TRY(policy.key(key()));
    return ValidKeyAmalgamation(*this, policy, t, binding, binding, direct ? *direct : nullptr);
  }
  PV_TRY_ASSIGN(auto primary, with_context(PrimaryKeyAmalgamation(*cert_).with_policy(policy, t),
                                           std::string(kPrimaryKeyContext)));
  return ValidKeyAmalgamation::subkey_of(primary, index_ - 1);
}

Result<PrimaryKeyAmalgamation> PrimaryKeyAmalgamation::from(const KeyAmalgamation& ka) {
  if (!ka.is_primary()) {
    return std::unexpected(
        Error::invalid_argument("can't convert a SubordinateKeyAmalgamation to a PrimaryKeyAmalgamation"));
  }
  return PrimaryKeyAmalgamation(ka.cert());
}

ValidKeyAmalgamation::ValidKeyAmalgamation(KeyAmalgamation ka, const Policy& policy, types::Timestamp t,
                                           const packet::Signature* binding, const packet::Signature* primary_binding,
                                           const packet::Signature* direct)
    : ka_(ka), policy_(&policy), t_(t), binding_(binding), primary_binding_(primary_binding), direct_(direct) {
  PV_CHECK(binding_ != nullptr, "A ValidKeyAmalgamation must have a binding signature");
  PV_CHECK(primary_binding_ != nullptr, kNoValidPrimary);
}

Result<ValidKeyAmalgamation> ValidKeyAmalgamation::subkey_of(const ValidKeyAmalgamation& primary,
                                                             std::size_t subkey) {
  PV_CHECK(primary.is_primary(), kNoValidPrimary);
  const Cert& cert = primary.cert();
  PV_CHECK(subkey < cert.subkeys().size(), kNoSuchSubkey);
  const SubkeyBundle& b = cert.subkeys()[subkey];
  PV_TRY_ASSIGN(const packet::Signature* binding, cert::binding_signature(b, cert.primary_key(), *primary.policy_,
                                                            types::HashResistance::SecondPreImage, primary.t_));
  PV_TRY(primary.policy_->key(b.component));
  return ValidKeyAmalgamation(SubordinateKeyAmalgamation(cert, subkey), *primary.policy_, primary.t_, binding,
                              primary.binding_, primary.direct_);
}

std::optional<types::KeyFlags> ValidKeyAmalgamation::key_flags() const {
  if (auto f = binding_->key_flags()) {
    return f;
  }
  // Only the primary key falls back to the direct key signature: a subkey binding without flags
  // must not borrow the certificate's capabilities.
  if (is_primary() && direct_ != nullptr) {
    if (auto f = direct_->key_flags()) {
      return f;
    }
  }
  return types::KeyFlags{};
}

bool ValidKeyAmalgamation::has_any_key_flag(const types::KeyFlags& flags) const {
  const auto mine = key_flags();
  return mine && flags_intersect(*mine, flags);
}

bool ValidKeyAmalgamation::for_certification() const {
  const auto f = key_flags();
  return f && f->for_certification();
}
bool ValidKeyAmalgamation::for_signing() const {
  const auto f = key_flags();
  return f && f->for_signing();
}
bool ValidKeyAmalgamation::for_transport_encryption() const {
  const auto f = key_flags();
  return f && f->for_transport_encryption();
}
bool ValidKeyAmalgamation::for_storage_encryption() const {
  const auto f = key_flags();
  return f && f->for_storage_encryption();
}
bool ValidKeyAmalgamation::for_authentication() const {
  const auto f = key_flags();
  return f && f->for_authentication();
}

namespace {

// The validity period of a key: its binding's, else (primary key only) the direct key
// signature's. Zero means none.
std::optional<types::Duration> key_validity(const packet::Signature& binding, const packet::Signature* direct, bool primary) {
  auto p = binding.key_validity_period();
  if (!p && primary && direct != nullptr) {
    p = direct->key_validity_period();
  }
  if (p && p->secs() == 0) {
    return std::nullopt;
  }
  return p;
}

// RFC 9580 §5.2.3.13: a key is usable from its creation until creation + validity.
Status key_alive(const packet::Key& key, std::optional<types::Duration> validity, types::Timestamp t) {
  if (validity && period_over(key.creation_time, *validity, t)) {
    return std::unexpected(Error::expired(instant(key.creation_time, *validity)));
  }
  if (key.creation_time > t) {
    return std::unexpected(Error::not_yet_live(key.creation_time.to_system_time()));
  }
  return ok();
}

}  // namespace

std::optional<SystemTime> ValidKeyAmalgamation::key_expiration_time() const {
  const auto v = key_validity(*binding_, direct_, is_primary());
  if (!v) {
    return std::nullopt;
  }
  return instant(key().creation_time, *v);
}

Status ValidKeyAmalgamation::alive() const {
  if (!is_primary()) {
    PV_CHECK(primary_binding_ != nullptr, kNoValidPrimary);
    const packet::Key& pk = cert().primary_key();
    PV_TRY(with_context(with_context(key_alive(pk, key_validity(*primary_binding_, direct_, true), t_),
                                     std::string(kPrimaryKeyNotLive)),
                        std::string(kCertNotLive)));
    return with_context(key_alive(key(), key_validity(*binding_, nullptr, false), t_), std::string(kSubkeyNotLive));
  }
  return with_context(key_alive(key(), key_validity(*binding_, direct_, true), t_), std::string(kPrimaryKeyNotLive));
}

RevocationState ValidKeyAmalgamation::revocation_status() const {
  const packet::Key& pk = cert().primary_key();
  if (is_primary()) {
    // The newest self-signature over the primary key supersedes older soft revocations.
    return revocation_state(cert().primary(), pk, *policy_, types::HashResistance::SecondPreImage, t_,
                            newer(binding_, direct_), /*hard_revocations_are_final=*/true);
  }
  return revocation_state(*ka_.subkey_bundle(), pk, *policy_, types::HashResistance::SecondPreImage, t_, binding_,
                          /*hard_revocations_are_final=*/true);
}

ValidCertView::ValidCertView(const Cert& cert, const Policy& policy, types::Timestamp t, ValidKeyAmalgamation primary)
    : cert_(&cert), policy_(&policy), t_(t), primary_(std::move(primary)) {}

Result<ValidCertView> ValidCertView::make(const Cert& cert, const Policy& policy, types::Timestamp t) {
  PV_TRY_ASSIGN(auto primary, PrimaryKeyAmalgamation(cert).with_policy(policy, t));
  return ValidCertView(cert, policy, t, std::move(primary));
}

Result<ValidUserID> ValidCertView::primary_userid() const { return select_primary_userid(*cert_, *policy_, t_); }

std::vector<ValidUserID> ValidCertView::user_ids() const {
  std::vector<ValidUserID> out;
  for (const auto& c : userid_candidates(*cert_, *policy_, t_, nullptr)) {
    out.push_back(ValidUserID{c.bundle, c.binding, userid_revocation(*cert_, *policy_, t_, c)});
  }
  return out;
}

ValidKeyAmalgamation ValidCertView::primary_key() const { return primary_; }

Status ValidCertView::alive() const { return primary_.alive(); }

std::optional<SystemTime> ValidCertView::expiration_time() const { return primary_.key_expiration_time(); }

RevocationState ValidCertView::revocation_status() const { return primary_.revocation_status(); }

ValidKeyIter ValidCertView::keys() const { return ValidKeyIter(*this); }

ValidKeyIter& ValidKeyIter::key_handles(std::vector<types::Fingerprint> fingerprints, std::vector<types::KeyID> keyids) {
  if (handles_) {
    // Several calls widen the set.
    handles_->first.insert(handles_->first.end(), fingerprints.begin(), fingerprints.end());
    handles_->second.insert(handles_->second.end(), keyids.begin(), keyids.end());
  } else {
    handles_.emplace(std::move(fingerprints), std::move(keyids));
  }
  return *this;
}

ValidKeyIter& ValidKeyIter::supported() {
  supported_ = true;
  return *this;
}

ValidKeyIter& ValidKeyIter::key_flags(const types::KeyFlags& flags) {
  flags_ = flags_ ? (*flags_ | flags) : flags;
  return *this;
}

ValidKeyIter& ValidKeyIter::for_certification() { return key_flags(types::KeyFlags().set(types::KeyFlags::kCertify)); }
ValidKeyIter& ValidKeyIter::for_signing() { return key_flags(types::KeyFlags().set(types::KeyFlags::kSign)); }
ValidKeyIter& ValidKeyIter::for_transport_encryption() {
  return key_flags(types::KeyFlags().set(types::KeyFlags::kEncryptTransport));
}
ValidKeyIter& ValidKeyIter::for_storage_encryption() { return key_flags(types::KeyFlags().set(types::KeyFlags::kEncryptStorage)); }
ValidKeyIter& ValidKeyIter::for_authentication() { return key_flags(types::KeyFlags().set(types::KeyFlags::kAuthenticate)); }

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

namespace {

bool matches_handles(const packet::Key& key, const std::vector<types::Fingerprint>& fps, const std::vector<types::KeyID>& ids) {
  auto fp = packet::key_fingerprint(key);
  if (!fp) {
    return false;
  }
  if (std::find(fps.begin(), fps.end(), *fp) != fps.end()) {
    return true;
  }
  const types::KeyID id = types::KeyID::from_fingerprint(*fp);
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

std::vector<ValidKeyAmalgamation> ValidKeyIter::collect() const {
  std::vector<ValidKeyAmalgamation> out;
  const Cert& cert = vc_->cert();
  const ValidKeyAmalgamation primary = vc_->primary_key();
  for (std::size_t i = 0; i <= cert.subkeys().size(); ++i) {
    const packet::Key& key = i == 0 ? cert.primary_key() : cert.subkeys()[i - 1].component;
    // The cheap filters on the key alone go before the binding signature is searched.
    if (handles_ && !matches_handles(key, handles_->first, handles_->second)) {
      continue;
    }
    if (supported_ && !crypto::describe(key.pk_algo).supported()) {
      continue;
    }
    auto vka = i == 0 ? Result<ValidKeyAmalgamation>(primary) : ValidKeyAmalgamation::subkey_of(primary, i - 1);
    if (!vka) {
      continue;
    }
    if (flags_ && !vka->has_any_key_flag(*flags_)) {
      continue;
    }
    if (alive_ && !vka->alive()) {
      continue;
    }
    if (revoked_ && vka->revocation_status().revoked() != *revoked_) {
      continue;
    }
    if ((secret_ || unencrypted_secret_) && !key.secret) {
      continue;
    }
    if (unencrypted_secret_ && !std::holds_alternative<packet::UnencryptedSecret>(*key.secret)) {
      continue;
    }
    out.push_back(std::move(*vka));
  }
  return out;
}

}  // namespace pypelvane::cert
