// What a certificate means at a reference time under a policy: which signature binds each
// component, which user ID is primary, whether the certificate and each key are alive, expired or
// revoked, and what each key may be used for.
//
//   StandardPolicy policy;
//   PV_TRY_ASSIGN(auto vc, ValidCertView::make(cert, policy, Timestamp::now()));
//   PV_TRY(vc.alive());
//   if (vc.revocation_status().revoked()) { ... }
//   for (const auto& ka : vc.keys().alive().revoked(false).for_signing().collect()) { ... }
//
// Views borrow the certificate and the policy and never change them; the only thing they touch is
// the lazy verification state inside the certificate, which is synchronized there. Both must
// outlive every view made from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/policy/policy.h"
#include "openpgp/types/bitfield.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/hash_resistance.h"
#include "openpgp/types/time.h"

namespace pypelvane::cert {

using policy::Policy;

// Context messages of liveness failures and of a subkey whose primary key has no valid view.
inline constexpr std::string_view kPrimaryKeyNotLive = "The primary key is not live";
inline constexpr std::string_view kSubkeyNotLive = "The subkey is not live";
inline constexpr std::string_view kCertNotLive = "The certificate is not live";
inline constexpr std::string_view kPrimaryKeyContext = "primary key";

// Whether a signature is alive at `t` with no tolerance: it has a creation time at or before `t`
// and, if it has a non-zero validity period, `t` is before creation + period (summed in 64 bits).
bool signature_alive(const packet::Signature& sig, types::Timestamp t);

// Reasons for revocation are hard (the key may have been in someone else's hands since an unknown
// time: unspecified, compromised, private or unknown codes, or no reason at all) or soft
// (superseded, retired, user ID no longer valid).
bool is_hard_revocation(const packet::Signature& rev);

enum class RevocationStatus : std::uint8_t {
  Revoked,       // self-revocations apply
  MaybeRevoked,  // only revocations by other keys apply; reported, never excludes anything
  NotRevoked,
};

struct RevocationState {
  RevocationStatus status = RevocationStatus::NotRevoked;
  std::vector<const packet::Signature*> revocations;  // the applicable ones

  bool revoked() const { return status == RevocationStatus::Revoked; }
};

// The binding signature of a component at `t` under `policy`: the newest self-signature at or
// before `t` that is alive at `t`, accepted by the policy with `resistance`, verifies, and (for a
// subkey binding with the signing flag) carries a back signature alive at `t` and accepted by the
// policy. NoBindingSignature carrying `t` if none qualifies, or the policy's error when the first
// rejection met was the policy's.
template <class C, ComponentKind K>
Result<const packet::Signature*> binding_signature(const ComponentBundle<C, K>& bundle, const packet::Key& primary,
                                           const Policy& policy, types::HashResistance resistance, types::Timestamp t);

// The revocation state of a component at `t`. `selfsig` is the component's binding signature at
// `t` (revocations older than it are superseded), if any. With `hard_revocations_are_final` a
// hard self-revocation applies at every time.
template <class C, ComponentKind K>
RevocationState revocation_state(const ComponentBundle<C, K>& bundle, const packet::Key& primary, const Policy& policy,
                                 types::HashResistance resistance, types::Timestamp t, const packet::Signature* selfsig,
                                 bool hard_revocations_are_final);

// The hash resistance the self-signatures of a bundle need: user IDs by their value, keys
// SecondPreImage, user attributes and unknown components Collision (opaque values anyone could
// have shaped). Revocations by other keys are always judged with Collision.
template <class C, ComponentKind K>
types::HashResistance self_signature_resistance(const ComponentBundle<C, K>& bundle);

class ValidKeyAmalgamation;
class ValidKeyIter;

// A key of a certificate seen with its certificate: the primary key (index 0) or a subkey
// (index i + 1 for cert.subkeys()[i]).
class KeyAmalgamation {
 public:
  KeyAmalgamation(const Cert& cert, std::size_t index) : cert_(&cert), index_(index) {}

  const Cert& cert() const { return *cert_; }
  bool is_primary() const { return index_ == 0; }
  std::size_t index() const { return index_; }
  const packet::Key& key() const;
  // Nullptr for the primary key.
  const SubkeyBundle* subkey_bundle() const;

  // The binding signature at `t`: the primary key's by the primary user ID or its direct key
  // signatures, a subkey's by its bindings.
  Result<const packet::Signature*> binding_signature(const Policy& policy, types::Timestamp t) const;
  // Builds the valid view: for a subkey the primary key's first (failures under the context
  // "primary key"), then the binding signature, then Policy::key.
  Result<ValidKeyAmalgamation> with_policy(const Policy& policy, types::Timestamp t) const;

 private:
  const Cert* cert_;
  std::size_t index_;
};

// Amalgamations that are known to be of the primary key or of a subkey. Converting a subkey's
// into a primary one fails with InvalidArgument.
class PrimaryKeyAmalgamation : public KeyAmalgamation {
 public:
  explicit PrimaryKeyAmalgamation(const Cert& cert) : KeyAmalgamation(cert, 0) {}
  static Result<PrimaryKeyAmalgamation> from(const KeyAmalgamation& ka);
};

class SubordinateKeyAmalgamation : public KeyAmalgamation {
 public:
  SubordinateKeyAmalgamation(const Cert& cert, std::size_t subkey) : KeyAmalgamation(cert, subkey + 1) {}
};

// A key with a binding signature at `t` that the policy accepts.
class ValidKeyAmalgamation {
 public:
  const KeyAmalgamation& amalgamation() const { return ka_; }
  const Cert& cert() const { return ka_.cert(); }
  const packet::Key& key() const { return ka_.key(); }
  bool is_primary() const { return ka_.is_primary(); }
  const Policy& policy() const { return *policy_; }
  types::Timestamp time() const { return t_; }
  const packet::Signature& binding_signature() const { return *binding_; }
  // The primary key's binding signature at `t` (its own for the primary key).
  const packet::Signature& primary_binding_signature() const { return *primary_binding_; }
  // The newest direct key signature that binds the primary key at `t`, if any.
  const packet::Signature* direct_key_signature() const { return direct_; }

