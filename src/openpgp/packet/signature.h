// Signature packets (RFC 9580 §5.2) and their subpacket areas.
//
// A subpacket area keeps its subpackets in the order read, duplicates included; lookup by tag
// returns the last occurrence. Subpackets that are not understood are kept as unknown values, and
// non-canonical length encodings are kept so that every parsed signature is written back octet for
// octet.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "openpgp/packet/material.h"
#include "openpgp/types/bitfield.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/time.h"

namespace pypelvane::packet {

using Bytes = std::vector<std::uint8_t>;

enum class SubpacketTag : std::uint8_t {
  SignatureCreationTime = 2,
  SignatureExpirationTime = 3,
  ExportableCertification = 4,
  TrustSignature = 5,
  RegularExpression = 6,
  Revocable = 7,
  PlaceholderForBackwardCompatibility = 10,
  KeyExpirationTime = 9,
  PreferredSymmetricAlgorithms = 11,
  RevocationKey = 12,
  Issuer = 16,
  NotationData = 20,
  PreferredHashAlgorithms = 21,
  PreferredCompressionAlgorithms = 22,
  KeyServerPreferences = 23,
  PreferredKeyServer = 24,
  PrimaryUserID = 25,
  PolicyURI = 26,
  KeyFlags = 27,
  SignersUserID = 28,
  ReasonForRevocation = 29,
  Features = 30,
  SignatureTarget = 31,
  EmbeddedSignature = 32,
  IssuerFingerprint = 33,
  PreferredAEADAlgorithms = 34,
  IntendedRecipient = 35,
  ApprovedCertifications = 37,
  PreferredAEADCiphersuites = 39,
};

class Signature;
// Equality of two signatures, either of which may be null.
bool equal_signatures(const Signature* a, const Signature* b);

namespace sp {
// One type per subpacket value; `Unknown` keeps tags the engine does not interpret.
struct Unknown { std::uint8_t tag; Bytes body; friend bool operator==(const Unknown&, const Unknown&) = default; };
struct SignatureCreationTime { types::Timestamp time; friend bool operator==(const SignatureCreationTime&, const SignatureCreationTime&) = default; };
struct SignatureExpirationTime { types::Duration duration; friend bool operator==(const SignatureExpirationTime&, const SignatureExpirationTime&) = default; };
struct ExportableCertification { bool value; friend bool operator==(const ExportableCertification&, const ExportableCertification&) = default; };
struct TrustSignature { std::uint8_t level; std::uint8_t trust; friend bool operator==(const TrustSignature&, const TrustSignature&) = default; };
struct RegularExpression { Bytes regex; friend bool operator==(const RegularExpression&, const RegularExpression&) = default; };  // without the terminating zero
struct Revocable { bool value; friend bool operator==(const Revocable&, const Revocable&) = default; };
struct KeyExpirationTime { types::Duration duration; friend bool operator==(const KeyExpirationTime&, const KeyExpirationTime&) = default; };
struct PreferredSymmetricAlgorithms { std::vector<types::SymmetricAlgorithm> algos; friend bool operator==(const PreferredSymmetricAlgorithms&, const PreferredSymmetricAlgorithms&) = default; };
struct RevocationKey {
  std::uint8_t klass;  // bit 7 always set; bit 6 is the `sensitive` flag
  types::PublicKeyAlgorithm pk_algo;
  types::Fingerprint fingerprint;
  bool sensitive() const { return (klass & 0x40) != 0; }
  friend bool operator==(const RevocationKey&, const RevocationKey&) = default;
};
struct Issuer { types::KeyID keyid; friend bool operator==(const Issuer&, const Issuer&) = default; };
struct NotationData {
  std::array<std::uint8_t, 4> flags;
  std::string name;  // UTF-8
  Bytes value;
  bool human_readable() const { return (flags[0] & 0x80) != 0; }
  friend bool operator==(const NotationData&, const NotationData&) = default;
};
struct PreferredHashAlgorithms { std::vector<types::HashAlgorithm> algos; friend bool operator==(const PreferredHashAlgorithms&, const PreferredHashAlgorithms&) = default; };
struct PreferredCompressionAlgorithms { std::vector<types::CompressionAlgorithm> algos; friend bool operator==(const PreferredCompressionAlgorithms&, const PreferredCompressionAlgorithms&) = default; };
struct KeyServerPreferences { pypelvane::types::KeyServerPreferences prefs; friend bool operator==(const KeyServerPreferences&, const KeyServerPreferences&) = default; };
struct PreferredKeyServer { Bytes uri; friend bool operator==(const PreferredKeyServer&, const PreferredKeyServer&) = default; };
struct PrimaryUserID { bool value; friend bool operator==(const PrimaryUserID&, const PrimaryUserID&) = default; };
struct PolicyURI { Bytes uri; friend bool operator==(const PolicyURI&, const PolicyURI&) = default; };
struct KeyFlags { pypelvane::types::KeyFlags flags; friend bool operator==(const KeyFlags&, const KeyFlags&) = default; };
struct SignersUserID { Bytes uid; friend bool operator==(const SignersUserID&, const SignersUserID&) = default; };
struct ReasonForRevocation { pypelvane::types::ReasonForRevocation code; Bytes reason; friend bool operator==(const ReasonForRevocation&, const ReasonForRevocation&) = default; };
struct Features { pypelvane::types::Features features; friend bool operator==(const Features&, const Features&) = default; };
struct SignatureTarget { types::PublicKeyAlgorithm pk_algo; types::HashAlgorithm hash_algo; Bytes digest; friend bool operator==(const SignatureTarget&, const SignatureTarget&) = default; };
struct EmbeddedSignature {
  std::shared_ptr<const Signature> sig;  // immutable once parsed; shared between copies
  friend bool operator==(const EmbeddedSignature& a, const EmbeddedSignature& b) {
    return equal_signatures(a.sig.get(), b.sig.get());
  }
};
struct IssuerFingerprint { types::Fingerprint fp; friend bool operator==(const IssuerFingerprint&, const IssuerFingerprint&) = default; };
struct IntendedRecipient { types::Fingerprint fp; friend bool operator==(const IntendedRecipient&, const IntendedRecipient&) = default; };
struct ApprovedCertifications { std::vector<Bytes> digests; friend bool operator==(const ApprovedCertifications&, const ApprovedCertifications&) = default; };
struct PreferredAEADCiphersuites {
  std::vector<std::pair<types::SymmetricAlgorithm, types::AEADAlgorithm>> suites;
  friend bool operator==(const PreferredAEADCiphersuites&, const PreferredAEADCiphersuites&) = default;
};
}  // namespace sp

using SubpacketValue =
    std::variant<sp::Unknown, sp::SignatureCreationTime, sp::SignatureExpirationTime, sp::ExportableCertification,
                 sp::TrustSignature, sp::RegularExpression, sp::Revocable, sp::KeyExpirationTime,
                 sp::PreferredSymmetricAlgorithms, sp::RevocationKey, sp::Issuer, sp::NotationData,
                 sp::PreferredHashAlgorithms, sp::PreferredCompressionAlgorithms, sp::KeyServerPreferences,
                 sp::PreferredKeyServer, sp::PrimaryUserID, sp::PolicyURI, sp::KeyFlags, sp::SignersUserID,
                 sp::ReasonForRevocation, sp::Features, sp::SignatureTarget, sp::EmbeddedSignature,
                 sp::IssuerFingerprint, sp::IntendedRecipient, sp::ApprovedCertifications,
                 sp::PreferredAEADCiphersuites>;

// The numeric tag of a value (for Unknown, the tag it was read with).
std::uint8_t subpacket_tag(const SubpacketValue& v);

class Subpacket {
 public:
  Subpacket(SubpacketValue value, bool critical) : value_(std::move(value)), critical_(critical) {}

