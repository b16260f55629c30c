// The signature types each kind of key signature accepts, for signing and checking alike.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::sig::kinds {

using Types = std::initializer_list<types::SignatureType>;

inline constexpr Types kDirectKey = {types::SignatureType::DirectKey, types::SignatureType::KeyRevocation};
inline constexpr Types kSubkeyBinding = {types::SignatureType::SubkeyBinding, types::SignatureType::SubkeyRevocation};
inline constexpr Types kPrimaryKeyBinding = {types::SignatureType::PrimaryKeyBinding};
// User ID and user attribute bindings.
inline constexpr Types kCertification = {
    types::SignatureType::GenericCertification, types::SignatureType::PersonaCertification, types::SignatureType::CasualCertification,
    types::SignatureType::PositiveCertification, types::SignatureType::CertificationRevocation};
inline constexpr Types kApproval = {types::SignatureType::CertificationApproval};

// UnsupportedSignatureType unless `type` is one of `accepted`.
inline Status check_type(types::SignatureType type, Types accepted) {
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    return std::unexpected(Error::unsupported_signature_type(type));
  }
  return {};
}

}  // namespace pypelvane::sig::kinds
