#include "openpgp/crypto/pqc/random.h"

#include "openpgp/crypto/random.h"

namespace pypelvane::pqc {

Status system_random(std::span<std::uint8_t> out) {
  crypto::random_bytes(out);
  return ok();
}

}  // namespace pypelvane::pqc
