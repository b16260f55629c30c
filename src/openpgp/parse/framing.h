// Reading packet headers from a buffered reader and probing whether the octets after a header
// look like a real packet (RFC 9580 §4.2, RFC 4880 §4.2). Whether a header suits its tag is
// decided by check_header (packet/header.h).
#pragma once

#include "buffered_reader/buffered_reader.h"
#include "openpgp/packet/header.h"

namespace pypelvane::parse {

// Runs `parse` (a function of a ByteReader) over the octets ahead in `r`, at most `max` of them,
// and consumes what it read, whether it succeeded or not. The field codecs of packet/ are written
// once, over spans; this is how buffered input uses them.
template <class C, class F>
auto parse_ahead(br::BufferedReader<C>& r, std::size_t max, F&& parse)
    -> decltype(parse(std::declval<packet::ByteReader&>())) {
  PV_TRY_ASSIGN(const br::Bytes ahead, r.data(max));
  packet::ByteReader in(ahead.first(std::min(ahead.size(), max)));
  auto result = parse(in);
  r.consume(std::min(ahead.size(), max) - in.remaining());
  return result;
}

// Reads and consumes a new-format body length (RFC 9580 §4.2.1). Short input fails with an
// unexpected end of file.
template <class C>
Result<packet::BodyLength> read_new_length(br::BufferedReader<C>& r) {
  return parse_ahead(r, 5, [](packet::ByteReader& in) { return read_new_length(in); });
}

// Reads and consumes a packet header: the CTB, then the body length in the CTB's format. Fails
// only on a malformed CTB (MalformedPacket) or short input (unexpected end of file).
template <class C>
Result<packet::Header> parse_header(br::BufferedReader<C>& r) {
  return parse_ahead(r, packet::kMaxHeaderLen, [](packet::ByteReader& in) { return parse_header(in); });
}

namespace detail {
// The probe's checks on the header alone; on success, how many body octets it wants to see.
Result<std::size_t> plausibility_prelude(const packet::Header& header);
}  // namespace detail

// Whether `ahead`, the first octets of the body (as many as are available), look like the start
// of a real packet of the header's tag. Fails with MalformedPacket and a short reason.
Status plausible_body_start(const packet::Header& header, br::Bytes ahead);

// The same, reading ahead in `r` (positioned at the body) without consuming.
template <class C>
Status plausible(br::BufferedReader<C>& r, const packet::Header& header) {
  PV_TRY_ASSIGN(const std::size_t want, detail::plausibility_prelude(header));
  PV_TRY_ASSIGN(const br::Bytes ahead, r.data(want));
  return plausible_body_start(header, ahead);
}

}  // namespace pypelvane::parse
