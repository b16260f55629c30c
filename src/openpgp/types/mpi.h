// Helpers for big-endian integers as OpenPGP stores them (MPIs without their bit count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/secret.h"

namespace pypelvane::types {

// The value without leading zero octets.
std::span<const std::uint8_t> strip_leading_zeros(std::span<const std::uint8_t> v);

// `v` left-padded with zeros to `size` octets (leading zeros of `v` are dropped first). A value that
// needs more than `size` octets fails with InvalidOperation "Input value is longer than expected:
// {} > {}" (its length, `size`).
Result<std::vector<std::uint8_t>> left_pad(std::span<const std::uint8_t> v, std::size_t size);
Result<types::SecretBytes> left_pad_secret(std::span<const std::uint8_t> v, std::size_t size);

}  // namespace pypelvane::types
