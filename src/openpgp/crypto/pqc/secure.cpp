/*
 * Wipes memory through explicit_bzero, making a zero length a no-op.
 */
#include "openpgp/crypto/pqc/secure.h"

#include <string.h>

namespace pypelvane::pqc {

void wipe(void* p, std::size_t n) {
  if (n != 0) {
    explicit_bzero(p, n);
  }
}

}  // namespace pypelvane::pqc
