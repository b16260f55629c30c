/*
 * Reads and writes the algorithm-specific fields of keys, encrypted session keys and signatures.
 * The material parsers look up the algorithm's layout and share one template that walks it and
 * stores the values without their length prefixes. Serialization, the length count and the secret
 * checksum rebuild those prefixes with one common function, so they agree on the written form.
 * Secret values get their own byte type, and their MPI errors leave out the details.
 */
#include "openpgp/packet/material.h"

#include <array>
#include <bit>

#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::packet {

namespace {

std::string binary_right_aligned(std::uint8_t o) {
  std::string bits;
  for (int i = 7; i >= 0; --i) {
    // Leading zeros are dropped, but the last digit stays even for 0; 5 becomes "101" behind five
    // spaces.
    if (!bits.empty() || ((o >> i) & 1) != 0 || i == 0) {
      bits += ((o >> i) & 1) ? '1' : '0';
    }
  }
  return std::string(8 - bits.size(), ' ') + bits;
}

// Reads an MPI's magnitude; `secret` withholds the octets from error texts.
Result<std::span<const std::uint8_t>> read_mpi(ByteReader& r, bool secret) {
  PV_TRY_ASSIGN(const std::uint16_t bits, r.be16());
  // No magnitude octets follow a zero count, and returning here keeps `value[0]` below from
  // indexing an empty span.
  if (bits == 0) {
    return std::span<const std::uint8_t>{};
  }
  // Rounds up to whole octets: 9 bits take (9 + 7) / 8 = 2.
  const std::size_t len = (std::size_t{bits} + 7) / 8;
  PV_TRY_ASSIGN(auto value, r.take(len));
  const unsigned unused = static_cast<unsigned>(len * 8 - bits);
  const std::uint8_t first = value[0];
  // `unused` is 0 to 7. For 9 bits in two octets it is 7, so 0xFF >> 7 is 0x01 and the mask 0xFE:
  // the first octet may only be 0x01.
  const auto unused_mask = static_cast<std::uint8_t>(~(0xFFu >> unused));
  if ((first & unused_mask) != 0) {
    // The detailed text quotes bits of the value, which must not show up in a message about a
    // secret.
    if (secret) {
      return std::unexpected(Error::malformed_mpi("Details omitted, parsing secret"));
    }
    return std::unexpected(Error::malformed_mpi(fmt::dec(unused) + " unused bits not zeroed: (" +
                                                fmt::hex_lower(first & unused_mask) + ")"));
  }
  // Requiring this bit makes the announced count exact, so `mpi_bits` finds the same count when
  // the value is written again.
  const auto top_bit = static_cast<std::uint8_t>(0x80u >> unused);
  if ((first & top_bit) == 0) {
    if (secret) {
      return std::unexpected(Error::malformed_mpi("Details omitted, parsing secret"));
    }
    return std::unexpected(Error::malformed_mpi("leading bit is not set: expected bit " + fmt::dec(8 - unused) +
                                                " to be set in " + binary_right_aligned(first) + " (" +
                                                fmt::hex_lower(first) + ")"));
  }
  return value;
}

template <class Bytes>
Bytes to_bytes(std::span<const std::uint8_t> s) {
  return Bytes(s);
}

// std::vector has no constructor that takes a span, so it is filled through iterators; other byte
// types are built from the span directly.
template <>
std::vector<std::uint8_t> to_bytes(std::span<const std::uint8_t> s) {
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

template <class Bytes>
Result<BasicMaterial<Bytes>> parse_layout(crypto::MaterialLayout layout, ByteReader& r, bool secret) {
  using Field = BasicField<Bytes>;
  std::vector<Field> fields;
  if (layout.empty()) {
    // MPIs for as long as complete, well-formed ones follow; then the rest as it is.
    while (!r.empty()) {
      // Reading through a copy leaves `r` at the start of an MPI that fails, so its octets end up
      // in the remainder. `r` moves on only after a success, by at least the two count octets, so
      // the loop ends.
      ByteReader probe = r;
      auto mpi = read_mpi(probe, secret);
      if (!mpi) {
        break;
      }
      fields.push_back(Field{crypto::FieldKind::Mpi, to_bytes<Bytes>(*mpi)});
      r = probe;
    }
    // No field is added for an empty remainder, whereas a Rest entry in a fixed layout is stored
    // even when empty.
    if (!r.empty()) {
      fields.push_back(Field{crypto::FieldKind::Rest, to_bytes<Bytes>(r.rest())});
    }
    return BasicMaterial<Bytes>(std::move(fields));
  }
  fields.reserve(layout.size());
  for (const auto& field : layout) {
    switch (field.kind) {
      case crypto::FieldKind::Mpi: {
        PV_TRY_ASSIGN(auto v, read_mpi(r, secret));
        fields.push_back(Field{crypto::FieldKind::Mpi, to_bytes<Bytes>(v)});
        break;
      }
      case crypto::FieldKind::Octets: {
        PV_TRY_ASSIGN(auto v, r.take(field.size));
        fields.push_back(Field{crypto::FieldKind::Octets, to_bytes<Bytes>(v)});
        break;
      }
      case crypto::FieldKind::Oid:
      case crypto::FieldKind::Prefixed: {
        PV_TRY_ASSIGN(const std::uint8_t len, r.u8());
        PV_TRY_ASSIGN(auto v, r.take(len));
        // Both kinds are read alike, but the kind is kept because `material_curve` looks for an
        // OID field.
        fields.push_back(Field{field.kind, to_bytes<Bytes>(v)});
        break;
      }
      case crypto::FieldKind::Kdf: {
        PV_TRY_ASSIGN(const std::uint8_t len, r.u8());
        if (len != 3) {
          return std::unexpected(Error::malformed_packet("wrong kdf length"));
        }
        PV_TRY_ASSIGN(auto v, r.take(3));
        if (v[0] != 1) {
          return std::unexpected(
              Error::malformed_packet("Reserved kdf field must be 0x01, got 0x" + fmt::hex_lower(v[0])));
        }
        // All three octets are stored, the reserved one included, since the writer puts back only
        // the length octet.
        fields.push_back(Field{crypto::FieldKind::Kdf, to_bytes<Bytes>(v)});
        break;
      }
      // Takes everything left, so a layout entry after this one would find no input.
      case crypto::FieldKind::Rest:
        fields.push_back(Field{crypto::FieldKind::Rest, to_bytes<Bytes>(r.rest())});
        break;
    }
  }
  return BasicMaterial<Bytes>(std::move(fields));
}

}  // namespace

// Counts whole octets less the leading zero bits of the first one: 0x01 0x00 gives 16 - 7 = 9.
// Only the first octet is examined, so the magnitude must not start with a zero octet.
std::uint16_t mpi_bits(std::span<const std::uint8_t> magnitude) {
  if (magnitude.empty()) {
    return 0;
  }
  const auto leading = static_cast<std::size_t>(std::countl_zero(magnitude[0]));
  return static_cast<std::uint16_t>(magnitude.size() * 8 - leading);
}

namespace {

// The octets written before a field's value: the MPI bit count, the length octet, or none.
struct FieldPrefix {
  std::array<std::uint8_t, 2> octets{};
  std::size_t len = 0;
  std::span<const std::uint8_t> span() const { return std::span(octets).first(len); }
};

// Whether the field's length fits its prefix: a two-octet bit count for MPIs (whose magnitude
// must not start with a zero octet, or the count would announce fewer octets than follow), one
// length octet for OIDs, length-prefixed fields and KDF parameters.
Status check_field(crypto::FieldKind kind, std::span<const std::uint8_t> value) {
  const auto too_long = [&](const char* what, std::size_t max) -> Status {
    return std::unexpected(Error::invalid_argument(std::string(what) + " too long: " + fmt::dec(value.size()) +
                                                   " octets (at most " + fmt::dec(max) + ")"));
  };
  switch (kind) {
    case crypto::FieldKind::Mpi:
      // 0x00 0x05, for example, would be announced as 16 - 8 = 8 bits, one octet, with two
      // following.
      if (!value.empty() && value[0] == 0) {
        return std::unexpected(Error::invalid_argument("MPI with a leading zero octet cannot be written"));
      }
      // 8192 octets hold 65536 bits, one more than the count can express, so that size passes only
      // with its top bit clear.
      if (value.size() > 8192 || (value.size() == 8192 && value[0] >= 0x80)) {
        return std::unexpected(Error::invalid_argument("MPI too long: " + fmt::dec(value.size()) +
                                                       " octets (at most 65535 bits)"));
      }
      return ok();
    case crypto::FieldKind::Oid: return value.size() > 255 ? too_long("OID", 255) : ok();
    case crypto::FieldKind::Prefixed: return value.size() > 255 ? too_long("Length-prefixed field", 255) : ok();
    case crypto::FieldKind::Kdf: return value.size() > 255 ? too_long("KDF parameters", 255) : ok();
    case crypto::FieldKind::Octets:
    case crypto::FieldKind::Rest: return ok();
  }
  return ok();
}

FieldPrefix field_prefix(crypto::FieldKind kind, std::span<const std::uint8_t> value) {
  FieldPrefix p;
  switch (kind) {
    case crypto::FieldKind::Mpi: {
      // An empty magnitude still gets two octets, a count of 0, which `read_mpi` turns back into
      // an empty value.
      const std::uint16_t bits = mpi_bits(value);
      store_be(p.octets.data(), bits);
      p.len = 2;
      break;
    }
    case crypto::FieldKind::Oid:
    case crypto::FieldKind::Prefixed:
    case crypto::FieldKind::Kdf:
      // The cast is exact only up to 255 octets; `serialize` runs `check_field` first to ensure
      // that.
      p.octets[0] = static_cast<std::uint8_t>(value.size());
      p.len = 1;
      break;
    case crypto::FieldKind::Octets:
    case crypto::FieldKind::Rest: break;
  }
  return p;
}

}  // namespace

template <class Bytes>
std::size_t BasicMaterial<Bytes>::serialized_len() const {
  std::size_t n = 0;
  for (const auto& f : fields_) {
    // Uses the same prefixes as `serialize`, so a 9-bit MPI counts 2 + 2 = 4 octets.
    n += field_prefix(f.kind, f.value).len + f.value.size();
  }
  return n;
}

template <class Bytes>
Status BasicMaterial<Bytes>::serialize(ByteWriter out) const {
  // Every field is checked before the first one is written; with a single loop, a bad later field
  // would leave half the material in `out`.
  for (const auto& f : fields_) {
    PV_TRY(check_field(f.kind, f.value));
  }
  for (const auto& f : fields_) {
    out.bytes(field_prefix(f.kind, f.value).span()).bytes(f.value);
  }
  return ok();
}

// The member templates are defined in this source file, so each byte type in use has to be
// instantiated here for other files to link.
template class BasicMaterial<std::vector<std::uint8_t>>;
template class BasicMaterial<types::SecretBytes>;

Result<std::vector<std::uint8_t>> parse_mpi(ByteReader& r) {
  PV_TRY_ASSIGN(auto v, read_mpi(r, false));
  return std::vector<std::uint8_t>(v.begin(), v.end());
}

Result<types::SecretBytes> parse_secret_mpi(ByteReader& r) {
  PV_TRY_ASSIGN(auto v, read_mpi(r, true));
  return types::SecretBytes(v);
}

// For an algorithm whose descriptor lists no public fields, `parse_layout` takes its open-ended
// branch, which accepts any octets and does not fail.
Result<PublicMaterial> parse_public_material(types::PublicKeyAlgorithm algo, ByteReader& r) {
  return parse_layout<std::vector<std::uint8_t>>(crypto::describe(algo).public_material, r, false);
}

Result<SecretMaterial> parse_secret_material(types::PublicKeyAlgorithm algo, ByteReader& r) {
  return parse_layout<types::SecretBytes>(crypto::describe(algo).secret_material, r, true);
}

Result<EskMaterial> parse_esk_material(types::PublicKeyAlgorithm algo, ByteReader& r) {
  return parse_layout<std::vector<std::uint8_t>>(crypto::describe(algo).esk_material, r, false);
}

Result<SignatureMaterial> parse_signature_material(types::PublicKeyAlgorithm algo, ByteReader& r) {
  return parse_layout<std::vector<std::uint8_t>>(crypto::describe(algo).signature_material, r, false);
}

types::Curve material_curve(const PublicMaterial& m) {
  // Material that is empty or does not begin with an OID yields a default-constructed curve
  // instead of an error.
  if (!m.fields().empty() && m.fields()[0].kind == crypto::FieldKind::Oid) {
    return types::Curve::from_oid(m.field(0));
  }
  return types::Curve();
}

std::uint16_t secret_checksum(const SecretMaterial& m) {
  // Summed field by field, so the secret values are not copied into a buffer for it.
  std::uint32_t sum = 0;
  const auto add = [&sum](std::span<const std::uint8_t> octets) {
    for (const std::uint8_t b : octets) {
      sum += b;
    }
  };
  for (const auto& f : m.fields()) {
    // The prefixes count too, because the sum covers the octets as written: a lone MPI of 5 is 00
    // 03 05 and sums to 8.
    add(field_prefix(f.kind, f.value).span());
    add(f.value);
  }
  // Keeping the low 16 bits is the reduction modulo 65536.
  return static_cast<std::uint16_t>(sum);
}

}  // namespace pypelvane::packet
