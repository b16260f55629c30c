#include "openpgp/packet/header.h"

#include <bit>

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

void put_be32(std::uint32_t v, std::vector<std::uint8_t>& out) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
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

Status write_new_length(BodyLength len, std::vector<std::uint8_t>& out) {
  switch (len.kind()) {
    case BodyLength::Kind::Full: {
      const std::uint32_t n = len.value();
      if (n < 192) {
        out.push_back(static_cast<std::uint8_t>(n));
      } else if (n < 8384) {
        const std::uint32_t v = n - 192;
        out.push_back(static_cast<std::uint8_t>((v >> 8) + 192));
        out.push_back(static_cast<std::uint8_t>(v & 0xFF));
      } else {
        out.push_back(0xFF);
        put_be32(n, out);
      }
      return ok();
    }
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
      out.push_back(static_cast<std::uint8_t>(224 + std::countr_zero(n)));
      return ok();
    }
    case BodyLength::Kind::Indeterminate:
      break;
  }
  return std::unexpected(
      Error::invalid_argument("Indeterminate lengths are not support for new format packets"));
}

Status write_new_header(Tag tag, std::uint64_t body_len, std::vector<std::uint8_t>& out) {
  if (body_len > UINT32_MAX) {
    return std::unexpected(Error::invalid_argument("Packet body of " + fmt::dec(body_len) +
                                                   " bytes cannot be written with a full length"));
  }
  out.push_back(CTB::new_format_for(tag).octet());
  return write_new_length(BodyLength::full(static_cast<std::uint32_t>(body_len)), out);
}

Status write_old_header(Tag tag, BodyLength len, OldLengthType type, std::vector<std::uint8_t>& out) {
  if (tag.octet() > 15) {
    return std::unexpected(Error::invalid_argument("Tag " + tag.display() + " cannot be written in the old format"));
  }
  out.push_back(CTB{tag, false, type}.octet());
  const std::uint32_t n = len.value();
  switch (type) {
    case OldLengthType::OneOctet:
      if (!len.is_full() || n > 0xFF) {
        return std::unexpected(Error::invalid_argument("Length does not fit one octet"));
      }
      out.push_back(static_cast<std::uint8_t>(n));
      return ok();
    case OldLengthType::TwoOctets:
      if (!len.is_full() || n > 0xFFFF) {
        return std::unexpected(Error::invalid_argument("Length does not fit two octets"));
      }
      out.push_back(static_cast<std::uint8_t>(n >> 8));
      out.push_back(static_cast<std::uint8_t>(n));
      return ok();
    case OldLengthType::FourOctets:
      if (!len.is_full()) {
        return std::unexpected(Error::invalid_argument("Old format lengths cannot be partial"));
      }
      put_be32(n, out);
      return ok();
    case OldLengthType::Indeterminate:
      return ok();
  }
  return ok();
}

Result<BodyLength> parse_new_length(std::span<const std::uint8_t>& in) {
  if (in.empty()) {
    return std::unexpected(Error::unexpected_eof("EOF"));
  }
  const std::uint8_t o = in[0];
  if (o < 192) {
    in = in.subspan(1);
    return BodyLength::full(o);
  }
  if (o < 224) {
    if (in.size() < 2) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    const std::uint32_t n = ((std::uint32_t{o} - 192) << 8) + in[1] + 192;
    in = in.subspan(2);
    return BodyLength::full(n);
  }
  if (o == 255) {
    if (in.size() < 5) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    const std::uint32_t n = (std::uint32_t{in[1]} << 24) | (std::uint32_t{in[2]} << 16) |
                            (std::uint32_t{in[3]} << 8) | in[4];
    in = in.subspan(5);
    return BodyLength::full(n);
  }
  in = in.subspan(1);
  return BodyLength::partial(1u << (o & 0x1F));
}

}  // namespace pypelvane
