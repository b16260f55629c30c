/*
 * Works out the default buffer size from an environment variable. Parsing is kept apart from the
 * environment and from printing: one function turns text into a size and an optional warning, and
 * default_buf_size feeds it the variable, prints the warning and caches the size.
 */
#include "buffered_reader/buffered_reader.h"

#include <cstdio>
#include <cstdlib>

namespace pypelvane::br {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    // 0xC0 and 0xC1 could only start overlong forms, so they are refused here and two-byte
    // sequences need no range check below.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // Stops a sequence cut off by the end of the text before the loop reads past it.
    if (i + len > s.size()) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) {
        return false;
      }
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Decimal parse of an unsigned machine word: an optional '+', then digits only. The first fault
// met from left to right decides the message.
std::optional<std::string> parse_size(std::string_view s, std::size_t& out) {
  if (s.empty()) {
    return "cannot parse integer from empty string";
  }
  std::string_view digits = s;
  if (s[0] == '+') {
    if (s.size() == 1) {
      return "invalid digit found in string";
    }
    digits = s.substr(1);
  }
  std::size_t v = 0;
  for (const char ch : digits) {
    if (ch < '0' || ch > '9') {
      return "invalid digit found in string";
    }
    const auto d = static_cast<std::size_t>(ch - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With a 64-bit
    // size_t, 1844674407370955161 may still take a final 5 but not a 6.
    if (v > (std::numeric_limits<std::size_t>::max() - d) / 10) {
      return "number too large to fit in target type";
    }
    v = v * 10 + d;
  }
  out = v;
  return std::nullopt;
}

}  // namespace

BufferSizeSetting parse_buffer_size_setting(const char* value) {
  BufferSizeSetting setting;
  // The null test must come first, as a string_view cannot be built from a null pointer. Text that
  // is not UTF-8 gives the default without a warning, just like an unset variable.
  if (value == nullptr || !valid_utf8(value)) {
    return setting;
  }
  std::size_t n = 0;
  if (auto err = parse_size(value, n)) {
    setting.warning = "Unable to parse the value of 'PELVANE_BUFFERED_READER_BUFFER'; falling back to the default "
                      "buffer size (" +
                      fmt::dec(static_cast<std::uint64_t>(kDefaultBufferSize)) + "): " + *err;
    return setting;
  }
  // Zero is accepted, so callers that loop on this size must raise it to at least 1, as the
  // reader's data_all and skip_rest do.
  setting.size = n;
  return setting;
}

std::size_t default_buf_size() {
  // A static local is initialized once, even with several threads calling, so the warning prints
  // at most once and later changes to the environment have no effect.
  static const std::size_t size = [] {
    const BufferSizeSetting s = parse_buffer_size_setting(std::getenv("PELVANE_BUFFERED_READER_BUFFER"));
    if (s.warning) {
      std::fprintf(stderr, "%s\n", s.warning->c_str());
    }
    return s.size;
  }();
  return size;
}

}  // namespace pypelvane::br