  const SubpacketValue& value() const { return value_; }
  std::uint8_t tag() const { return subpacket_tag(value_); }
  bool critical() const { return critical_; }
  // The length octets as read when they were not the shortest encoding.
  const std::optional<Bytes>& raw_length() const { return raw_length_; }
  void set_raw_length(Bytes raw) { raw_length_ = std::move(raw); }

  std::size_t body_len() const;          // the value's octets
  std::size_t serialized_len() const;    // length field + type octet + value
  Status serialize(ByteWriter out) const;  // fails when an embedded signature cannot be written
  // "tag: value" as used in error texts.
  std::string debug() const;

  // Whether a successful signature check covered this subpacket (not part of the encoding).
  bool authenticated() const { return authenticated_; }
  void set_authenticated(bool a) { authenticated_ = a; }

  // Equality of the encoded subpacket (the authenticated mark is ignored).
  friend bool operator==(const Subpacket& a, const Subpacket& b) {
    return a.value_ == b.value_ && a.critical_ == b.critical_ && a.raw_length_ == b.raw_length_;
  }

 private:
  SubpacketValue value_;
  bool critical_;
  std::optional<Bytes> raw_length_;
  bool authenticated_ = false;
};

class SubpacketArea {
 public:
  SubpacketArea() = default;
  explicit SubpacketArea(std::vector<Subpacket> packets) : packets_(std::move(packets)) {}

