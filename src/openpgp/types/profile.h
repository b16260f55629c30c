// The two OpenPGP profiles: RFC 4880 (version 4 keys and signatures, SEIPD v1) and RFC 9580
// (version 6 keys and signatures, SEIPD v2).
#pragma once

#include <cstdint>

namespace pypelvane::types {

enum class Profile : std::uint8_t { RFC4880, RFC9580 };

}  // namespace pypelvane::types
