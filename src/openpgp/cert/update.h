// Changing a certificate by new self-signatures: binding a new user ID, changing the expiration
// time, carrying notations on a user ID binding, and revoking the certificate or a user ID.
//
//   PV_TRY_ASSIGN(Cert updated, set_expiration(cert, expiry, signer, policy, Timestamp::now()));
//   PV_TRY_ASSIGN(Signature rev, revoke_certificate(cert, signer, Timestamp::now()));
//
// `signer` signs for the certificate's primary key (it is not checked: a signature by another key
// ends up as a third-party certification). `now` is the reference time: the valid view of the
// certificate is taken at `now`, and new signatures are dated by the template rule of
// SignatureBuilder with `now` as its reference time (a binding renewed from an older one is one
// second newer than it, backdated by up to a minute). The given certificate is never changed; new
// bindings are inserted into a copy, revocations are returned and not merged. A certificate
// revoked at `now` is not updated (InvalidOperation "Certificate is revoked"): a newer
// self-signature would supersede a soft revocation and bring it back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openpgp/cert/cert.h"
#include "openpgp/policy/policy.h"
#include "openpgp/sig/signing.h"
#include "openpgp/types/error.h"
#include "openpgp/types/time.h"

namespace pypelvane::cert {

// The certificate with the user ID `value` bound by a positive certification. The binding is
// derived from the primary user ID's current binding (or, without one, from the direct key
// signature; a fresh builder when neither exists), so it carries the certificate's key flags,
// expiration, features and preferences; the subpackets that only concern the template's own
// component are dropped and the primary-user-ID flag is false (unless `value` is the primary user
// ID itself, whose flag is kept).
Result<Cert> add_user_id(const Cert& cert, std::string_view value, sig::KeySigner& signer,
                         const policy::Policy& policy, types::Timestamp now);

// The certificate with new self-signatures that carry the expiration time `expiration` (none: the
// certificate never expires): a direct key signature (the current one renewed, else derived from
// the primary user ID's binding) and a renewed binding for every user ID that has one at `now` and
// is not revoked, each with an explicit primary-user-ID flag so that the primary user ID stays
// the same. User attributes and subkeys are not re-signed. InvalidArgument when `expiration` is
// not after the primary key's creation time (a period of 0 would mean "never expires").
Result<Cert> set_expiration(const Cert& cert, std::optional<SystemTime> expiration, sig::KeySigner& signer,
                            const policy::Policy& policy, types::Timestamp now);

// The certificate with a renewed binding of its first user ID (in certificate order) that has a
// binding at `now` and is not revoked, carrying the given notations (human-readable, not
// critical). Notations named like the first pair are replaced; later pairs are only added (so a
// name given twice appears twice); an empty list renews the binding as it is.
// NoBindingSignature carrying `now` when no user ID qualifies; InvalidArgument for a name or value
// longer than 65535 octets.
Result<Cert> set_notations(const Cert& cert, const std::vector<std::pair<std::string, packet::Bytes>>& notations,
                           sig::KeySigner& signer, const policy::Policy& policy, types::Timestamp now);

// A key revocation signature for the certificate, reason Unspecified with an empty text, dated
// `now`.
Result<packet::Signature> revoke_certificate(const Cert& cert, sig::KeySigner& signer, types::Timestamp now);

// A certification revocation of `uid` without a reason (so a hard one), dated `now`.
Result<packet::Signature> revoke_user_id(const Cert& cert, const packet::UserID& uid, sig::KeySigner& signer, types::Timestamp now);

}  // namespace pypelvane::cert
