// The packet model: one type per packet kind (RFC 9580 §5), versions as fields, and `Packet`, the
// tagged union of them all. Bodies the engine cannot accept are kept as `UnknownPacket` with the
// error and the body octets, so nothing read is lost.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "openpgp/packet/material.h"
#include "openpgp/packet/s2k.h"
#include "openpgp/packet/signature.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"
#include "openpgp/types/time.h"

namespace pypelvane::packet {

class Packet;

// Either kind of key identifier.
using KeyHandle = std::variant<types::Fingerprint, types::KeyID>;

// The body of a container or literal packet: as read (unprocessed), decrypted or decompressed
// (processed), or parsed into child packets (structured).
class ContainerBody {
 public:
  enum class State : std::uint8_t { Unprocessed, Processed, Structured };

  ContainerBody() = default;
  static ContainerBody unprocessed(Bytes bytes);
  static ContainerBody processed(Bytes bytes);
  static ContainerBody structured(std::vector<Packet> children);

  State state() const { return state_; }
  // The octets of an unprocessed or processed body (empty when structured).
  const Bytes& bytes() const { return bytes_; }
  const std::vector<Packet>& children() const;
  std::vector<Packet>& children_mut();

  friend bool operator==(const ContainerBody& a, const ContainerBody& b);

 private:
  State state_ = State::Unprocessed;
  Bytes bytes_;
  std::shared_ptr<std::vector<Packet>> children_;  // Packet is incomplete here
};

struct UnknownPacket {
  types::Tag tag;
  Error error;
  Bytes body;
  // Unknown packets are equal when they hold the same octets under the same tag.
  friend bool operator==(const UnknownPacket& a, const UnknownPacket& b) { return a.tag == b.tag && a.body == b.body; }
};

struct OnePassSig {
  std::uint8_t version = 3;  // 3 or 6
  types::SignatureType type = types::SignatureType::Binary;
  types::HashAlgorithm hash_algo = types::HashAlgorithm::SHA256;
  types::PublicKeyAlgorithm pk_algo = types::PublicKeyAlgorithm::RSAEncryptSign;
  Bytes salt;         // version 6
  KeyHandle issuer = types::KeyID::wildcard();  // v3: a key ID; v6: a version 6 fingerprint
  std::uint8_t last = 1;  // 0: another one-pass signature over the same data follows

  // The issuer's key ID (derived from the fingerprint for version 6).
  types::KeyID issuer_keyid() const;
  friend bool operator==(const OnePassSig&, const OnePassSig&) = default;
};

// Secret key material as read from a packet: in the clear, or protected.
struct UnencryptedSecret {
  SecretMaterial values;

  UnencryptedSecret() = default;
  explicit UnencryptedSecret(SecretMaterial v) : values(std::move(v)) {}
  // Key packets are values: copying one copies its secrets, deliberately, through clone().
  UnencryptedSecret(const UnencryptedSecret& other) : values(other.values.clone()) {}
  UnencryptedSecret& operator=(const UnencryptedSecret& other) {
    if (this != &other) {
      values = other.values.clone();
    }
    return *this;
  }
  UnencryptedSecret(UnencryptedSecret&&) noexcept = default;
  UnencryptedSecret& operator=(UnencryptedSecret&&) noexcept = default;
  ~UnencryptedSecret() = default;

