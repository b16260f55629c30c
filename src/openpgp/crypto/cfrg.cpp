// The legacy OpenPGP encodings of Curve25519 keys (RFC 9580 §5.5.5.5 and §5.5.5.6, §11.2.1).
#include "openpgp/crypto/cfrg.h"

#include <algorithm>

#include "openpgp/types/fmt.h"
#include "openpgp/types/mpi.h"

namespace pypelvane::crypto::cfrg {

std::vector<std::uint8_t> encode_legacy_point(std::span<const std::uint8_t> pub32) {
  std::vector<std::uint8_t> out(1 + pub32.size());
  out[0] = 0x40;
  std::copy(pub32.begin(), pub32.end(), out.begin() + 1);
  return out;
}

Result<std::vector<std::uint8_t>> decode_legacy_point(std::span<const std::uint8_t> mpi) {
  // The size is tested before the prefix, so mpi[0] is not read from an empty input. The non-zero
  // prefix also keeps the MPI from losing leading zeros of the key, which is why the length is
  // exactly 33.
  if (mpi.size() != 33) {
    return std::unexpected(
        Error::malformed_mpi("Bad size of Curve25519 key: " + fmt::dec(mpi.size()) + " expected: " + fmt::dec(33)));
  }
  if (mpi[0] != 0x40) {
    return std::unexpected(Error::malformed_mpi("Bad encoding of Curve25519 key"));
  }
  return std::vector<std::uint8_t>(mpi.begin() + 1, mpi.end());
}

// Clears the low three bits, clears bit 255 and sets bit 254: a first octet FF becomes F8, a last
// octet 00 becomes 40. A span of another size is left unchanged, with no error.
void clamp_x25519(std::span<std::uint8_t> scalar_le) {
  if (scalar_le.size() != 32) {
    return;
  }
  scalar_le[0] &= 0xF8;
  scalar_le[31] &= 0x7F;
  scalar_le[31] |= 0x40;
}

types::SecretBytes cv25519_secret_from_native(std::span<const std::uint8_t> scalar_le) {
  types::SecretBytes le(scalar_le);
  // Clamping indexes little-endian octets, so it must come before the reversal. It works on a
  // copy; the caller's scalar stays as it was.
  clamp_x25519(le.span());
  types::SecretBytes be(le.size());
  std::reverse_copy(le.span().begin(), le.span().end(), be.data());
  return be;
}

Result<types::SecretBytes> cv25519_secret_to_native(std::span<const std::uint8_t> stored_be) {
  // A 31-octet stored value gains a 00 in front, which the reversal makes the last octet. No
  // clamping happens here.
  PV_TRY_ASSIGN(types::SecretBytes be, types::left_pad_secret(stored_be, 32));
  types::SecretBytes le(32);
  std::reverse_copy(be.span().begin(), be.span().end(), le.data());
  return le;
}

}  // namespace pypelvane::crypto::cfrg
