// The signature types each kind of key signature accepts, for signing and checking alike.
#pragma once

#include <algorithm>
#include <initializer_list>

#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::sig::kinds {

using Types = std::initializer_list<SignatureType>;

inline constexpr Types kDirectKey = {SignatureType::DirectKey, SignatureType::KeyRevocation};
inline constexpr Types kSubkeyBinding = {SignatureType::SubkeyBinding, SignatureType::SubkeyRevocation};
inline constexpr Types kPrimaryKeyBinding = {SignatureType::PrimaryKeyBinding};
// User ID and user attribute bindings.
inline constexpr Types kCertification = {
    SignatureType::GenericCertification, SignatureType::PersonaCertification, SignatureType::CasualCertification,
    SignatureType::PositiveCertification, SignatureType::CertificationRevocation};
inline constexpr Types kApproval = {SignatureType::CertificationApproval};

// UnsupportedSignatureType unless `type` is one of `accepted`.
inline Status check_type(SignatureType type, Types accepted) {
  if (std::find(accepted.begin(), accepted.end(), type) == accepted.end()) {
    return std::unexpected(Error::unsupported_signature_type(type));
  }
  return {};
}

}  // namespace pypelvane::sig::kinds
