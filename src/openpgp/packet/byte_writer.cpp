/*
 * Appends octet strings and text unchanged to the end of the caller's buffer, returning the writer
 * for chaining.
 */
#include "openpgp/packet/byte_writer.h"

namespace pypelvane::packet {

ByteWriter& ByteWriter::bytes(std::span<const std::uint8_t> s) {
  out_->insert(out_->end(), s.begin(), s.end());
  return *this;
}

ByteWriter& ByteWriter::text(std::string_view s) {
  out_->insert(out_->end(), s.begin(), s.end());
  return *this;
}

}  // namespace pypelvane::packet
