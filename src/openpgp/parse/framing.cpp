/*
 * Guesses from a packet's header and the first octets of its body whether the packet is real. The
 * check on the header alone comes first: it rejects unsuitable tags and lengths and says how many
 * body octets are worth reading ahead. The body check then repeats it and compares version, type
 * and algorithm octets with known values. Only signatures, keys and markers can pass, and nothing
 * is consumed or remembered between calls.
 */
#include "openpgp/parse/framing.h"

#include "openpgp/packet/byte_reader.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::parse {

namespace {

std::string num(std::uint64_t v) { return fmt::dec(v); }

// Private-use algorithms count as plausible too; an octet that is neither named nor private makes
// the probe fail.
bool known_or_private(types::PublicKeyAlgorithm a) { return a.is_named() || a.is_private(); }
bool known_or_private(types::HashAlgorithm a) { return a.is_named() || a.is_private(); }

}  // namespace

namespace detail {

Result<std::size_t> plausibility_prelude(const packet::Header& header) {
  using K = types::Tag::Kind;
  const types::Tag::Kind kind = header.ctb.tag.kind();
  const packet::BodyLength len = header.length;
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
  // Partial and indeterminate lengths are turned away here, before value() is used for the size
  // checks.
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
  // The minimum is below the 10 octets asked for, because the version is not known yet. The octets
  // ahead may therefore be fewer than 10, and the body check tests their number again for each
  // version.
  if (n < 6) {
    return std::unexpected(Error::malformed_packet("Packet too short (" + num(n) + " bytes)"));
  }
  return 10;  // enough for a version 6 key; a version 4 key needs 6
}

}  // namespace detail

Status plausible_body_start(const packet::Header& header, br::Bytes ahead) {
  using K = types::Tag::Kind;
  // Repeated so that direct callers get the header checks too. It also leaves only signatures,
  // markers and keys, so whatever passes the two branches below is a key.
  PV_TRY(detail::plausibility_prelude(header));
  const types::Tag::Kind kind = header.ctb.tag.kind();
  const std::uint32_t len = header.length.value();
  const auto invalid = [] { return packet::malformed("Invalid or unsupported data"); };

  if (kind == K::Signature) {
    if (ahead.size() < 11) {
      return packet::malformed("Short read");
    }
    // Only version 4 is probed: it is what resynchronisation meets in practice.
    if (ahead[0] == 4 && types::SignatureType::from_octet(ahead[1]).is_named() &&
        known_or_private(types::PublicKeyAlgorithm::from_octet(ahead[2])) &&
        known_or_private(types::HashAlgorithm::from_octet(ahead[3]))) {
      return ok();
    }
    return invalid();
  }

  if (kind == K::Marker) {
    if (ahead.size() < 3) {
      return packet::malformed("Short read");
    }
    if (ahead[0] == 'P' && ahead[1] == 'G' && ahead[2] == 'P') {
      return ok();
    }
    return invalid();
  }

  // Key packets (RFC 9580 §5.5.2).
  if (ahead.size() < 6) {
    return packet::malformed("Short read");
  }
  switch (ahead[0]) {
    case 4:
      return known_or_private(types::PublicKeyAlgorithm::from_octet(ahead[5])) ? ok() : invalid();
    // Octets 6 to 9 give the length of the key material, which must be below the body length: in a
    // body of 42 octets, 32 passes and 42 does not.
    case 6: {
      if (ahead.size() < 10) {
        return packet::malformed("Short read");
      }
      // Version 6 keys were standardised in July 2024; an earlier creation time is implausible.
      const bool plausible = load_be<std::uint32_t>(ahead.data() + 1) > 1722376799 &&
                             known_or_private(types::PublicKeyAlgorithm::from_octet(ahead[5])) &&
                             load_be<std::uint32_t>(ahead.data() + 6) < len;
      return plausible ? ok() : invalid();
    }
    default: return packet::malformed("Unknown version " + num(ahead[0]));
  }
}

}  // namespace pypelvane::parse
