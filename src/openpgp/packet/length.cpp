/*
 * Converts between numbers and the length fields of new-format packets, old-format packets and
 * subpackets. Reading takes two steps: the first octet, or the old-format type, gives the field's
 * size, and a decoder that checks this size turns the octets into a value. Encoders return the
 * octets in a small fixed buffer instead of writing them out, and those that return a Result
 * refuse lengths their form cannot hold.
 */
#include "openpgp/packet/length.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::packet {

namespace {

// The two-octet form shared by body and subpacket lengths: 192 to 16319, or to 8383 when the
// first octet is below 224 as a canonical encoder writes it.
std::uint32_t two_octet_value(std::uint8_t first, std::uint8_t second) {
  // For 0xC1 0x08 this is (193 - 192) * 256 + 8 + 192 = 456. `first` must be at least 192, or the
  // unsigned subtraction wraps.
  return ((std::uint32_t{first} - 192) << 8) + second + 192;
}

// `n` in `width` octets, most significant first, after the octet `lead` when there is one.
LengthOctets big_endian(std::uint32_t n, std::size_t width, std::optional<std::uint8_t> lead = std::nullopt) {
  std::array<std::uint8_t, 5> o{};
  std::size_t at = 0;
  if (lead) {
    o[at++] = *lead;
  }
  store_be_n(o.data() + at, width, n);
  return LengthOctets(std::span(o).first(at + width));
}

// The octets of a length whose first octet tells its size; none are taken when they are not all there.
Result<std::span<const std::uint8_t>> take_length(ByteReader& r, std::size_t (*size_of)(std::uint8_t)) {
  const auto rest = r.peek_rest();
  // With no input left, asking for one octet lets `take` report the failure instead of `rest[0]`
  // indexing an empty span.
  return r.take(rest.empty() ? 1 : size_of(rest[0]));
}

std::string dec32(std::uint32_t n) { return fmt::dec(static_cast<std::uint64_t>(n)); }

}  // namespace

LengthOctets::LengthOctets(std::span<const std::uint8_t> octets) {
  // Has to precede the copy, which would otherwise run past the five-octet array.
  PV_CHECK(octets.size() <= octets_.size(), "a length has at most five octets");
  std::copy(octets.begin(), octets.end(), octets_.begin());
  size_ = static_cast<std::uint8_t>(octets.size());
}

std::string BodyLength::debug() const {
  switch (kind_) {
    case Kind::Full: return "Full(" + dec32(n_) + ")";
    case Kind::Partial: return "Partial(" + dec32(n_) + ")";
    case Kind::Indeterminate: return "Indeterminate";
  }
  return "Indeterminate";
}

// --- new format ---------------------------------------------------------------------------------

BodyLength decode_new_length(std::span<const std::uint8_t> octets) {
  // The accesses to `octets[1]` and to the four octets after the first rely on this check.
  PV_CHECK(!octets.empty() && octets.size() == new_length_size(octets[0]), "new-format length of the wrong size");
  const std::uint8_t o = octets[0];
  if (o < 192) {
    return BodyLength::full(o);
  }
  if (o < 224) {
    return BodyLength::full(two_octet_value(o, octets[1]));
  }
  // Tested before the partial case, because 255 would otherwise be taken for a chunk with exponent
  // 31.
  if (o == 255) {
    return BodyLength::full(load_be<std::uint32_t>(octets.data() + 1));
  }
  // The low five bits are the exponent: 0xE9 gives 1 << 9 = 512. With 255 handled above, the shift
  // is at most 30.
  return BodyLength::partial(std::uint32_t{1} << (o & 0x1F));
}

Result<BodyLength> read_new_length(ByteReader& r) {
  PV_TRY_ASSIGN(const auto octets, take_length(r, new_length_size));
  return decode_new_length(octets);
}

LengthOctets encode_full_length(std::uint32_t n) {
  if (n < 192) {
    return big_endian(n, 1);
  }
  if (n < 8384) {
    const std::uint32_t v = n - 192;
    // Adding 192 to the high octet marks the two-octet form: for 1000, v is 808 (0x0328) and the
    // sum 0xC328. The largest value, 8383, gives 0xDFFF, so the first octet stays below 224.
    return big_endian(v + (192u << 8), 2);
  }
  return big_endian(n, 4, 0xFF);
}

