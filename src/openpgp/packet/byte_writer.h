// The writing twin of ByteReader: appends big-endian integers, body lengths and octet strings to
// a growable buffer. A ByteWriter is a view of the buffer, passed by value like a span; a
// std::vector<std::uint8_t> converts to one, so writers can be called with either.
//
//   void write_header(const Thing& t, ByteWriter out) {
//     out.u8(t.version).be32(t.created).bytes(t.fingerprint);
//   }
//
// Writing cannot fail: whether a value fits its field is for the caller to check first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pypelvane {

class ByteWriter {
 public:
  ByteWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  ByteWriter& u8(std::uint8_t v) {
    out_->push_back(v);
    return *this;
  }
  ByteWriter& be16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v >> 8)).u8(static_cast<std::uint8_t>(v)); }
  ByteWriter& be32(std::uint32_t v) {
    return be16(static_cast<std::uint16_t>(v >> 16)).be16(static_cast<std::uint16_t>(v));
  }
  // Out of line: inlined into callers, GCC 12 reports overflows of the vector's range insert
  // that cannot happen.
  ByteWriter& bytes(std::span<const std::uint8_t> s);
  // The octets of `s` as they are (no terminator, no conversion).
  ByteWriter& text(std::string_view s);

  // A length in the new format of RFC 9580 §4.2.1: one octet below 192, two below 8384, else
  // 0xFF and four octets. Subpacket lengths use the same encoding (§5.2.3.7).
  ByteWriter& length(std::uint32_t n) {
    if (n < 192) {
      return u8(static_cast<std::uint8_t>(n));
    }
    if (n < 8384) {
      const std::uint32_t v = n - 192;
      return u8(static_cast<std::uint8_t>((v >> 8) + 192)).u8(static_cast<std::uint8_t>(v));
    }
    return u8(0xFF).be32(n);
  }
  static constexpr std::size_t length_len(std::uint64_t n) { return n < 192 ? 1 : n < 8384 ? 2 : 5; }

 private:
  std::vector<std::uint8_t>* out_;
};

}  // namespace pypelvane
