#include "openpgp/packet/header.h"

#include <bit>

#include "openpgp/packet/byte_reader.h"
#include "openpgp/types/fmt.h"

namespace pypelvane {

namespace {

std::string binary_octet(std::uint8_t o) {
  std::string s = "0b";
  for (int i = 7; i >= 0; --i) {
    s += ((o >> i) & 1) ? '1' : '0';
  }
  return s;
}

}  // namespace

Result<CTB> CTB::parse(std::uint8_t octet) {
  if ((octet & 0x80) == 0) {
    std::string msg = "Malformed CTB: MSB of ptag (" + binary_octet(octet) + ") not set";
    if (octet == '-') {
      msg += " (ptag is a dash, perhaps this is an ASCII-armor encoded message)";
    }
    msg += '.';
    return std::unexpected(Error::malformed_packet(std::move(msg)));
  }
  if (octet & 0x40) {
    return CTB{Tag::from_octet(octet & 0x3F), true, OldLengthType::OneOctet};
  }
  return CTB{Tag::from_octet((octet >> 2) & 0x0F), false, static_cast<OldLengthType>(octet & 0x03)};
}

std::uint8_t CTB::octet() const {
  if (new_format) {
    return static_cast<std::uint8_t>(0xC0 | (tag.octet() & 0x3F));
  }
  return static_cast<std::uint8_t>(0x80 | ((tag.octet() & 0x0F) << 2) | static_cast<std::uint8_t>(length_type));
}

std::string BodyLength::debug() const {
  switch (kind_) {
    case Kind::Full: return "Full(" + fmt::dec(static_cast<std::uint64_t>(n_)) + ")";
    case Kind::Partial: return "Partial(" + fmt::dec(static_cast<std::uint64_t>(n_)) + ")";
    case Kind::Indeterminate: return "Indeterminate";
  }
  return "Indeterminate";
}

Status write_new_length(BodyLength len, ByteWriter out) {
  switch (len.kind()) {
    case BodyLength::Kind::Full:
      out.length(len.value());
      return ok();
    case BodyLength::Kind::Partial: {
      const std::uint32_t n = len.value();
      if (n > (1u << 30)) {
        return std::unexpected(
            Error::invalid_argument("Partial length too large: " + fmt::dec(static_cast<std::uint64_t>(n))));
      }
      if (!std::has_single_bit(n)) {
        return std::unexpected(
            Error::invalid_argument("Not a power of two: " + fmt::dec(static_cast<std::uint64_t>(n))));
      }
      out.u8(static_cast<std::uint8_t>(224 + std::countr_zero(n)));
      return ok();
    }
    case BodyLength::Kind::Indeterminate:
      break;
  }
  return std::unexpected(
      Error::invalid_argument("Indeterminate lengths are not support for new format packets"));
}

Status write_new_header(Tag tag, std::uint64_t body_len, ByteWriter out) {
  if (body_len > UINT32_MAX) {
    return std::unexpected(Error::invalid_argument("Packet body of " + fmt::dec(body_len) +
                                                   " bytes cannot be written with a full length"));
  }
  out.u8(CTB::new_format_for(tag).octet());
  return write_new_length(BodyLength::full(static_cast<std::uint32_t>(body_len)), out);
}

Status write_old_header(Tag tag, BodyLength len, OldLengthType type, ByteWriter out) {
  if (tag.octet() > 15) {
    return std::unexpected(Error::invalid_argument("Tag " + tag.display() + " cannot be written in the old format"));
  }
  out.u8(CTB{tag, false, type}.octet());
  const std::uint32_t n = len.value();
  switch (type) {
    case OldLengthType::OneOctet:
      if (!len.is_full() || n > 0xFF) {
        return std::unexpected(Error::invalid_argument("Length does not fit one octet"));
      }
      out.u8(static_cast<std::uint8_t>(n));
      return ok();
    case OldLengthType::TwoOctets:
      if (!len.is_full() || n > 0xFFFF) {
        return std::unexpected(Error::invalid_argument("Length does not fit two octets"));
      }
      out.be16(static_cast<std::uint16_t>(n));
      return ok();
    case OldLengthType::FourOctets:
      if (!len.is_full()) {
        return std::unexpected(Error::invalid_argument("Old format lengths cannot be partial"));
      }
      out.be32(n);
      return ok();
    case OldLengthType::Indeterminate:
      return ok();
  }
  return ok();
}

Result<BodyLength> parse_new_length(std::span<const std::uint8_t>& in) {
  ByteReader r(in);
  PV_TRY_ASSIGN(const std::uint8_t o, r.u8());
  BodyLength len = BodyLength::partial(1u << (o & 0x1F));
  if (o < 192) {
    len = BodyLength::full(o);
  } else if (o < 224) {
    PV_TRY_ASSIGN(const std::uint8_t second, r.u8());
    len = BodyLength::full(((std::uint32_t{o} - 192) << 8) + second + 192);
  } else if (o == 255) {
    PV_TRY_ASSIGN(const std::uint32_t n, r.be32());
    len = BodyLength::full(n);
  }
  in = r.peek_rest();
  return len;
}

}  // namespace pypelvane
