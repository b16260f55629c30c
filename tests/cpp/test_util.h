// Helpers shared by the C++ tests: reading fixtures, hex, and a small armor decoder so that tests of
// the packet layer can use armored samples before the armor reader takes part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pypelvane::testing {

inline std::filesystem::path data_dir() { return PV_TEST_DATA_DIR; }

// The octets of a text, as a vector.
inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (v < 0) {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Lower-case hexadecimal of octets.
inline std::string to_hex(std::span<const std::uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// The binary content of the last armored block in `text` (for cleartext-signed messages, the
// signature block); nullopt when there is none.
inline std::optional<std::vector<std::uint8_t>> dearmor(const std::vector<std::uint8_t>& text) {
  std::string s(text.begin(), text.end());
  auto begin = s.rfind("-----BEGIN PGP ");
  if (begin == std::string::npos || s.find("SIGNED MESSAGE", begin) == begin + 15) {
    return std::nullopt;
  }
  auto body = s.find("\n\n", begin);
  auto body_crlf = s.find("\r\n\r\n", begin);
  if (body_crlf != std::string::npos && (body == std::string::npos || body_crlf < body)) {
    body = body_crlf + 4;
  } else if (body != std::string::npos) {
    body += 2;
  } else {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = body; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '=' || c == '-') {
      // Padding, the checksum line or the footer.
      break;
    }
    int v = (c >= 'A' && c <= 'Z') ? c - 'A' : (c >= 'a' && c <= 'z') ? c - 'a' + 26 : (c >= '0' && c <= '9') ? c - '0' + 52 : c == '+' ? 62 : c == '/' ? 63 : -1;
    if (v < 0) {
      continue;
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  return out;
}

}  // namespace pypelvane::testing
