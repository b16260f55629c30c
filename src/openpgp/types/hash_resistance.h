// What a signature's hash must withstand for a given signed value: second pre-images only, or
// also collisions (values an attacker can shape freely, where a chosen-prefix collision helps).
#pragma once

#include <cstdint>

namespace pypelvane::types {

enum class HashResistance : std::uint8_t {
  SecondPreImage,
  Collision,
};

}  // namespace pypelvane::types
