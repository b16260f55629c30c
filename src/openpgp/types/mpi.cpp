/*
 * Brings big-endian integers to a fixed width; both padding functions share one template that
 * differs only in the buffer type it fills, so a padded secret is built directly in wiping
 * storage.
 */
#include "openpgp/types/mpi.h"

#include <algorithm>

#include "openpgp/types/fmt.h"

namespace pypelvane::types {

std::span<const std::uint8_t> strip_leading_zeros(std::span<const std::uint8_t> v) {
  std::size_t i = 0;
  while (i < v.size() && v[i] == 0) {
    ++i;
  }
  return v.subspan(i);
}

namespace {
template <class Out>
Result<Out> pad_into(std::span<const std::uint8_t> v, std::size_t size) {
  if (v.size() > size) {
    // Leading zeros do not make a value too long.
    v = strip_leading_zeros(v);
    // The length is tested again after stripping: 00 01 02 fits size 2 as 01 02, while 01 02 03
    // fails.
    if (v.size() > size) {
      return std::unexpected(Error::invalid_operation("Input value is longer than expected: " + fmt::dec(v.size()) +
                                                      " > " + fmt::dec(size)));
    }
  }
  Out out(size);
  // The new buffer is zero-filled, so copying to its tail does the padding: 01 02 at size 4 gives
  // 00 00 01 02.
  std::copy(v.begin(), v.end(), out.data() + (size - v.size()));
  return out;
}
}  // namespace

Result<std::vector<std::uint8_t>> left_pad(std::span<const std::uint8_t> v, std::size_t size) {
  return pad_into<std::vector<std::uint8_t>>(v, size);
}

Result<types::SecretBytes> left_pad_secret(std::span<const std::uint8_t> v, std::size_t size) {
  return pad_into<types::SecretBytes>(v, size);
}

}  // namespace pypelvane::types
