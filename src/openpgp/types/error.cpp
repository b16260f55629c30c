/*
 * Builds, annotates and prints the engine's errors. The static constructors wrap a root error in a
 * heap-allocated Impl, outer operations push context messages onto it, and display, chain and
 * report turn both into text on demand. Copies are deep while moves hand over the Impl pointer, so
 * a moved-from Error may only be destroyed or assigned to, as the accessors dereference that
 * pointer unchecked.
 */
#include "openpgp/types/error.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "openpgp/types/fmt.h"
#include "openpgp/types/openpgp_error.h"

namespace pypelvane {

// Error's payloads are the vocabulary's; this file defines OpenPgpError's members beside Error's.
using types::OpenPgpError;

namespace {

// Indexed by the numeric value of ErrorKind, so the names must follow the enum's order. A new kind
// needs its name at the same position and a larger array size; a size raised without a name leaves
// an empty string at the end.
constexpr std::array<std::string_view, 29> kKindNames = {
    "InvalidArgument",
    "InvalidOperation",
    "MalformedPacket",
    "PacketTooLarge",
    "UnsupportedPacketType",
    "UnsupportedHashAlgorithm",
    "UnsupportedPublicKeyAlgorithm",
    "UnsupportedEllipticCurve",
    "UnsupportedSymmetricAlgorithm",
    "UnsupportedAEADAlgorithm",
    "UnsupportedCompressionAlgorithm",
    "UnsupportedSignatureType",
    "InvalidPassword",
    "InvalidSessionKey",
    "MissingSessionKey",
    "MalformedMPI",
    "BadSignature",
    "ManipulatedMessage",
    "MalformedMessage",
    "MalformedCert",
    "UnsupportedCert",
    "IndexOutOfRange",
    "Expired",
    "NotYetLive",
    "NoBindingSignature",
    "InvalidKey",
    "NoAcceptableHash",
    "PolicyViolation",
    "ShortKeyID",
};

// Gives the text of the payload, or an empty string when there is none. A type added to Value must
// have a display() method or get a branch of its own here, or the visitor will not compile.
std::string value_display(const OpenPgpError::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          return fmt::time_text(x);
        } else {
          return x.display();
        }
      },
      v);
}

}  // namespace

// There is no range check: k must be one of the enumerators.
std::string_view error_kind_name(ErrorKind k) { return kKindNames[static_cast<std::size_t>(k)]; }

OpenPgpError::OpenPgpError(ErrorKind kind, std::string detail, Value value)
    : kind_(kind), detail_(std::move(detail)), value_(std::move(value)) {}

