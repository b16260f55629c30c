// Where the post-quantum schemes take their randomness from.
//
// Every randomised operation takes a `RandomSource`, so tests can inject fixed octets; the default
// reads the operating system's generator.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "openpgp/types/error.h"

namespace pypelvane::crypto::pqc {

// Fills the span with random octets or fails.
using RandomSource = std::function<Status(std::span<std::uint8_t>)>;

// The engine's generator (seeded from the operating system).
Status system_random(std::span<std::uint8_t> out);

}  // namespace pypelvane::crypto::pqc
