// Packet headers (RFC 9580 §4.2): the cipher type byte (CTB) and the body length, in the new
// and the old format (the length fields themselves are coded in packet/length.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/byte_writer.h"
#include "openpgp/packet/length.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::packet {

struct CTB {
  types::Tag tag = types::Tag::Reserved;
  bool new_format = true;
  OldLengthType length_type = OldLengthType::OneOctet;  // old format only

  // Parses a CTB octet. Bit 7 clear fails with MalformedPacket.
  static Result<CTB> parse(std::uint8_t octet);
  static CTB new_format_for(types::Tag tag) { return CTB{tag, true, OldLengthType::OneOctet}; }
  std::uint8_t octet() const;

  friend bool operator==(const CTB&, const CTB&) = default;
};

struct Header {
  CTB ctb;
  BodyLength length = BodyLength::full(0);

  friend bool operator==(const Header&, const Header&) = default;
};

// Appends the new-format encoding of `len` (RFC 9580 §4.2.1). Partial lengths must be powers of
// two not above 2^30; indeterminate lengths cannot be written in the new format.
Status write_new_length(BodyLength len, ByteWriter out);
// Appends a new-format CTB and a full body length.
Status write_new_header(types::Tag tag, std::uint64_t body_len, ByteWriter out);
// Appends an old-format CTB and length of the type the header names.
Status write_old_header(types::Tag tag, BodyLength len, OldLengthType type, ByteWriter out);

// Reads a new-format body length from the front of `in`, advancing it. A short input fails with
// an unexpected end of file.
Result<BodyLength> parse_new_length(std::span<const std::uint8_t>& in);

// The longest packet header: a CTB and a five-octet length.
inline constexpr std::size_t kMaxHeaderLen = 6;

// Reads a packet header (the CTB, then the body length in the CTB's format). Fails only on a
// malformed CTB (MalformedPacket) or short input (unexpected end of file). The one header
// parser: readers of buffered input run it over the octets ahead (parse/framing.h).
Result<Header> parse_header(ByteReader& r);

// Whether `tag` is one of the data packets (Literal, CompressedData, SED, SEIP, AED), the only
// ones that may have partial or indeterminate lengths.
bool is_data_packet(types::Tag tag);

// Whether the header is acceptable for its tag: the length encoding and the body size fit the
// packet kind. With `future_compatible`, Unknown and Private tags are accepted (as non-data
// packets of any size) and One-Pass Signature packets may have any size below 1024.
Status check_header(const Header& header, bool future_compatible);

// Whether `octets` start with a packet header that check_header accepts (not future compatible):
// the probe that tells binary OpenPGP data from text.
bool starts_with_valid_header(std::span<const std::uint8_t> octets);

}  // namespace pypelvane::packet
