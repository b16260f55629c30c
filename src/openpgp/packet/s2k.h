// String-to-key specifiers (RFC 9580 §3.7): their wire form. Key derivation is the crypto layer's.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "openpgp/packet/byte_reader.h"
#include "openpgp/packet/byte_writer.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::packet {

class S2K {
 public:
  enum class Kind : std::uint8_t { Simple, Salted, Iterated, Argon2, Private, Unknown, Implicit };

  static S2K simple(types::HashAlgorithm h);
  static S2K salted(types::HashAlgorithm h, std::array<std::uint8_t, 8> salt);
  static S2K iterated(types::HashAlgorithm h, std::array<std::uint8_t, 8> salt, std::uint32_t hash_bytes);
  static S2K argon2(std::array<std::uint8_t, 16> salt, std::uint8_t t, std::uint8_t p, std::uint8_t m);
  // The legacy form where a secret key's usage octet names the cipher: Simple with MD5.
  static S2K implicit();

  // Reads a specifier. Private and unknown types take every remaining octet of `r` as their
  // parameters, so callers bound `r` where the format gives the specifier's length.
  static Result<S2K> parse(ByteReader& r);

  Kind kind() const { return kind_; }
  types::HashAlgorithm hash() const { return hash_; }  // Simple, Salted, Iterated (MD5 for Implicit)
  const std::array<std::uint8_t, 16>& salt() const { return salt_; }  // 8 octets used unless Argon2
  std::uint32_t hash_bytes() const { return hash_bytes_; }            // Iterated: decoded count
  std::uint8_t t() const { return t_; }
  std::uint8_t p() const { return p_; }
  std::uint8_t m() const { return m_; }
  std::uint8_t type_octet() const { return type_; }
  const std::vector<std::uint8_t>& params() const { return params_; }  // Private, Unknown

  // Octets the specifier occupies: 20 Argon2, 11 iterated, 10 salted, 2 simple, 0 implicit,
  // 1 + parameters for private and unknown types.
  std::size_t serialized_len() const;
  // Fails when an iterated count cannot be encoded.
  Status serialize(ByteWriter out) const;

  // The iteration count coded as one octet (RFC 9580 §3.7.1.3).
  static std::uint32_t decode_count(std::uint8_t c);
  static Result<std::uint8_t> encode_count(std::uint32_t hash_bytes);

  friend bool operator==(const S2K&, const S2K&) = default;

 private:
  S2K() = default;
  Kind kind_ = Kind::Simple;
  std::uint8_t type_ = 0;
  types::HashAlgorithm hash_ = types::HashAlgorithm::MD5;
  std::array<std::uint8_t, 16> salt_{};
  std::uint32_t hash_bytes_ = 0;
  std::uint8_t t_ = 0, p_ = 0, m_ = 0;
  std::vector<std::uint8_t> params_;
};

}  // namespace pypelvane::packet