  friend bool operator==(const UnencryptedSecret&, const UnencryptedSecret&) = default;
};

enum class SecretChecksum : std::uint8_t { None, Sum16, SHA1 };

struct EncryptedSecret {
  std::uint8_t usage = 254;  // 253 AEAD, 254 CFB+SHA1, 255 CFB+Sum16, else the cipher (implicit S2K)
  S2K s2k = S2K::implicit();
  types::SymmetricAlgorithm sym_algo = types::SymmetricAlgorithm::AES256;
  std::optional<types::AEADAlgorithm> aead_algo;
  SecretChecksum checksum = SecretChecksum::SHA1;
  Bytes iv;          // CFB IV or AEAD nonce
  Bytes ciphertext;  // the encrypted secret values (with checksum or tag)
  friend bool operator==(const EncryptedSecret&, const EncryptedSecret&) = default;
};

using SecretKeyMaterial = std::variant<UnencryptedSecret, EncryptedSecret>;

// Public and secret keys and subkeys (the packet's tag says which).
struct Key {
  std::uint8_t version = 4;  // 4 or 6
  types::Timestamp creation_time;
  types::PublicKeyAlgorithm pk_algo = types::PublicKeyAlgorithm::RSAEncryptSign;
  PublicMaterial mpis;
  std::optional<SecretKeyMaterial> secret;

  friend bool operator==(const Key&, const Key&) = default;
};

struct Marker {
  friend bool operator==(const Marker&, const Marker&) = default;
};

struct Trust {
  Bytes value;
  friend bool operator==(const Trust&, const Trust&) = default;
};

struct UserID {
  Bytes value;  // not required to be UTF-8
  friend bool operator==(const UserID&, const UserID&) = default;
};

struct UserAttribute {
  Bytes value;
  friend bool operator==(const UserAttribute&, const UserAttribute&) = default;
};

struct Padding {
  Bytes value;
  friend bool operator==(const Padding&, const Padding&) = default;
};

struct Literal {
  types::DataFormat format = types::DataFormat::Binary;
  Bytes filename;                 // at most 255 octets, arbitrary octets
  std::optional<types::Timestamp> date;  // none when the packet's date is 0
  ContainerBody body;             // the literal data
  friend bool operator==(const Literal&, const Literal&) = default;
};

struct CompressedData {
  types::CompressionAlgorithm algo = types::CompressionAlgorithm::Uncompressed;
  ContainerBody body;
  friend bool operator==(const CompressedData&, const CompressedData&) = default;
};

struct PKESK {
  std::uint8_t version = 3;  // 3 or 6
  std::optional<KeyHandle> recipient;  // none: anonymous recipient
  types::PublicKeyAlgorithm pk_algo = types::PublicKeyAlgorithm::RSAEncryptSign;
  EskMaterial esk;
  friend bool operator==(const PKESK&, const PKESK&) = default;
};

struct SKESK {
  std::uint8_t version = 4;  // 4 or 6
  types::SymmetricAlgorithm sym_algo = types::SymmetricAlgorithm::AES256;
  types::AEADAlgorithm aead_algo = types::AEADAlgorithm::OCB;  // version 6
  S2K s2k = S2K::simple(types::HashAlgorithm::SHA256);
  Bytes iv;                  // version 6
  std::optional<Bytes> esk;  // v4: absent when the S2K output is the session key; v6: key and tag
  friend bool operator==(const SKESK&, const SKESK&) = default;
};

struct SEIP {
  std::uint8_t version = 1;  // 1 or 2
  types::SymmetricAlgorithm sym_algo = types::SymmetricAlgorithm::AES256;  // version 2
  types::AEADAlgorithm aead_algo = types::AEADAlgorithm::OCB;              // version 2
  std::uint8_t chunk_size_octet = 16;                        // version 2: chunk size 2^(c+6)
  std::array<std::uint8_t, 32> salt{};                        // version 2
  ContainerBody body;
  std::uint64_t chunk_size() const { return std::uint64_t{1} << (chunk_size_octet + 6); }
  friend bool operator==(const SEIP&, const SEIP&) = default;
};

struct MDC {
  std::array<std::uint8_t, 20> digest{};
  std::optional<std::array<std::uint8_t, 20>> computed_digest;  // not part of the encoding
  friend bool operator==(const MDC& a, const MDC& b) { return a.digest == b.digest; }
};

class Packet {
 public:
  using Body = std::variant<UnknownPacket, Signature, OnePassSig, Key, Marker, Trust, UserID, UserAttribute, Literal,
                            CompressedData, PKESK, SKESK, SEIP, MDC, Padding>;

