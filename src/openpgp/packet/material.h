// Algorithm-specific material: public key material, secret key values, encrypted session key
// material and signature material (RFC 9580 §5.1, §5.2.3, §5.5.5, §5.5.3; the post-quantum
// composites of RFC 9980).
//
// Material is a sequence of fields whose kinds depend on the algorithm: MPIs (RFC 9580 §3.2),
// fixed-size octet strings, length-prefixed octet strings, a curve OID, the ECDH KDF parameters,
// and for private and unknown algorithms MPIs followed by whatever remains. The layouts are the
// algorithms' descriptors' (crypto/pk_algorithms.h).
//
//   auto m = parse_public_material(PublicKeyAlgorithm::RSAEncryptSign, reader);
//   m->field(0)   // n
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "openpgp/crypto/pk_algorithms.h"
#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/byte_writer.h"
#include "openpgp/types/curve.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::packet {

template <class Bytes>
struct BasicField {
  crypto::FieldKind kind;
  Bytes value;

  friend bool operator==(const BasicField&, const BasicField&) = default;
};

// Bit count of an MPI magnitude (0 for an empty one).
std::uint16_t mpi_bits(std::span<const std::uint8_t> magnitude);

template <class Bytes>
class BasicMaterial {
 public:
  using Field = BasicField<Bytes>;

  BasicMaterial() = default;
  explicit BasicMaterial(std::vector<Field> fields) : fields_(std::move(fields)) {}

  // A copy of every field (the only way to copy secret material).
  BasicMaterial clone() const {
    std::vector<Field> copy;
    copy.reserve(fields_.size());
    for (const auto& f : fields_) {
      copy.push_back(Field{f.kind, copy_of(f.value)});
    }
    return BasicMaterial(std::move(copy));
  }

  const std::vector<Field>& fields() const { return fields_; }
  std::span<const std::uint8_t> field(std::size_t i) const { return fields_.at(i).value; }
  std::size_t size() const { return fields_.size(); }

  // Encoded length of all fields.
  std::size_t serialized_len() const;
  // Writes every field with its prefix; a field too long for its prefix (or an MPI with a leading
  // zero octet) is InvalidArgument, and nothing is written then.
  Status serialize(ByteWriter out) const;

  friend bool operator==(const BasicMaterial&, const BasicMaterial&) = default;

 private:
  static Bytes copy_of(const Bytes& b) {
    if constexpr (std::is_copy_constructible_v<Bytes>) {
      return b;
    } else {
      return b.clone();
    }
  }
  std::vector<Field> fields_;
};

using PublicMaterial = BasicMaterial<std::vector<std::uint8_t>>;
using SecretMaterial = BasicMaterial<types::SecretBytes>;  // move-only: copies through clone()
using EskMaterial = BasicMaterial<std::vector<std::uint8_t>>;
using SignatureMaterial = BasicMaterial<std::vector<std::uint8_t>>;

// Reads one MPI by the rules of RFC 9580 §3.2: unused high bits must be zero and the highest used
// bit set (MalformedMPI otherwise; for secrets the detail is withheld).
Result<std::vector<std::uint8_t>> parse_mpi(ByteReader& r);
Result<types::SecretBytes> parse_secret_mpi(ByteReader& r);

// Each reads the material of `algo` from `r`; the caller decides what may follow.
Result<PublicMaterial> parse_public_material(types::PublicKeyAlgorithm algo, ByteReader& r);
Result<SecretMaterial> parse_secret_material(types::PublicKeyAlgorithm algo, ByteReader& r);
Result<EskMaterial> parse_esk_material(types::PublicKeyAlgorithm algo, ByteReader& r);
Result<SignatureMaterial> parse_signature_material(types::PublicKeyAlgorithm algo, ByteReader& r);

// The curve of ECDSA, EdDSA and ECDH public material.
types::Curve material_curve(const PublicMaterial& m);

// Sum of all octets of the written secret values modulo 65536 (the v4 "Sum16" checksum).
std::uint16_t secret_checksum(const SecretMaterial& m);

}  // namespace pypelvane::packet
