// Small text helpers shared by the display forms of the core types (GCC 12 has no <format>).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace pypelvane::fmt {

// Decimal text of an integer.
std::string dec(std::int64_t v);
std::string dec(std::uint64_t v);
inline std::string dec(int v) { return dec(static_cast<std::int64_t>(v)); }
inline std::string dec(unsigned v) { return dec(static_cast<std::uint64_t>(v)); }
inline std::string dec(std::uint8_t v) { return dec(static_cast<std::uint64_t>(v)); }

// Lower-case hexadecimal of an integer, no prefix, no padding.
std::string hex_lower(std::uint64_t v);

enum class Case : bool { Upper, Lower };

// Two hex digits per octet. With `pretty`, a space before every octet at an even index > 0.
std::string hex(std::span<const std::uint8_t> octets, bool pretty = false, Case c = Case::Upper);

// The quoted, escaped form of a string: surrounded by double quotation marks, with quotation
// marks, backslashes and control characters escaped.
std::string quoted(std::string_view s);

// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::span<const std::uint8_t> s);
// Describes the first invalid sequence: "invalid utf-8 sequence of 1 bytes from index 3".
std::string utf8_error(std::span<const std::uint8_t> s);

using SystemTime = std::chrono::system_clock::time_point;

// Debug form of a point in time, relative to the Unix epoch ("UnixTime(-5.000000000s)").
std::string debug(SystemTime t);
// Debug form of a length of time ("4294967296s", "1.5s").
std::string debug(std::chrono::nanoseconds d);

// "%Y-%m-%dT%H:%M:%SZ" in UTC for times at or after the epoch; the debug form before it.
std::string time_text(SystemTime t);

}  // namespace pypelvane::fmt
