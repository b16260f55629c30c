#include "openpgp/keys/generate.h"

namespace pypelvane::keys {

Result<Key> generate_key(const KeyParams&, std::uint8_t, Timestamp) {
  return std::unexpected(Error::invalid_operation("not implemented"));
}

}  // namespace pypelvane::keys