std::string OpenPgpError::display() const {
  const std::string& d = detail_;
  // Set by Error::with_text. It drops only the kind's own wording; the kind itself is still
  // reported by kind() and debug().
  if (verbatim_) {
    return d;
  }
  // Some kinds print the detail text, some the typed value, and others a fixed sentence that
  // ignores both. With no default case, a compiler that checks enum switches can point out a kind
  // left without a text.
  switch (kind_) {
    case ErrorKind::InvalidArgument: return "Invalid argument: " + d;
    case ErrorKind::InvalidOperation: return "Invalid operation: " + d;
    case ErrorKind::MalformedPacket: return "Malformed packet: " + d;
    case ErrorKind::PacketTooLarge:
      // A size of 5000 against a limit of 1024 reads "... Packet (5000 bytes) exceeds limit of
      // 1024 bytes", with the tag's display text in front.
      return value_display(value_) + " Packet (" + fmt::dec(static_cast<std::uint64_t>(size_)) +
             " bytes) exceeds limit of " + fmt::dec(static_cast<std::uint64_t>(limit_)) + " bytes";
    case ErrorKind::UnsupportedPacketType: return "Unsupported packet type.  Tag: " + value_display(value_);
    case ErrorKind::UnsupportedHashAlgorithm: return "Unsupported hash algorithm: " + value_display(value_);
    case ErrorKind::UnsupportedPublicKeyAlgorithm:
      return "Unsupported public key algorithm: " + value_display(value_);
    case ErrorKind::UnsupportedEllipticCurve: return "Unsupported elliptic curve: " + value_display(value_);
    case ErrorKind::UnsupportedSymmetricAlgorithm:
      return "Unsupported symmetric algorithm: " + value_display(value_);
    case ErrorKind::UnsupportedAEADAlgorithm: return "Unsupported AEAD algorithm: " + value_display(value_);
    case ErrorKind::UnsupportedCompressionAlgorithm:
      return "Unsupported Compression algorithm: " + value_display(value_);
    case ErrorKind::UnsupportedSignatureType: return "Unsupported signature type: " + value_display(value_);
    case ErrorKind::InvalidPassword: return "Invalid password";
    case ErrorKind::InvalidSessionKey: return "Invalid session key: " + d;
    case ErrorKind::MissingSessionKey: return "Missing session key: " + d;
    case ErrorKind::MalformedMPI: return "Malformed MPI: " + d;
    case ErrorKind::BadSignature: return "Bad signature: " + d;
    case ErrorKind::ManipulatedMessage: return "Message has been manipulated";
    case ErrorKind::MalformedMessage: return "Malformed Message: " + d;
    case ErrorKind::MalformedCert: return "Malformed Cert: " + d;
    case ErrorKind::UnsupportedCert: return "Unsupported Cert: " + d;
    case ErrorKind::IndexOutOfRange: return "Index out of range";
    case ErrorKind::Expired: return "Expired on " + value_display(value_);
    case ErrorKind::NotYetLive: return "Not live until " + value_display(value_);
    case ErrorKind::NoBindingSignature: return "No binding signature at time " + value_display(value_);
    case ErrorKind::InvalidKey: return "Invalid key: " + fmt::quoted(d);
    case ErrorKind::NoAcceptableHash: return "No acceptable hash";
    case ErrorKind::PolicyViolation: {
      std::string out = d + " is not considered secure";
      // A time equal to the clock's epoch counts as no time at all, so the message then ends at
      // "secure".
      if (time_ && *time_ != SystemTime{}) {
        out += " since ";
        out += fmt::time_text(*time_);
      }
      return out;
    }
    case ErrorKind::ShortKeyID: return "Short key IDs are insecure, and not supported: " + d;
  }
  // Reached only by a value without a case above; it must still lie within kKindNames.
  return std::string(error_kind_name(kind_));
}

std::string OpenPgpError::debug() const {
  std::string out(error_kind_name(kind_));
  out += '(';
  // The full display text goes inside the parentheses, as in "IndexOutOfRange(Index out of
  // range)".
  out += display();
  out += ')';
  return out;
}

// Narrows the number to the few kinds callers tell apart. Numbers not listed become Other, but the
// original stays available through os_error().
IoError IoError::from_errno(int err) {
  IoErrorKind kind = IoErrorKind::Other;
  switch (err) {
    case ENOENT: kind = IoErrorKind::NotFound; break;
    case EACCES:
    case EPERM: kind = IoErrorKind::PermissionDenied; break;
    case EEXIST: kind = IoErrorKind::AlreadyExists; break;
    case EINVAL: kind = IoErrorKind::InvalidInput; break;
    case EPIPE: kind = IoErrorKind::BrokenPipe; break;
    case EINTR: kind = IoErrorKind::Interrupted; break;
    case ENOMEM: kind = IoErrorKind::OutOfMemory; break;
    default: break;
  }
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  // IoError takes a std::string, so the text is copied here, before `buf` goes out of scope.
  IoError e(kind, text);
  // Having a number is what makes display() add the suffix, as in "No such file or directory (os
  // error 2)" for ENOENT on Linux.
  e.os_error_ = err;
  return e;
}

std::string IoError::display() const {
  if (os_error_) {
    return message_ + " (os error " + fmt::dec(*os_error_) + ")";
  }
  return message_;
}

// Defined here and not in the header because the variant needs the complete payload types, which
// the header only declares.
struct Error::Impl {
  std::variant<OpenPgpError, IoError, ForeignError> root;
  std::vector<std::string> contexts;  // innermost first
};

