// A forward-only, bounds-checked reader over a byte span: every read either succeeds or fails
// with "unexpected end of file" without moving. The packet body parsers read fields through it
// and call expect_end() where a body must be used up.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "openpgp/types/error.h"
#include "openpgp/types/openpgp_error.h"

namespace pypelvane {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  // Everything not read yet, without consuming it.
  std::span<const std::uint8_t> peek_rest() const { return data_; }

  Result<std::uint8_t> u8() {
    if (data_.empty()) {
      return eof();
    }
    std::uint8_t v = data_[0];
    data_ = data_.subspan(1);
    return v;
  }
  Result<std::uint16_t> be16() {
    if (data_.size() < 2) {
      return eof();
    }
    auto v = static_cast<std::uint16_t>((data_[0] << 8) | data_[1]);
    data_ = data_.subspan(2);
    return v;
  }
  Result<std::uint32_t> be32() {
    if (data_.size() < 4) {
      return eof();
    }
    std::uint32_t v = (std::uint32_t{data_[0]} << 24) | (std::uint32_t{data_[1]} << 16) |
                      (std::uint32_t{data_[2]} << 8) | data_[3];
    data_ = data_.subspan(4);
    return v;
  }
  Result<std::span<const std::uint8_t>> take(std::size_t n) {
    if (data_.size() < n) {
      return eof();
    }
    auto v = data_.first(n);
    data_ = data_.subspan(n);
    return v;
  }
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

}  // namespace pypelvane