  // The binding's key flags; for the primary key only, the direct key signature's when the
  // binding has none. Empty flags when neither says.
  std::optional<types::KeyFlags> key_flags() const;
  bool has_any_key_flag(const types::KeyFlags& flags) const;
  bool for_certification() const;
  bool for_signing() const;
  bool for_transport_encryption() const;
  bool for_storage_encryption() const;
  bool for_authentication() const;

  // The key's expiration instant (creation + validity period, which may pass 2106), if any.
  std::optional<SystemTime> key_expiration_time() const;
  // Expired (the instant) or NotYetLive (the creation time) under "The primary key is not live"
  // or "The subkey is not live"; a subkey of a certificate that is not alive fails under "The
  // certificate is not live".
  Status alive() const;
  // Hard revocations are final for every key.
  RevocationState revocation_status() const;

 private:
  friend class KeyAmalgamation;
  friend class ValidKeyIter;
  ValidKeyAmalgamation(KeyAmalgamation ka, const Policy& policy, types::Timestamp t, const packet::Signature* binding,
                       const packet::Signature* primary_binding, const packet::Signature* direct);
  // The valid view of subkey `subkey` given the primary key's valid view (shares its policy,
  // time, binding and direct key signature).
  static Result<ValidKeyAmalgamation> subkey_of(const ValidKeyAmalgamation& primary, std::size_t subkey);

  KeyAmalgamation ka_;
  const Policy* policy_;
  types::Timestamp t_;
  const packet::Signature* binding_;
  const packet::Signature* primary_binding_;
  const packet::Signature* direct_;
};

// A user ID with its binding signature at `t`.
struct ValidUserID {
  const UserIDBundle* bundle;
  const packet::Signature* binding;
  RevocationState revocation;
};

class ValidCertView {
 public:
  // Fails as the primary key's binding signature at `t` does (see primary_userid()).
  static Result<ValidCertView> make(const Cert& cert, const Policy& policy, types::Timestamp t);

  const Cert& cert() const { return *cert_; }
  const Policy& policy() const { return *policy_; }
  types::Timestamp time() const { return t_; }

  // The primary user ID at `t`: among the user IDs with a binding signature (that has a creation
  // time), not revoked beats revoked, then the primary flag, then the newer binding, then the
  // smaller value. The last binding error when no user ID qualifies.
  Result<ValidUserID> primary_userid() const;
  // The user IDs with a binding signature at `t`, in certificate order, revoked ones included
  // (see ValidUserID::revocation).
  std::vector<ValidUserID> user_ids() const;

  ValidKeyAmalgamation primary_key() const;
  // Liveness of the certificate: that of its primary key.
  Status alive() const;
  // Primary key creation + the validity period of its binding (or direct key) signature.
  std::optional<SystemTime> expiration_time() const;
  // The primary key's state with hard revocations final, superseded only by the newer of the
  // primary user ID's binding and the direct key signature.
  RevocationState revocation_status() const;

  ValidKeyIter keys() const;

 private:
  ValidCertView(const Cert& cert, const Policy& policy, types::Timestamp t, ValidKeyAmalgamation primary);
  const Cert* cert_;
  const Policy* policy_;
  types::Timestamp t_;
  ValidKeyAmalgamation primary_;
};

// The valid keys of a certificate at a time, primary key first, then subkeys in bundle order,
// filtered in this order: key handles, supported algorithm, flags, alive, revocation, secrets.
// Keys without a valid view (no binding signature, rejected by the policy) never appear.
class ValidKeyIter {
 public:
  ValidKeyIter& key_handles(std::vector<types::Fingerprint> fingerprints, std::vector<types::KeyID> keyids);
  // ElGamal and private or unknown algorithms are not supported.
  ValidKeyIter& supported();
  // Keys whose flags intersect `flags`; several calls add to the set.
  ValidKeyIter& key_flags(const types::KeyFlags& flags);
  ValidKeyIter& for_certification();
  ValidKeyIter& for_signing();
  ValidKeyIter& for_transport_encryption();
  ValidKeyIter& for_storage_encryption();
  ValidKeyIter& for_authentication();
  ValidKeyIter& alive();
  // false: keys whose state is not Revoked; true: only Revoked keys.
  ValidKeyIter& revoked(bool want_revoked);
  // Keys with secret material (keys without are skipped), or with unencrypted secret material.
  ValidKeyIter& secret();
  ValidKeyIter& unencrypted_secret();

  std::vector<ValidKeyAmalgamation> collect() const;

 private:
  friend class ValidCertView;
  explicit ValidKeyIter(const ValidCertView& vc) : vc_(&vc) {}
  const ValidCertView* vc_;
  std::optional<std::pair<std::vector<types::Fingerprint>, std::vector<types::KeyID>>> handles_;
  bool supported_ = false;
  std::optional<types::KeyFlags> flags_;
  bool alive_ = false;
  std::optional<bool> revoked_;
  bool secret_ = false;
  bool unencrypted_secret_ = false;
};

}  // namespace pypelvane::cert
