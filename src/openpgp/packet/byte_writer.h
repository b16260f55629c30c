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

#include "openpgp/packet/length.h"
#include "openpgp/types/endian.h"

namespace pypelvane::packet {

class ByteWriter {
 public:
  ByteWriter(std::vector<std::uint8_t>& out) : out_(&out) {}

  ByteWriter& u8(std::uint8_t v) {
    out_->push_back(v);
    return *this;
  }
  ByteWriter& be16(std::uint16_t v) { return fixed(v); }
  ByteWriter& be32(std::uint32_t v) { return fixed(v); }
  ByteWriter& be64(std::uint64_t v) { return fixed(v); }
  // Out of line: inlined into callers, GCC 12 reports overflows of the vector's range insert
  // that cannot happen.
  ByteWriter& bytes(std::span<const std::uint8_t> s);
  // The octets of `s` as they are (no terminator, no conversion).
  ByteWriter& text(std::string_view s);

  // A length in the new format of RFC 9580 §4.2.1: one octet below 192, two below 8384, else
  // 0xFF and four octets. Subpacket lengths use the same encoding (§5.2.3.7).
  ByteWriter& length(std::uint32_t n) { return bytes(encode_full_length(n).span()); }
  static constexpr std::size_t length_len(std::uint64_t n) { return full_length_size(n); }

 private:
  template <class T>
  ByteWriter& fixed(T v) {
    std::uint8_t o[sizeof v];
    store_be<T>(o, v);
    for (const std::uint8_t b : o) {
      u8(b);
    }
    return *this;
  }

  std::vector<std::uint8_t>* out_;
};

}  // namespace pypelvane::packet
