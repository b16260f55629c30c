/*
 * Reads, writes and checks packet headers in both OpenPGP formats. Parsing turns the first octet
 * into a CTB, whose format decides how the length is read; it does not judge whether tag and
 * length belong together. That is left to check_header, which applies one set of rules to data
 * packets and another to the rest. The writers go the other way, from tag and length to octets
 * appended to the caller's buffer.
 */
#include "openpgp/packet/header.h"

#include "openpgp/types/fmt.h"

namespace pypelvane::packet {

namespace {

// Accepted full lengths of the non-data packets.
bool size_acceptable(types::Tag tag, std::uint32_t n, bool future_compatible) {
  using K = types::Tag::Kind;
  // Upper bounds written with < are exclusive: a PKESK of 10239 octets passes and one of 10240
  // does not.
  switch (tag.kind()) {
    case K::PKESK: return n >= 5 && n < 10240;
    case K::Signature: return n >= 10 && n < 10 + 0x30000;
    case K::SKESK: return n >= 3 && n < 10240;
    case K::OnePassSig:
      // Version 3 is 13 octets; version 6 carries a salt of up to 255 octets besides the
      // fingerprint (RFC 9580 §5.4).
      if (future_compatible) {
        // The lower bound goes too, so even a length of 0 passes in this mode.
        return n < 1024;
      }
      // The version 6 range is 38 fixed octets, 32 of them the fingerprint, plus the salt: 38 + 0
      // up to 38 + 255 = 293.
      return n == 13 || (n >= 38 && n < 294);
    case K::SecretKey:
    case K::PublicKey:
    case K::SecretSubkey:
    case K::PublicSubkey: return n >= 7 && n < 1048576;
    case K::Marker: return n == 3;
    case K::UserID: return n < 32768;
    case K::UserAttribute: return n >= 2;
    case K::MDC: return n == 20;
    default: return true;  // Trust, Padding, and with future_compatible Unknown and Private
  }
}

std::string binary_octet(std::uint8_t o) {
  std::string s = "0b";
  for (int i = 7; i >= 0; --i) {
    s += ((o >> i) & 1) ? '1' : '0';
  }
  return s;
}

}  // namespace

// Bit 6 selects the format. 0xC6 is new format with tag 6 in its low six bits. 0x99 is old format:
// bits 5 to 2 give tag 6 and the low two bits give length type 1. For the new format length_type
// is just a placeholder.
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
    return CTB{types::Tag::from_octet(octet & 0x3F), true, OldLengthType::OneOctet};
  }
  return CTB{types::Tag::from_octet((octet >> 2) & 0x0F), false, static_cast<OldLengthType>(octet & 0x03)};
}

// The inverse of parse: old-format tag 6 with length type 1 gives 0x80 | 0x18 | 0x01 = 0x99. The
// old form has room for four tag bits, so larger tags must be refused beforehand, as
// write_old_header does.
std::uint8_t CTB::octet() const {
  if (new_format) {
    return static_cast<std::uint8_t>(0xC0 | (tag.octet() & 0x3F));
  }
  return static_cast<std::uint8_t>(0x80 | ((tag.octet() & 0x0F) << 2) | static_cast<std::uint8_t>(length_type));
}

Status write_new_length(BodyLength len, ByteWriter out) {
  PV_TRY_ASSIGN(const LengthOctets octets, encode_new_length(len));
  out.bytes(octets.span());
  return ok();
}

Status write_new_header(types::Tag tag, std::uint64_t body_len, ByteWriter out) {
  // Checked before anything is written, and it keeps the cast to 32 bits below from cutting the
  // length short.
  if (body_len > UINT32_MAX) {
    return std::unexpected(Error::invalid_argument("Packet body of " + fmt::dec(body_len) +
                                                   " bytes cannot be written with a full length"));
  }
  out.u8(CTB::new_format_for(tag).octet());
  return write_new_length(BodyLength::full(static_cast<std::uint32_t>(body_len)), out);
}

Status write_old_header(types::Tag tag, BodyLength len, OldLengthType type, ByteWriter out) {
  // Without this test octet() would mask the tag to four bits, and tag 18 would be written as tag
  // 2.
  if (tag.octet() > 15) {
    return std::unexpected(Error::invalid_argument("Tag " + tag.display() + " cannot be written in the old format"));
  }
  // The length is checked before the CTB is written: a refused header leaves nothing behind.
  PV_TRY_ASSIGN(const LengthOctets octets, encode_old_length(len, type));
  out.u8(CTB{tag, false, type}.octet()).bytes(octets.span());
  return ok();
}