Error::Error(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Error::Error(OpenPgpError e) : impl_(new Impl{std::move(e), {}}) {}
Error::Error(IoError e) : impl_(new Impl{std::move(e), {}}) {}
Error::Error(ForeignError e) : impl_(new Impl{std::move(e), {}}) {}
// Copies the whole Impl, so context added to one copy does not show in the other. Payloads held by
// shared_ptr, such as a foreign error's, are still shared between the copies. The source must not
// be moved-from.
Error::Error(const Error& other) : impl_(new Impl(*other.impl_)) {}
Error& Error::operator=(const Error& other) {
  if (this != &other) {
    // The new Impl is complete before the old one is released, so if copying throws, this error
    // keeps its former content.
    impl_ = std::make_unique<Impl>(*other.impl_);
  }
  return *this;
}
// The moves and the destructor are defaulted here, where Impl is complete, because unique_ptr
// needs the full type to delete it.
Error::Error(Error&&) noexcept = default;
Error& Error::operator=(Error&&) noexcept = default;
Error::~Error() = default;

namespace {
// Serves the kinds whose payload is at most a detail text and a value. Constructors that set
// further fields build the OpenPgpError themselves and wrap it last.
Error make(ErrorKind k, std::string detail = {}, OpenPgpError::Value v = {}) {
  return Error(OpenPgpError(k, std::move(detail), std::move(v)));
}
}  // namespace

Error Error::invalid_argument(std::string d) { return make(ErrorKind::InvalidArgument, std::move(d)); }
Error Error::invalid_operation(std::string d) { return make(ErrorKind::InvalidOperation, std::move(d)); }
Error Error::malformed_packet(std::string d) { return make(ErrorKind::MalformedPacket, std::move(d)); }
Error Error::packet_too_large(types::Tag tag, std::uint32_t size, std::uint32_t limit) {
  OpenPgpError e(ErrorKind::PacketTooLarge, {}, tag);
  e.size_ = size;
  e.limit_ = limit;
  return Error(std::move(e));
}
Error Error::unsupported_packet_type(types::Tag t) { return make(ErrorKind::UnsupportedPacketType, {}, t); }
Error Error::unsupported_hash_algorithm(types::HashAlgorithm a) { return make(ErrorKind::UnsupportedHashAlgorithm, {}, a); }
Error Error::unsupported_public_key_algorithm(types::PublicKeyAlgorithm a) {
  return make(ErrorKind::UnsupportedPublicKeyAlgorithm, {}, a);
}
Error Error::unsupported_elliptic_curve(types::Curve c) { return make(ErrorKind::UnsupportedEllipticCurve, {}, std::move(c)); }
Error Error::unsupported_symmetric_algorithm(types::SymmetricAlgorithm a) {
  return make(ErrorKind::UnsupportedSymmetricAlgorithm, {}, a);
}
Error Error::unsupported_aead_algorithm(types::AEADAlgorithm a) { return make(ErrorKind::UnsupportedAEADAlgorithm, {}, a); }
Error Error::unsupported_compression_algorithm(types::CompressionAlgorithm a) {
  return make(ErrorKind::UnsupportedCompressionAlgorithm, {}, a);
}
Error Error::unsupported_signature_type(types::SignatureType t) { return make(ErrorKind::UnsupportedSignatureType, {}, t); }
Error Error::invalid_password() { return make(ErrorKind::InvalidPassword); }
Error Error::invalid_session_key(std::string d) { return make(ErrorKind::InvalidSessionKey, std::move(d)); }
Error Error::missing_session_key(std::string d) { return make(ErrorKind::MissingSessionKey, std::move(d)); }
Error Error::malformed_mpi(std::string d) { return make(ErrorKind::MalformedMPI, std::move(d)); }
Error Error::bad_signature(std::string d) { return make(ErrorKind::BadSignature, std::move(d)); }
Error Error::manipulated_message() { return make(ErrorKind::ManipulatedMessage); }
Error Error::malformed_message(std::string d) { return make(ErrorKind::MalformedMessage, std::move(d)); }
Error Error::malformed_cert(std::string d) { return make(ErrorKind::MalformedCert, std::move(d)); }
// The packets are shared, not copied, and may be null. They do not appear in the display text,
// which uses only the detail.
Error Error::unsupported_cert(std::string d, std::shared_ptr<const packet::PacketList> packets) {
  OpenPgpError e(ErrorKind::UnsupportedCert, std::move(d));
  e.packets_ = std::move(packets);
  return Error(std::move(e));
}
Error Error::index_out_of_range() { return make(ErrorKind::IndexOutOfRange); }
Error Error::expired(SystemTime t) { return make(ErrorKind::Expired, {}, t); }
Error Error::not_yet_live(SystemTime t) { return make(ErrorKind::NotYetLive, {}, t); }
Error Error::no_binding_signature(SystemTime t) { return make(ErrorKind::NoBindingSignature, {}, t); }
Error Error::invalid_key(std::string d) { return make(ErrorKind::InvalidKey, std::move(d)); }
Error Error::no_acceptable_hash() { return make(ErrorKind::NoAcceptableHash); }
// `what` becomes the subject of the sentence: "X" displays as "X is not considered secure",
// followed by "since" and the time if one is given.
Error Error::policy_violation(std::string what, std::optional<SystemTime> since) {
  OpenPgpError e(ErrorKind::PolicyViolation, std::move(what));
  e.time_ = since;
  return Error(std::move(e));
}
Error Error::short_key_id(std::string d) { return make(ErrorKind::ShortKeyID, std::move(d)); }
Error Error::io(IoErrorKind kind, std::string message) { return Error(IoError(kind, std::move(message))); }
Error Error::unexpected_eof(std::string message) { return io(IoErrorKind::UnexpectedEof, std::move(message)); }
// The text travels in the detail field, and the flag makes display() return it unchanged. Callers
// can still branch on the kind.
Error Error::with_text(ErrorKind k, std::string text) {
  OpenPgpError e(k, std::move(text));
  e.verbatim_ = true;
  return Error(std::move(e));
}

// These three return a pointer into this error's Impl, or null if the root is of another type. The
// pointer must not be used after the error is destroyed or assigned to.
const OpenPgpError* Error::openpgp() const { return std::get_if<OpenPgpError>(&impl_->root); }
const IoError* Error::io() const { return std::get_if<IoError>(&impl_->root); }
const ForeignError* Error::foreign() const { return std::get_if<ForeignError>(&impl_->root); }

std::optional<ErrorKind> Error::kind() const {
  if (const auto* e = openpgp()) {
    return e->kind();
  }
  // Input/output and foreign errors have no ErrorKind, so is(k) is false for them whatever k is.
  return std::nullopt;
}

bool Error::is_io(IoErrorKind k) const {
  const auto* e = io();
  return e != nullptr && e->kind() == k;
}

// Lets a temporary be annotated and returned in one expression. The result refers to that same
// object, so it must be moved into an Error before the temporary ends.
Error&& Error::context(std::string message) && {
  impl_->contexts.push_back(std::move(message));
  return std::move(*this);
}

// Used for errors that stay where they are, such as the one with_context annotates inside a
// Result.
Error& Error::context(std::string message) & {
  impl_->contexts.push_back(std::move(message));
  return *this;
}

const std::vector<std::string>& Error::contexts() const { return impl_->contexts; }

namespace {
std::string root_display(const std::variant<OpenPgpError, IoError, ForeignError>& root) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, ForeignError>) {
          return e.text;
        } else {
          return e.display();
        }
      },
      root);
}
}  // namespace

