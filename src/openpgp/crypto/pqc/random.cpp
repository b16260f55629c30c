/*
 * Adapts the backend's random byte generator to the signature RandomSource callers expect.
 */
#include "openpgp/crypto/pqc/random.h"

#include "openpgp/crypto/backend/backend.h"

namespace pypelvane::crypto::pqc {

Status system_random(std::span<std::uint8_t> out) {
  backend::random_bytes(out);
  return ok();
}

}  // namespace pypelvane::crypto::pqc
