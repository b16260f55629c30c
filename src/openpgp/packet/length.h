// OpenPGP's length fields, decoded and encoded in one place:
//  - new-format body lengths (RFC 9580 §4.2.1): one octet below 192, two octets below 8384, 0xFF
//    and four octets for the rest, and one octet 224..254 for a partial body chunk of 2^(o & 31);
//  - old-format body lengths (RFC 4880 §4.2.1): one, two or four octets, or none (indeterminate);
//  - subpacket lengths (RFC 9580 §5.2.3.7): the new format without partial lengths, where a first
//    octet 224..254 is an overlong two-octet form that is accepted but not canonical.
//
// Every reader of packet headers, partial body chunks and subpacket areas decodes through the
// `decode_*` functions here (over the exact octets, once the `*_size` of the field is known) or
// the `read_*` ones (from a ByteReader); every writer encodes through `encode_*`.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "openpgp/packet/byte_reader.h"
#include "openpgp/types/error.h"

namespace pypelvane::packet {

// Length type of an old-format CTB (its two low bits).
enum class OldLengthType : std::uint8_t { OneOctet, TwoOctets, FourOctets, Indeterminate };

class BodyLength {
 public:
  enum class Kind : std::uint8_t { Full, Partial, Indeterminate };

  static constexpr BodyLength full(std::uint32_t n) { return BodyLength(Kind::Full, n); }
  static constexpr BodyLength partial(std::uint32_t n) { return BodyLength(Kind::Partial, n); }
  static constexpr BodyLength indeterminate() { return BodyLength(Kind::Indeterminate, 0); }

  Kind kind() const { return kind_; }
  bool is_full() const { return kind_ == Kind::Full; }
  bool is_partial() const { return kind_ == Kind::Partial; }
  bool is_indeterminate() const { return kind_ == Kind::Indeterminate; }
  // The full length, or the first chunk's length of a partial body; 0 when indeterminate.
  std::uint32_t value() const { return n_; }
  std::string debug() const;  // "Full(5)", "Partial(512)", "Indeterminate"

  friend bool operator==(const BodyLength&, const BodyLength&) = default;

 private:
  constexpr BodyLength(Kind k, std::uint32_t n) : kind_(k), n_(n) {}
  Kind kind_;
  std::uint32_t n_;
};

// A subpacket length, and whether it was written in its shortest form.
struct SubpacketLength {
  std::uint32_t value = 0;
  bool canonical = true;

  friend bool operator==(const SubpacketLength&, const SubpacketLength&) = default;
};

// The octets of an encoded length (at most five).
class LengthOctets {
 public:
  explicit LengthOctets(std::span<const std::uint8_t> octets);

  std::span<const std::uint8_t> span() const { return std::span(octets_).first(size_); }
  std::size_t size() const { return size_; }

 private:
  std::array<std::uint8_t, 5> octets_{};
  std::uint8_t size_ = 0;
};

// --- new format ---------------------------------------------------------------------------------

// How many octets a new-format length takes, from its first octet: 1, 2 or 5.
constexpr std::size_t new_length_size(std::uint8_t first) {
  return first < 192 ? 1 : first < 224 ? 2 : first == 255 ? 5 : 1;
}
// How many octets the shortest encoding of the full length `n` takes: 1, 2 or 5.
constexpr std::size_t full_length_size(std::uint64_t n) { return n < 192 ? 1 : n < 8384 ? 2 : 5; }

// Decodes a new-format length from exactly new_length_size(octets[0]) octets.
BodyLength decode_new_length(std::span<const std::uint8_t> octets);
// Reads a new-format length. Short input fails with an unexpected end of file, leaving the first
// octet read.
Result<BodyLength> read_new_length(ByteReader& r);

// The shortest encoding of the full length `n` (also a subpacket length).
LengthOctets encode_full_length(std::uint32_t n);
// The new-format encoding of `len`. Partial lengths must be powers of two not above 2^30;
// indeterminate lengths have no new-format encoding (both fail with InvalidArgument).
Result<LengthOctets> encode_new_length(BodyLength len);

// --- old format ---------------------------------------------------------------------------------

// How many octets an old-format length of the type takes: 1, 2, 4, or 0 when indeterminate.
constexpr std::size_t old_length_size(OldLengthType type) {
  switch (type) {
    case OldLengthType::OneOctet: return 1;
    case OldLengthType::TwoOctets: return 2;
    case OldLengthType::FourOctets: return 4;
    case OldLengthType::Indeterminate: return 0;
  }
  return 0;
}

// Decodes an old-format length of the type from exactly old_length_size(type) octets.
BodyLength decode_old_length(OldLengthType type, std::span<const std::uint8_t> octets);
// Reads an old-format length of the type. Short input fails with an unexpected end of file.
Result<BodyLength> read_old_length(ByteReader& r, OldLengthType type);
// The old-format encoding of `len` with the type (InvalidArgument if it does not fit).
Result<LengthOctets> encode_old_length(BodyLength len, OldLengthType type);

// --- subpacket lengths --------------------------------------------------------------------------

// How many octets a subpacket length takes, from its first octet: 1, 2 or 5.
constexpr std::size_t subpacket_length_size(std::uint8_t first) { return first < 192 ? 1 : first < 255 ? 2 : 5; }
// Decodes a subpacket length from exactly subpacket_length_size(octets[0]) octets.
SubpacketLength decode_subpacket_length(std::span<const std::uint8_t> octets);
// Reads a subpacket length. Short input fails with an unexpected end of file, leaving the first
// octet read.
Result<SubpacketLength> read_subpacket_length(ByteReader& r);

}  // namespace pypelvane::packet
