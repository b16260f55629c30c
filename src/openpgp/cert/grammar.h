// The certificate grammar of RFC 9580 §10.1 (transferable public keys) and §10.2 (transferable
// secret keys) over packet tokens:
//
//   Cert       = PrimaryKey Signatures { Component Signatures }
//   PrimaryKey = PUBLIC_KEY | SECRET_KEY
//   Component  = PUBLIC_SUBKEY | SECRET_SUBKEY | USERID | USER_ATTRIBUTE | UNKNOWN
//   Signatures = { SIGNATURE | TRUST }
//
// Two recognisers: `parse_cert_tokens` checks one certificate's run of tokens, and
// `CertValidator` recognises a stream of certificates by packet tags alone (no bodies).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "openpgp/packet/packet.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::cert {

enum class CertToken : std::uint8_t {
  PublicKey,
  SecretKey,
  PublicSubkey,
  SecretSubkey,
  UserID,
  UserAttribute,
  Signature,
  Trust,
  Unknown,
};

// "PUBLIC_KEY", "SIGNATURE", ...
const char* token_name(CertToken t);

// The token of a packet tag: the eight certificate kinds map to theirs, unassigned and private
// tags to Unknown; every other tag (messages, marker, padding, ...) has none.
std::optional<CertToken> token_for_tag(types::Tag tag);
// The token of a packet. A packet kept as unknown because its body did not parse takes the
// token of its tag, so an unparsable signature still occupies a signature position.
std::optional<CertToken> token_for(const packet::Packet& p);

// Checks that `tokens` form exactly one certificate. MalformedCert naming the unexpected token
// and its position, or the premature end of input.
Status parse_cert_tokens(std::span<const CertToken> tokens);

// Recognises a sequence of certificates from packet tags. Marker packets are ignored, a primary
// key tag ends the certificate before it, and any other foreign tag invalidates the stream with
// MalformedMessage "Invalid Cert: {tag} packet (#{position}) not expected".
class CertValidator {
 public:
  void push(types::Tag tag);
  void finish();

  // A complete sequence of at least one certificate (meaningful after finish()).
  bool is_keyring() const { return finished_ && !error_ && certs_ > 0; }
  // Exactly one certificate.
  bool is_cert() const { return is_keyring() && certs_ == 1; }
  // Nothing wrong so far (more tags may follow).
  bool is_valid_prefix() const { return !error_; }
  const std::optional<Error>& error() const { return error_; }

 private:
  void fail(std::string what);
  enum class State : std::uint8_t { Start, InCert };
  State state_ = State::Start;
  bool finished_ = false;
  std::size_t position_ = 0;
  std::size_t certs_ = 0;
  std::optional<Error> error_;
};

}  // namespace pypelvane::cert
