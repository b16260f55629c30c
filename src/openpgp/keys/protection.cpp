#include "openpgp/keys/protection.h"

namespace pypelvane::keys {

std::optional<std::uint8_t> aead_tag_octet(KeyRole role) {
  switch (role) {
    case KeyRole::Primary:
      return 0xC5;
    case KeyRole::Subkey:
      return 0xC7;
    case KeyRole::Unspecified:
      break;
  }
  return std::nullopt;
}

Result<SecretBytes> derive_key(const S2K&, std::span<const std::uint8_t>, std::size_t) {
  return std::unexpected(Error::invalid_operation("not implemented"));
}

bool is_secret_stub(const Key&) { return false; }
bool has_usable_secret(const Key& key) { return key.secret.has_value() && !is_secret_stub(key); }

Result<Key> encrypt_secret(const Key&, KeyRole, std::span<const std::uint8_t>) {
  return std::unexpected(Error::invalid_operation("not implemented"));
}

Result<Key> decrypt_secret(const Key&, KeyRole, std::span<const std::uint8_t>) {
  return std::unexpected(Error::invalid_operation("not implemented"));
}

}  // namespace pypelvane::keys
