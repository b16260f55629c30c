#include "openpgp/parse/framing.h"

#include "openpgp/packet/byte_reader.h"
#include "openpgp/types/fmt.h"

namespace pypelvane {

namespace {

std::string num(std::uint64_t v) { return fmt::dec(v); }

bool known_or_private(PublicKeyAlgorithm a) { return a.is_named() || a.is_private(); }
bool known_or_private(HashAlgorithm a) { return a.is_named() || a.is_private(); }

std::uint32_t be32(br::Bytes d, std::size_t at) {
  return (std::uint32_t{d[at]} << 24) | (std::uint32_t{d[at + 1]} << 16) | (std::uint32_t{d[at + 2]} << 8) |
         d[at + 3];
}

// Accepted full lengths of the non-data packets.
bool size_acceptable(Tag tag, std::uint32_t n, bool future_compatible) {
  using K = Tag::Kind;
  switch (tag.kind()) {
    case K::PKESK: return n >= 5 && n < 10240;
    case K::Signature: return n >= 10 && n < 10 + 0x30000;
    case K::SKESK: return n >= 3 && n < 10240;
    case K::OnePassSig:
      // Version 3 is 13 octets; version 6 carries a salt of up to 255 octets besides the
      // fingerprint (RFC 9580 §5.4).
      if (future_compatible) {
        return n < 1024;
      }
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

}  // namespace

bool is_data_packet(Tag tag) {
  using K = Tag::Kind;
  switch (tag.kind()) {
    case K::Literal:
    case K::CompressedData:
    case K::SED:
    case K::SEIP:
    case K::AED: return true;
    default: return false;
  }
}

Status check_header(const Header& header, bool future_compatible) {
  const Tag tag = header.ctb.tag;
  const BodyLength len = header.length;
  const Tag::Kind kind = tag.kind();
  if (kind == Tag::Kind::Reserved ||
      ((kind == Tag::Kind::Unknown || kind == Tag::Kind::Private) && !future_compatible)) {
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
      return malformed("Invalid size (" + num(len.value()) + " bytes) for a " + tag.display() + " packet");
    }
    return ok();
  }

  if (len.is_indeterminate()) {
    return ok();
  }
  const std::uint32_t n = len.value();
  if (len.is_partial()) {
    // RFC 9580 §4.2.1.4: the first partial length must be at least 512 octets. Later chunks are
    // not constrained.
    if (n < 512) {
      return malformed("Partial body length must be at least 512 (got: " + num(n) + ")");
    }
    return ok();
  }
  switch (kind) {
    case Tag::Kind::SED:
      if (n <= 15) {
        return malformed(tag.display() + " packet's length must be at least 16 bytes in length (got: " + num(n) +
                         ")");
      }
      break;
    case Tag::Kind::SEIP:
      if (n <= 36) {
        return malformed(tag.display() + " packet's length minus 1 must be at least 37 bytes in length (got: " +
                         num(n) + ")");
      }
      break;
    case Tag::Kind::CompressedData:
      if (n == 0) {
        return malformed(tag.display() + " packet's length must be at least 1 byte (got (" + num(n) + ")");
      }
      break;
    case Tag::Kind::Literal:
      if (n < 6) {
        return malformed(tag.display() + " packet's length must be at least 6 bytes (got: (" + num(n) + ")");
      }
      break;
    default: break;
  }
  return ok();
}

namespace detail {

Result<std::size_t> plausibility_prelude(const Header& header) {
  using K = Tag::Kind;
  const Tag::Kind kind = header.ctb.tag.kind();
  const BodyLength len = header.length;
  switch (kind) {
    case K::Reserved:
    case K::Unknown:
    case K::Private: return std::unexpected(Error::malformed_packet("Looks like garbage"));
    case K::Signature:
    case K::PublicKey:
    case K::PublicSubkey:
    case K::SecretKey:
    case K::SecretSubkey:
    case K::Marker: break;
    default: return std::unexpected(Error::malformed_packet("Can't make an educated case"));
  }
  if (!len.is_full()) {
    return std::unexpected(Error::malformed_packet("Unexpected body length encoding: " + len.debug()));
  }
  const std::uint32_t n = len.value();
  if (kind == K::Signature) {
    if (n < 11) {
      return std::unexpected(Error::malformed_packet("Packet too short"));
    }
    return 11;
  }
  if (kind == K::Marker) {
    if (n != 3) {
      return std::unexpected(Error::malformed_packet("Unexpected packet length " + num(n)));
    }
    return 3;
  }
  if (n < 6) {
    return std::unexpected(Error::malformed_packet("Packet too short (" + num(n) + " bytes)"));
  }
  return 10;  // enough for a version 6 key; a version 4 key needs 6
}

}  // namespace detail

Status plausible_body_start(const Header& header, br::Bytes ahead) {
  using K = Tag::Kind;
  PV_TRY(detail::plausibility_prelude(header));
  const Tag::Kind kind = header.ctb.tag.kind();
  const std::uint32_t len = header.length.value();
  const auto invalid = [] { return malformed("Invalid or unsupported data"); };

  if (kind == K::Signature) {
    if (ahead.size() < 11) {
      return malformed("Short read");
    }
    // Only version 4 is probed: it is what resynchronisation meets in practice.
    if (ahead[0] == 4 && SignatureType::from_octet(ahead[1]).is_named() &&
        known_or_private(PublicKeyAlgorithm::from_octet(ahead[2])) &&
        known_or_private(HashAlgorithm::from_octet(ahead[3]))) {
      return ok();
    }
    return invalid();
  }

  if (kind == K::Marker) {
    if (ahead.size() < 3) {
      return malformed("Short read");
    }
    if (ahead[0] == 'P' && ahead[1] == 'G' && ahead[2] == 'P') {
      return ok();
    }
    return invalid();
  }

  // Key packets (RFC 9580 §5.5.2).
  if (ahead.size() < 6) {
    return malformed("Short read");
  }
  switch (ahead[0]) {
    case 4:
      return known_or_private(PublicKeyAlgorithm::from_octet(ahead[5])) ? ok() : invalid();
    case 6: {
      if (ahead.size() < 10) {
        return malformed("Short read");
      }
      // Version 6 keys were standardised in July 2024; an earlier creation time is implausible.
      const bool plausible = be32(ahead, 1) > 1722376799 &&
                             known_or_private(PublicKeyAlgorithm::from_octet(ahead[5])) && be32(ahead, 6) < len;
      return plausible ? ok() : invalid();
    }
    default: return malformed("Unknown version " + num(ahead[0]));
  }
}

}  // namespace pypelvane
