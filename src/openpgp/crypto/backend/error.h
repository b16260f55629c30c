// Errors that come from the cryptographic primitives themselves (as opposed to the engine's own
// error kinds): a failed library call, an AEAD tag or key-unwrap integrity failure, a SHA-1
// collision attack. They are ForeignErrors that the crypto layers can recognise again.
#pragma once

#include <optional>
#include <string>

#include "openpgp/types/error.h"

namespace pypelvane::crypto::backend {

enum class PrimitiveFailure : int {
  Library,         // a library call failed (text from the library)
  Authentication,  // AEAD tag mismatch
  KeyUnwrap,       // RFC 3394 integrity check failed
  Collision,       // SHA-1 collision attack detected
};

Error primitive_error(PrimitiveFailure what, std::string text);
// The failure kind, if `e` was made by primitive_error.
std::optional<PrimitiveFailure> primitive_failure(const Error& e);

// The error an AEAD decryption returns when the tag does not authenticate.
Error aead_authentication_error();

}  // namespace pypelvane::crypto::backend
