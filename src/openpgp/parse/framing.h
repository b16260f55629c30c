// Reading packet headers from a buffered reader and probing whether the octets after a header
// look like a real packet (RFC 9580 §4.2, RFC 4880 §4.2). Whether a header suits its tag is
// decided by check_header (packet/header.h).
#pragma once

#include "buffered_reader/buffered_reader.h"
#include "openpgp/packet/header.h"

namespace pypelvane {

// Reads and consumes a new-format body length (RFC 9580 §4.2.1). Short input fails with the
// reader's unexpected end of file.
template <class C>
Result<BodyLength> read_new_length(br::BufferedReader<C>& r) {
  PV_TRY_ASSIGN(const br::Bytes first, r.data_consume_strict(1));
  const std::uint8_t o = first[0];
  if (o < 192) {
    return BodyLength::full(o);
  }
  if (o < 224) {
    PV_TRY_ASSIGN(const br::Bytes second, r.data_consume_strict(1));
    return BodyLength::full(((std::uint32_t{o} - 192) << 8) + second[0] + 192);
  }
  if (o == 255) {
    PV_TRY_ASSIGN(const std::uint32_t n, r.read_u32_be());
    return BodyLength::full(n);
  }
  return BodyLength::partial(1u << (o & 0x1F));
}

// Reads and consumes an old-format body length of the given type (RFC 4880 §4.2.1).
template <class C>
Result<BodyLength> read_old_length(br::BufferedReader<C>& r, OldLengthType type) {
  switch (type) {
    case OldLengthType::OneOctet: {
      PV_TRY_ASSIGN(const br::Bytes d, r.data_consume_strict(1));
      return BodyLength::full(d[0]);
    }
    case OldLengthType::TwoOctets: {
      PV_TRY_ASSIGN(const std::uint16_t n, r.read_u16_be());
      return BodyLength::full(n);
    }
    case OldLengthType::FourOctets: {
      PV_TRY_ASSIGN(const std::uint32_t n, r.read_u32_be());
      return BodyLength::full(n);
    }
    case OldLengthType::Indeterminate:
      break;
  }
  return BodyLength::indeterminate();
}

// Reads and consumes a packet header: the CTB, then the body length in the CTB's format. Fails
// only on a malformed CTB (MalformedPacket) or short input (unexpected end of file).
template <class C>
Result<Header> parse_header(br::BufferedReader<C>& r) {
  PV_TRY_ASSIGN(const br::Bytes d, r.data_consume_strict(1));
  PV_TRY_ASSIGN(const CTB ctb, CTB::parse(d[0]));
  if (ctb.new_format) {
    PV_TRY_ASSIGN(const BodyLength len, read_new_length(r));
    return Header{ctb, len};
  }
  PV_TRY_ASSIGN(const BodyLength len, read_old_length(r, ctb.length_type));
  return Header{ctb, len};
}

namespace detail {
// The probe's checks on the header alone; on success, how many body octets it wants to see.
Result<std::size_t> plausibility_prelude(const Header& header);
}  // namespace detail

// Whether `ahead`, the first octets of the body (as many as are available), look like the start
// of a real packet of the header's tag. Fails with MalformedPacket and a short reason.
Status plausible_body_start(const Header& header, br::Bytes ahead);

// The same, reading ahead in `r` (positioned at the body) without consuming.
template <class C>
Status plausible(br::BufferedReader<C>& r, const Header& header) {
  PV_TRY_ASSIGN(const std::size_t want, detail::plausibility_prelude(header));
  PV_TRY_ASSIGN(const br::Bytes ahead, r.data(want));
  return plausible_body_start(header, ahead);
}

}  // namespace pypelvane
