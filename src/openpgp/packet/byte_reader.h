// A forward-only, bounds-checked reader over a byte span: every read either succeeds or fails
// with "unexpected end of file" without moving. The packet body parsers read fields through it
// and call expect_end() where a body must be used up. A length-delimited part of a body is read
// through a child reader (sub, *_prefixed), bounded to that part:
//
//   PV_TRY_ASSIGN(ByteReader material, r.be32_prefixed());   // a v6 key's public material
//   PV_TRY_ASSIGN(k.mpis, parse_public_material(k.pk_algo, material));
//   PV_TRY(material.expect_end());
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "openpgp/types/endian.h"
#include "openpgp/types/error.h"
#include "openpgp/types/openpgp_error.h"

namespace pypelvane::packet {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Everything not read yet, without consuming it.
  std::span<const std::uint8_t> peek_rest() const { return data_; }

  Result<std::uint8_t> u8() {
    PV_TRY_ASSIGN(const auto d, get(1));
    return d[0];
  }
  Result<std::uint16_t> be16() {
    PV_TRY_ASSIGN(const auto d, get(2));
    return load_be<std::uint16_t>(d.data());
  }
  Result<std::uint32_t> be32() {
    PV_TRY_ASSIGN(const auto d, get(4));
    return load_be<std::uint32_t>(d.data());
  }
  Result<std::span<const std::uint8_t>> take(std::size_t n) { return get(n); }

  // A reader over the next `n` octets, which this one skips. The child fails at its own end;
  // whether it must be used up is for the caller to say (expect_end).
  Result<ByteReader> sub(std::size_t n) {
    PV_TRY_ASSIGN(const auto d, get(n));
    return ByteReader(d);
  }
  // A reader over a field preceded by its length in one, two or four octets (big-endian). Fails
  // without moving when the length or the field is cut short.
  Result<ByteReader> u8_prefixed() { return prefixed(1); }
  Result<ByteReader> be16_prefixed() { return prefixed(2); }
  Result<ByteReader> be32_prefixed() { return prefixed(4); }

  std::span<const std::uint8_t> rest() {
    auto v = data_;
    data_ = {};
    return v;
  }
  // Succeeds when everything has been read; octets left over fail with "Excess data after
  // packet" (InvalidOperation, see is_excess_data).
  Status expect_end() const {
    if (!data_.empty()) {
      return std::unexpected(Error::invalid_operation(kExcessData));
    }
    return ok();
  }

  static constexpr const char* kExcessData = "Excess data after packet";

 private:
  static std::unexpected<Error> eof() { return std::unexpected(Error::unexpected_eof("EOF")); }

  // The one bounds check: the next `n` octets, consumed, or a failure that consumes nothing.
  Result<std::span<const std::uint8_t>> get(std::size_t n) {
    if (data_.size() < n) {
      return eof();
    }
    auto v = data_.first(n);
    data_ = data_.subspan(n);
    return v;
  }

  Result<ByteReader> prefixed(std::size_t len_octets) {
    ByteReader ahead = *this;
    PV_TRY_ASSIGN(const auto len, ahead.get(len_octets));
    PV_TRY_ASSIGN(const auto field, ahead.get(static_cast<std::size_t>(load_be_n(len.data(), len_octets))));
    *this = ahead;
    return ByteReader(field);
  }

  std::span<const std::uint8_t> data_;
};

// Whether `e` is the failure of ByteReader::expect_end.
inline bool is_excess_data(const Error& e) {
  return e.is(ErrorKind::InvalidOperation) && e.openpgp()->detail() == ByteReader::kExcessData;
}

// A MalformedPacket failure with `text`, the usual way a body codec rejects its input.
inline std::unexpected<Error> malformed(std::string text) {
  return std::unexpected(Error::malformed_packet(std::move(text)));
}

}  // namespace pypelvane::packet
