/*
 * Wraps a primitive failure in a ForeignError and reads its kind back. The maker attaches the
 * address of kTag and a shared payload; the reader casts that payload only when the tag matches,
 * so foreign errors made elsewhere yield nullopt.
 */
#include "openpgp/crypto/backend/error.h"

#include <memory>

namespace pypelvane::crypto::backend {

namespace {
// Identifies errors made here; the payload holds the failure kind.
constexpr char kTag = 0;
}  // namespace

Error primitive_error(PrimitiveFailure what, std::string text) {
  return Error(ForeignError{std::move(text), &kTag, std::make_shared<PrimitiveFailure>(what)});
}

std::optional<PrimitiveFailure> primitive_failure(const Error& e) {
  const ForeignError* f = e.foreign();
  // Tags are compared by address; the value of kTag plays no part.
  if (f == nullptr || f->tag != &kTag || f->payload == nullptr) {
    return std::nullopt;
  }
  return *static_cast<const PrimitiveFailure*>(f->payload.get());
}

Error aead_authentication_error() {
  return primitive_error(PrimitiveFailure::Authentication, "Authentication failed");
}

}  // namespace pypelvane::crypto::backend