Result<BodyLength> parse_new_length(std::span<const std::uint8_t>& in) {
  ByteReader r(in);
  // A failure returns here, before `in` is reassigned, so the caller's span does not move on short
  // input.
  PV_TRY_ASSIGN(const BodyLength len, read_new_length(r));
  in = r.peek_rest();
  return len;
}

bool is_data_packet(types::Tag tag) {
  using K = types::Tag::Kind;
  switch (tag.kind()) {
    case K::Literal:
    case K::CompressedData:
    case K::SED:
    case K::SEIP:
    case K::AED: return true;
    default: return false;
  }
}

// Takes the parsed header alone, so it can run before the body has been read.
Status check_header(const Header& header, bool future_compatible) {
  const types::Tag tag = header.ctb.tag;
  const BodyLength len = header.length;
  const types::Tag::Kind kind = tag.kind();
  // Reserved is refused even with future_compatible. Unknown and Private tags let through here
  // still go through the non-data rules below, so they need a full length.
  if (kind == types::Tag::Kind::Reserved ||
      ((kind == types::Tag::Kind::Unknown || kind == types::Tag::Kind::Private) && !future_compatible)) {
    return std::unexpected(Error::unsupported_packet_type(tag));
  }

  if (!is_data_packet(tag)) {
    if (len.is_partial()) {
      return malformed("Partial Body Chunking not allowed for " + tag.display() + " packets");
    }
    if (len.is_indeterminate()) {
      return malformed("Indeterminite length encoding not allowed for " + tag.display() + " packets");
    }
    if (!size_acceptable(tag, len.value(), future_compatible)) {
      return malformed("Invalid size (" + fmt::dec(len.value()) + " bytes) for a " + tag.display() + " packet");
    }
    return ok();
  }

  // Indeterminate lengths have no value to test, so they are accepted before len.value() is read.
  if (len.is_indeterminate()) {
    return ok();
  }
  const std::uint32_t n = len.value();
  // A partial length covers just the first chunk, so the minimum body sizes below are applied to
  // full lengths alone.
  if (len.is_partial()) {
    // RFC 9580 §4.2.1.4: the first partial length must be at least 512 octets. Later chunks are
    // not constrained.
    if (n < 512) {
      return malformed("Partial body length must be at least 512 (got: " + fmt::dec(n) + ")");
    }
    return ok();
  }
  // Minimums for full lengths: a SED body of 15 octets is refused and one of 16 passes. AED has no
  // minimum here and reaches the default.
  switch (kind) {
    case types::Tag::Kind::SED:
      if (n <= 15) {
        return malformed(tag.display() + " packet's length must be at least 16 bytes in length (got: " + fmt::dec(n) +
                         ")");
      }
      break;
    case types::Tag::Kind::SEIP:
      if (n <= 36) {
        return malformed(tag.display() + " packet's length minus 1 must be at least 37 bytes in length (got: " +
                         fmt::dec(n) + ")");
      }
      break;
    case types::Tag::Kind::CompressedData:
      if (n == 0) {
        return malformed(tag.display() + " packet's length must be at least 1 byte (got (" + fmt::dec(n) + ")");
      }
      break;
    case types::Tag::Kind::Literal:
      if (n < 6) {
        return malformed(tag.display() + " packet's length must be at least 6 bytes (got: (" + fmt::dec(n) + ")");
      }
      break;
    default: break;
  }
  return ok();
}

// A failure can leave `r` past the CTB octet, since that is consumed before the length is read. A
// caller that wants to retry with more input should keep its own copy of the reader.
Result<Header> parse_header(ByteReader& r) {
  PV_TRY_ASSIGN(const std::uint8_t octet, r.u8());
  PV_TRY_ASSIGN(const CTB ctb, CTB::parse(octet));
  if (ctb.new_format) {
    PV_TRY_ASSIGN(const BodyLength len, read_new_length(r));
    return Header{ctb, len};
  }
  PV_TRY_ASSIGN(const BodyLength len, read_old_length(r, ctb.length_type));
  return Header{ctb, len};
}

// Needs the header octets, not the body. ASCII text fails at the first octet because its bit 7 is
// clear; empty or cut-short input also gives false.
bool starts_with_valid_header(std::span<const std::uint8_t> octets) {
  ByteReader r(octets);
  const auto header = parse_header(r);
  return header && check_header(*header, false).has_value();
}

}  // namespace pypelvane::packet