  // `tag` must agree with the body (Key bodies take one of the four key tags).
  Packet(types::Tag tag, Body body) : tag_(tag), body_(std::move(body)) {}

  types::Tag tag() const { return tag_; }
  const Body& body() const { return body_; }
  Body& body_mut() { return body_; }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&body_);
  }
  template <class T>
  T* get_mut() {
    return std::get_if<T>(&body_);
  }
  bool is_unknown() const { return std::holds_alternative<UnknownPacket>(body_); }

  friend bool operator==(const Packet& a, const Packet& b);

 private:
  types::Tag tag_;
  Body body_;
};

// Parses the body of a packet with the given tag. Bodies that cannot be accepted become an
// UnknownPacket that carries the error and the octets.
Packet parse_body(types::Tag tag, std::span<const std::uint8_t> body);

// The per-kind body parsers behind parse_body; each fails with the reason the body is not
// acceptable.
Result<OnePassSig> parse_one_pass_sig(std::span<const std::uint8_t> body);
Result<Key> parse_key(types::Tag tag, std::span<const std::uint8_t> body);
Result<Literal> parse_literal(std::span<const std::uint8_t> body);
Result<CompressedData> parse_compressed_data(std::span<const std::uint8_t> body);
Result<PKESK> parse_pkesk(std::span<const std::uint8_t> body);
Result<SKESK> parse_skesk(std::span<const std::uint8_t> body);
Result<SEIP> parse_seip(std::span<const std::uint8_t> body);
Result<MDC> parse_mdc(std::span<const std::uint8_t> body);
Result<Marker> parse_marker(std::span<const std::uint8_t> body);

// The per-kind body writers, the other half of the codecs, and the number of octets each writes.
// A writer fails when the packet cannot be written as it is (a version 6 one-pass signature
// without a version 6 fingerprint, say). Compressed data bodies, which may have to be compressed
// first, are written by the serializer (serialize/serialize.h), which also writes whole packets.
std::size_t body_len(const UnknownPacket& p);
Status write_body(const UnknownPacket& p, ByteWriter out);
std::size_t body_len(const Signature& s);
Status write_body(const Signature& s, ByteWriter out);
std::size_t body_len(const OnePassSig& o);
Status write_body(const OnePassSig& o, ByteWriter out);
std::size_t body_len(const Key& k);
Status write_body(const Key& k, ByteWriter out);
std::size_t body_len(const Marker& m);
Status write_body(const Marker& m, ByteWriter out);
std::size_t body_len(const Trust& t);
Status write_body(const Trust& t, ByteWriter out);
std::size_t body_len(const UserID& u);
Status write_body(const UserID& u, ByteWriter out);
std::size_t body_len(const UserAttribute& u);
Status write_body(const UserAttribute& u, ByteWriter out);
std::size_t body_len(const Padding& p);
Status write_body(const Padding& p, ByteWriter out);
std::size_t body_len(const Literal& l);
Status write_body(const Literal& l, ByteWriter out);
std::size_t body_len(const PKESK& p);
Status write_body(const PKESK& p, ByteWriter out);
std::size_t body_len(const SKESK& s);
Status write_body(const SKESK& s, ByteWriter out);
std::size_t body_len(const SEIP& s);
Status write_body(const SEIP& s, ByteWriter out);
std::size_t body_len(const MDC& m);
Status write_body(const MDC& m, ByteWriter out);

// The literal header (format, file name length, file name, date), optionally preceded by the
// packet header for a body of `data_len` literal octets. File names are cut to 255 octets.
Status write_literal_header(types::DataFormat format, std::span<const std::uint8_t> filename,
                            std::optional<types::Timestamp> date, ByteWriter out,
                            std::optional<std::uint64_t> with_packet_header_for = std::nullopt);

// The packets an UnsupportedCert error carries (the run that could not be a certificate).
struct PacketList {
  std::vector<Packet> packets;
};

}  // namespace pypelvane::packet
