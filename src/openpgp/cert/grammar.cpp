/*
 * Classifies packet tags into certificate tokens and checks their order in two ways.
 * parse_cert_tokens judges one complete run in a single call, while CertValidator is fed tag by
 * tag through push, closed with finish and then queried. Both rest on the same rule: a primary key
 * comes first, and whatever else is allowed may follow it in any order, so only primary keys are
 * checked for position.
 */
#include "openpgp/cert/grammar.h"

#include "openpgp/types/fmt.h"

namespace pypelvane::cert {

const char* token_name(CertToken t) {
  switch (t) {
    case CertToken::PublicKey: return "PUBLIC_KEY";
    case CertToken::SecretKey: return "SECRET_KEY";
    case CertToken::PublicSubkey: return "PUBLIC_SUBKEY";
    case CertToken::SecretSubkey: return "SECRET_SUBKEY";
    case CertToken::UserID: return "USERID";
    case CertToken::UserAttribute: return "USER_ATTRIBUTE";
    case CertToken::Signature: return "SIGNATURE";
    case CertToken::Trust: return "TRUST";
    case CertToken::Unknown: return "UNKNOWN";
  }
  return "UNKNOWN";
}

// nullopt means the tag has no place in a certificate, whereas Unknown is a token of its own that
// is accepted after a primary key.
std::optional<CertToken> token_for_tag(types::Tag tag) {
  using K = types::Tag::Kind;
  switch (tag.kind()) {
    case K::PublicKey: return CertToken::PublicKey;
    case K::SecretKey: return CertToken::SecretKey;
    case K::PublicSubkey: return CertToken::PublicSubkey;
    case K::SecretSubkey: return CertToken::SecretSubkey;
    case K::UserID: return CertToken::UserID;
    case K::UserAttribute: return CertToken::UserAttribute;
    case K::Signature: return CertToken::Signature;
    case K::Trust: return CertToken::Trust;
    case K::Private:
    case K::Unknown: return CertToken::Unknown;
    default: return std::nullopt;
  }
}

std::optional<CertToken> token_for(const packet::Packet& p) { return token_for_tag(p.tag()); }

namespace {
bool is_primary(CertToken t) { return t == CertToken::PublicKey || t == CertToken::SecretKey; }
}  // namespace

// Positions in the messages are zero-based indexes into this run. PUBLIC_KEY, USERID, SIGNATURE,
// PUBLIC_KEY fails at position 3, because a second primary key belongs to another certificate.
Status parse_cert_tokens(std::span<const CertToken> tokens) {
  if (tokens.empty()) {
    return std::unexpected(Error::malformed_cert("Unexpected end of input: expected PUBLIC_KEY or SECRET_KEY"));
  }
  if (!is_primary(tokens[0])) {
    return std::unexpected(Error::malformed_cert(std::string("Unexpected token ") + token_name(tokens[0]) +
                                                 " at position 0: expected PUBLIC_KEY or SECRET_KEY"));
  }
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (is_primary(tokens[i])) {
      return std::unexpected(Error::malformed_cert(std::string("Unexpected token ") + token_name(tokens[i]) +
                                                   " at position " + fmt::dec(static_cast<std::uint64_t>(i)) +
                                                   ": a certificate has one primary key"));
    }
  }
  return ok();
}

void CertValidator::fail(std::string what) {
  if (!error_) {
    error_ = Error::malformed_message(std::move(what));
  }
}

void CertValidator::push(types::Tag tag) {
  // Counted before any early return, so skipped packets keep their number: for Marker, UserID the
  // error names packet #1.
  const std::size_t pos = position_++;
  if (error_ || finished_) {
    return;
  }
  // Must precede the token lookup, which has no token for these two and would turn them into
  // errors.
  if (tag == types::Tag::Marker || tag == types::Tag::Padding) {
    return;
  }
  auto not_expected = [&] {
    fail("Invalid Cert: " + tag.display() + " packet (#" + fmt::dec(static_cast<std::uint64_t>(pos)) +
         ") not expected");
  };
  const auto token = token_for_tag(tag);
  if (!token) {
    not_expected();
    return;
  }
  // A later primary key is no error here: certs_ becomes 2, so is_cert() turns false while
  // is_keyring() can still hold.
  if (is_primary(*token)) {
    ++certs_;
    state_ = State::InCert;
    return;
  }
  // Everything else (components, signatures, trust packets) may follow a primary key in any
  // order and number; before the first primary key nothing may come.
  if (state_ != State::InCert) {
    not_expected();
  }
}

// Later pushes only advance position_. An empty stream ends without an error, yet is no keyring
// because certs_ is 0.
void CertValidator::finish() { finished_ = true; }

}  // namespace pypelvane::cert
