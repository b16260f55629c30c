// Elliptic curves named by OID in ECDSA, EdDSA and ECDH key material (RFC 9580 §9.2).
//
// A curve is identified by the content octets of its DER-encoded OID, exactly as they follow the
// OID length octet in a key packet. Unknown OIDs are kept verbatim.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pypelvane::types {

class Curve {
 public:
  enum class Kind : std::uint8_t {
    NistP256,
    NistP384,
    NistP521,
    BrainpoolP256,
    BrainpoolP384,
    BrainpoolP512,
    Ed25519,
    Cv25519,
    Unknown,
  };

  Curve() = default;
  explicit Curve(Kind k);
  static Curve from_oid(std::span<const std::uint8_t> oid);

  Kind kind() const { return kind_; }
  std::span<const std::uint8_t> oid() const;

  std::string display() const;
  std::string display_long() const;
  std::string debug() const;

  // Dotted decimal text of OID content octets ("1.3.101.112").
  static std::string dotted(std::span<const std::uint8_t> oid);

  friend bool operator==(const Curve&, const Curve&) = default;
  friend std::strong_ordering operator<=>(const Curve& a, const Curve& b);

 private:
  Kind kind_ = Kind::Unknown;
  std::vector<std::uint8_t> unknown_oid_;  // only for Kind::Unknown
};

}  // namespace pypelvane::types