std::string Error::display() const {
  if (!impl_->contexts.empty()) {
    // The last context pushed is the outermost. Once there is a context, the root's own text shows
    // only through chain() and report().
    return impl_->contexts.back();
  }
  return root_display(impl_->root);
}

std::vector<std::string> Error::chain() const {
  // Contexts are stored innermost first, so they are read backwards: a root "R" given context "a"
  // and then "b" yields "b", "a", "R".
  std::vector<std::string> out(impl_->contexts.rbegin(), impl_->contexts.rend());
  out.push_back(root_display(impl_->root));
  return out;
}

std::string Error::report() const {
  auto messages = chain();
  // The root is always in the chain, so front() has an element even without contexts.
  std::string out = messages.front();
  if (messages.size() == 1) {
    return out;
  }
  out += "\n\nCaused by:";
  if (messages.size() == 2) {
    out += "\n    ";
    out += messages[1];
    return out;
  }
  // Starts at 1 because the outermost message is already the headline; numbering by i - 1 makes
  // the first cause 0. For "b", "a", "R" the causes are "0: a" and "1: R".
  for (std::size_t i = 1; i < messages.size(); ++i) {
    out += "\n    ";
    out += fmt::dec(static_cast<std::uint64_t>(i - 1));
    out += ": ";
    out += messages[i];
  }
  return out;
}

}  // namespace pypelvane