  const std::vector<Subpacket>& packets() const { return packets_; }
  // The subpackets in place, for setting their authenticated marks.
  std::span<Subpacket> packets_mut() { return packets_; }
  bool empty() const { return packets_.empty(); }

  // The last subpacket with `tag`, or null.
  const Subpacket* lookup(std::uint8_t tag) const;
  const Subpacket* lookup(SubpacketTag tag) const { return lookup(static_cast<std::uint8_t>(tag)); }
  // The last value of type T, or null.
  template <class T>
  const T* get() const {
    for (auto it = packets_.rbegin(); it != packets_.rend(); ++it) {
      if (const T* v = std::get_if<T>(&it->value())) {
        return v;
      }
    }
    return nullptr;
  }

  void add(Subpacket p) { packets_.push_back(std::move(p)); }
  // Removes every subpacket with `tag`, then adds `p`.
  void replace(Subpacket p);
  void remove_all(std::uint8_t tag);

  std::size_t serialized_len() const;
  Status serialize(ByteWriter out) const;

  friend bool operator==(const SubpacketArea& a, const SubpacketArea& b) { return a.packets_ == b.packets_; }

 private:
  std::vector<Subpacket> packets_;
};

class Signature {
 public:
  std::uint8_t version = 4;  // 3, 4 or 6
  types::SignatureType type = types::SignatureType::Binary;
  types::PublicKeyAlgorithm pk_algo = types::PublicKeyAlgorithm::RSAEncryptSign;
  types::HashAlgorithm hash_algo = types::HashAlgorithm::SHA256;
  SubpacketArea hashed_area;
  SubpacketArea unhashed_area;
  std::array<std::uint8_t, 2> digest_prefix{};
  Bytes salt;  // version 6
  SignatureMaterial mpis;

  // Not part of the encoding: issuers learned elsewhere, and what the verifier computed.
  std::vector<types::KeyID> additional_issuers;
  std::optional<Bytes> computed_digest;
  int level = 0;

  // Accessors over both areas as the standard assigns them (hashed area unless noted).
  std::optional<types::Timestamp> creation_time() const;
  std::optional<types::Duration> signature_validity_period() const;
  std::optional<types::Duration> key_validity_period() const;
  std::optional<types::KeyFlags> key_flags() const;
  // Issuer key IDs and fingerprints from both areas, hashed first, in order.
  std::vector<types::KeyID> issuers() const;
  std::vector<types::Fingerprint> issuer_fingerprints() const;

  // Fails with InvalidOperation when the signature must not leave this system: a hashed
  // exportable-certification subpacket that is false, or a sensitive revocation key in either area.
  Status exportable() const;

  std::size_t serialized_len() const;
  Status serialize(ByteWriter out) const;

  // Equality of the encoded fields (what is not encoded is ignored).
  friend bool operator==(const Signature& a, const Signature& b);
};

// Parses a signature body. `embedded` marks a signature read from an embedded-signature
// subpacket, which may not embed another one.
Result<Signature> parse_signature(std::span<const std::uint8_t> body, bool embedded = false);

}  // namespace pypelvane::packet
