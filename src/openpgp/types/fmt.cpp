/*
 * Produces the text forms of integers, octets, strings and times, and the message of a failed
 * invariant. Integers go through one std::to_chars wrapper, which the escaping, time and error
 * texts build on. UTF-8 checking rests on a single scan for the first bad index, which both the
 * yes/no answer and the error text use. Both debug forms share one formatter working on signed
 * nanoseconds.
 */
#include "openpgp/types/fmt.h"

#include <charconv>
#include <ctime>

#include "openpgp/types/invariant.h"

namespace pypelvane {

// Does not return normally: it throws InvariantViolation with the text "what (at file:line)".
void invariant_failed(std::string_view what, std::source_location where) {
  std::string msg(what);
  msg += " (at ";
  msg += where.file_name();
  msg += ':';
  msg += fmt::dec(static_cast<std::uint64_t>(where.line()));
  msg += ')';
  throw InvariantViolation(msg);
}

}  // namespace pypelvane

namespace pypelvane::fmt {

namespace {

template <class T>
std::string to_chars_string(T v, int base = 10) {
  // The longest results, a signed 64-bit minimum or an unsigned maximum in decimal, take 20
  // characters, so the conversion cannot run out of room and ec can be ignored.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, base);
  (void)ec;
  return std::string(buf, end);
}

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

}  // namespace

std::string dec(std::int64_t v) { return to_chars_string(v); }
std::string dec(std::uint64_t v) { return to_chars_string(v); }
std::string hex_lower(std::uint64_t v) { return to_chars_string(v, 16); }

std::string hex(std::span<const std::uint8_t> octets, bool pretty, Case c) {
  const char* digits = c == Case::Upper ? kHexUpper : kHexLower;
  std::string out;
  out.reserve(octets.size() * 2 + (pretty ? octets.size() / 2 : 0));
  for (std::size_t i = 0; i < octets.size(); ++i) {
    // Octets 01 02 03 become "0102 03"; skipping i == 0 avoids a leading space.
    if (pretty && i > 0 && i % 2 == 0) {
      out += ' ';
    }
    out += digits[octets[i] >> 4];
    out += digits[octets[i] & 0xF];
  }
  return out;
}

std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (char c : s) {
    // Where char is signed, octets from 0x80 up would be negative and count as control characters
    // below; as unsigned they pass through unchanged.
    const auto ch = static_cast<unsigned char>(c);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20 || ch == 0x7F) {
          out += "\\u{";
          out += hex_lower(ch);
          out += '}';
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid there.
std::size_t utf8_sequence_len(std::span<const std::uint8_t> s, std::size_t i) {
  const std::uint8_t c = s[i];
  if (c < 0x80) {
    return 1;
  }
  std::size_t n = 0;
  // Bounds for the second octet only; some lead octets narrow them to exclude overlong forms (E0,
  // F0), surrogates (ED) and values above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Catches a sequence cut off by the end of input, and must precede the reads below.
  if (i + n > s.size()) {
    return 0;
  }
  if (s[i + 1] < lo || s[i + 1] > hi) {
    return 0;
  }
  for (std::size_t k = 2; k < n; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) {
      return 0;
    }
  }
  return n;
}

std::size_t first_invalid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8_sequence_len(s, i);
    if (n == 0) {
      return i;
    }
    // n is at least 1 here, so the scan always advances.
    i += n;
  }
  return s.size();
}

// Seconds and a non-negative nanosecond remainder, as "S.NNNNNNNNN" trimmed of trailing zeros
// (but keeping at least one fractional digit when there is a fraction).
std::string seconds_text(std::int64_t ns_total) {
  const bool negative = ns_total < 0;
  // Work on the magnitude; the most negative value cannot be negated in 64 bits.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(ns_total) : static_cast<std::uint64_t>(ns_total);
  std::string out = negative ? "-" : "";
  out += dec(magnitude / 1'000'000'000);
  if (const std::uint64_t frac = magnitude % 1'000'000'000; frac != 0) {
    std::string digits = dec(frac);
    // Restores leading zeros lost by dec: 5,000,000 ns gives "5000000", padded to "005000000" and
    // trimmed to "005". Since frac is not zero, the trimming stops before the string is empty.
    digits.insert(0, 9 - digits.size(), '0');
    while (digits.back() == '0') {
      digits.pop_back();
    }
    out += '.';
    out += digits;
  }
  return out;
}

}  // namespace

bool valid_utf8(std::span<const std::uint8_t> s) { return first_invalid_utf8(s) == s.size(); }

std::string utf8_error(std::span<const std::uint8_t> s) {
  const std::size_t at = first_invalid_utf8(s);
  if (at == s.size()) {
    return "valid utf-8";
  }
  return "invalid utf-8 sequence from index " + dec(static_cast<std::uint64_t>(at));
}

std::string debug(SystemTime t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return "UnixTime(" + seconds_text(ns) + "s)";
}

std::string debug(std::chrono::nanoseconds d) { return seconds_text(d.count()) + "s"; }

std::string time_text(SystemTime t) {
  if (t < SystemTime{}) {
    return debug(t);
  }
  // Drops the fraction: 1.9 s after the epoch prints as 1970-01-01T00:00:01Z.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace pypelvane::fmt