Result<LengthOctets> encode_new_length(BodyLength len) {
  switch (len.kind()) {
    case BodyLength::Kind::Full: return encode_full_length(len.value());
    case BodyLength::Kind::Partial: {
      const std::uint32_t n = len.value();
      // 2^30 is written as 254; 2^31 would come out as 255, which announces a four-octet length.
      if (n > (1u << 30)) {
        return std::unexpected(Error::invalid_argument("Partial length too large: " + dec32(n)));
      }
      // This also refuses 0, which has no exponent.
      if (!std::has_single_bit(n)) {
        return std::unexpected(Error::invalid_argument("Not a power of two: " + dec32(n)));
      }
      // 512 has nine trailing zero bits, so 224 + 9 = 233 (0xE9) is written.
      return big_endian(224 + static_cast<std::uint32_t>(std::countr_zero(n)), 1);
    }
    case BodyLength::Kind::Indeterminate: break;
  }
  return std::unexpected(Error::invalid_argument("Indeterminate lengths are not support for new format packets"));
}

// --- old format ---------------------------------------------------------------------------------

BodyLength decode_old_length(OldLengthType type, std::span<const std::uint8_t> octets) {
  PV_CHECK(octets.size() == old_length_size(type), "old-format length of the wrong size");
  if (type == OldLengthType::Indeterminate) {
    return BodyLength::indeterminate();
  }
  return BodyLength::full(static_cast<std::uint32_t>(load_be_n(octets.data(), octets.size())));
}

Result<BodyLength> read_old_length(ByteReader& r, OldLengthType type) {
  PV_TRY_ASSIGN(const auto octets, r.take(old_length_size(type)));
  return decode_old_length(type, octets);
}

Result<LengthOctets> encode_old_length(BodyLength len, OldLengthType type) {
  const std::uint32_t n = len.value();
  switch (type) {
    case OldLengthType::OneOctet:
      // The kind is checked along with the number, since a partial length of 64 would fit but be
      // read back as a full one.
      if (!len.is_full() || n > 0xFF) {
        return std::unexpected(Error::invalid_argument("Length does not fit one octet"));
      }
      return big_endian(n, 1);
    case OldLengthType::TwoOctets:
      if (!len.is_full() || n > 0xFFFF) {
        return std::unexpected(Error::invalid_argument("Length does not fit two octets"));
      }
      return big_endian(n, 2);
    case OldLengthType::FourOctets:
      if (!len.is_full()) {
        return std::unexpected(Error::invalid_argument("Old format lengths cannot be partial"));
      }
      return big_endian(n, 4);
    // Zero octets: the type alone says that the length is open, whatever `len` holds.
    case OldLengthType::Indeterminate: return big_endian(0, 0);
  }
  return std::unexpected(Error::invalid_argument("Unknown old format length type"));
}

// --- subpacket lengths --------------------------------------------------------------------------

SubpacketLength decode_subpacket_length(std::span<const std::uint8_t> octets) {
  PV_CHECK(!octets.empty() && octets.size() == subpacket_length_size(octets[0]), "subpacket length of the wrong size");
  const std::uint8_t o = octets[0];
  if (o < 192) {
    return {o, true};
  }
  if (o < 255) {
    // There is no partial form here, so 224 to 254 also start two octets. 0xE0 0x00 gives 32 * 256
    // + 192 = 8384, which `encode_full_length` writes in five octets, hence not canonical.
    return {two_octet_value(o, octets[1]), o < 224};
  }
  const std::uint32_t n = load_be<std::uint32_t>(octets.data() + 1);
  // Below 8384 a one- or two-octet form exists, so five octets are not the shortest.
  return {n, n >= 8384};
}

Result<SubpacketLength> read_subpacket_length(ByteReader& r) {
  PV_TRY_ASSIGN(const auto octets, take_length(r, subpacket_length_size));
  return decode_subpacket_length(octets);
}

}  // namespace pypelvane::packet
