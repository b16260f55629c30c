// The engine's errors.
//
// `ErrorKind` is the closed set of failures OpenPGP processing can meet; an `OpenPgpError` is one
// kind with its payload (openpgp_error.h). `Error` is the general error object every fallible
// operation returns: it holds an OpenPgpError, an input/output error or another component's
// error, plus context messages added by outer operations. Callers branch on the kind, never on
// the text. This header is part of the ground floor every layer uses, the reader layer included,
// so it names the OpenPGP identifiers without including their tables.
//
//   return Error::malformed_packet("Invalid hash algorithm");
//   PV_TRY(with_context(step(), "Malformed OpenPGP message"));
//
// Display texts are produced only when an error is displayed, so errors that are created and
// handled internally cost no formatting.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "openpgp/types/result.h"

namespace pypelvane {

using SystemTime = std::chrono::system_clock::time_point;

enum class ErrorKind : std::uint8_t {
  InvalidArgument,
  InvalidOperation,
  MalformedPacket,
  PacketTooLarge,
  UnsupportedPacketType,
  UnsupportedHashAlgorithm,
  UnsupportedPublicKeyAlgorithm,
  UnsupportedEllipticCurve,
  UnsupportedSymmetricAlgorithm,
  UnsupportedAEADAlgorithm,
  UnsupportedCompressionAlgorithm,
  UnsupportedSignatureType,
  InvalidPassword,
  InvalidSessionKey,
  MissingSessionKey,
  MalformedMPI,
  BadSignature,
  ManipulatedMessage,
  MalformedMessage,
  MalformedCert,
  UnsupportedCert,
  IndexOutOfRange,
  Expired,
  NotYetLive,
  NoBindingSignature,
  InvalidKey,
  NoAcceptableHash,
  PolicyViolation,
  ShortKeyID,
};

// Variant name of a kind, as shown in debug output ("MalformedPacket").
std::string_view error_kind_name(ErrorKind k);

}  // namespace pypelvane

// Error names the types of the payloads without including their definitions: the packets carried
// by UnsupportedCert come from the packet model, the rest from the vocabulary (openpgp_error.h,
// identifiers.h, curve.h). Error holds an OpenPgpError behind its pointer to the implementation.
namespace pypelvane::packet {
struct PacketList;
}  // namespace pypelvane::packet

namespace pypelvane::types {
class OpenPgpError;
class Tag;
class HashAlgorithm;
class PublicKeyAlgorithm;
class Curve;
class SymmetricAlgorithm;
class AEADAlgorithm;
class CompressionAlgorithm;
class SignatureType;
}  // namespace pypelvane::types

namespace pypelvane {

// Kinds of input/output failure, the subset of the platform's kinds the engine tells apart.
enum class IoErrorKind : std::uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  BrokenPipe,
  Interrupted,
  Unsupported,
  OutOfMemory,
};

class IoError {
 public:
  IoError(IoErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // From an operating system error number: "{description} (os error {n})".
  static IoError from_errno(int err);
  // The same error with `prefix` before its message ("{path}: ").
  IoError prefixed(std::string_view prefix) const {
    IoError e = *this;
    e.message_.insert(0, prefix);
    return e;
  }

  IoErrorKind kind() const { return kind_; }
  std::optional<int> os_error() const { return os_error_; }
  const std::string& message() const { return message_; }
  std::string display() const;

 private:
  IoErrorKind kind_;
  std::string message_;
  std::optional<int> os_error_;
};

// An error of another component (the compressor, a cryptographic primitive, a caller-supplied
// callback). `payload` lets the layer that created it recognise and unwrap it again; the engine
// only displays `text`.
struct ForeignError {
  std::string text;
  const void* tag = nullptr;  // identifies the creator and the payload's type
  std::shared_ptr<void> payload;
};

class Error {
 public:
  Error(types::OpenPgpError e);
  Error(IoError e);
  Error(ForeignError e);
  Error(const Error& other);
  Error(Error&&) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&&) noexcept;
  ~Error();

  // Constructors for every kind, with the payload each carries.
  static Error invalid_argument(std::string detail);
  static Error invalid_operation(std::string detail);
  static Error malformed_packet(std::string detail);
  static Error packet_too_large(types::Tag tag, std::uint32_t size, std::uint32_t limit);
  static Error unsupported_packet_type(types::Tag tag);
  static Error unsupported_hash_algorithm(types::HashAlgorithm a);
  static Error unsupported_public_key_algorithm(types::PublicKeyAlgorithm a);
  static Error unsupported_elliptic_curve(types::Curve c);
  static Error unsupported_symmetric_algorithm(types::SymmetricAlgorithm a);
  static Error unsupported_aead_algorithm(types::AEADAlgorithm a);
  static Error unsupported_compression_algorithm(types::CompressionAlgorithm a);
  static Error unsupported_signature_type(types::SignatureType t);
  static Error invalid_password();
  static Error invalid_session_key(std::string detail);
  static Error missing_session_key(std::string detail);
  static Error malformed_mpi(std::string detail);
  static Error bad_signature(std::string detail);
  static Error manipulated_message();
  static Error malformed_message(std::string detail);
  static Error malformed_cert(std::string detail);
  static Error unsupported_cert(std::string detail, std::shared_ptr<const packet::PacketList> packets = nullptr);
  static Error index_out_of_range();
  static Error expired(SystemTime t);
  static Error not_yet_live(SystemTime t);
  static Error no_binding_signature(SystemTime t);
  static Error invalid_key(std::string detail);
  static Error no_acceptable_hash();
  static Error policy_violation(std::string what, std::optional<SystemTime> since = std::nullopt);
  static Error short_key_id(std::string detail);
  static Error io(IoErrorKind kind, std::string message);
  static Error unexpected_eof(std::string message = "unexpected end of file");
  // An error of kind `k` displayed as `text` exactly, not in the kind's own form: for failures
  // whose wording callers already know ("No key to decrypt message") but that belong to a kind.
  static Error with_text(ErrorKind k, std::string text);

  // The innermost error.
  const types::OpenPgpError* openpgp() const;
  const IoError* io() const;
  const ForeignError* foreign() const;
  std::optional<ErrorKind> kind() const;
  bool is(ErrorKind k) const { return kind() == k; }
  bool is_io(IoErrorKind k) const;

  // Adds an outer context message; it is displayed before the causes below it.
  Error&& context(std::string message) &&;
  Error& context(std::string message) &;
  const std::vector<std::string>& contexts() const;  // innermost first

  // The outermost message.
  std::string display() const;
  // Every message, outermost first.
  std::vector<std::string> chain() const;
  // The display text, then the causes under "Caused by:" (one cause indented by four spaces;
  // several numbered from 0).
  std::string report() const;

 private:
  struct Impl;
  explicit Error(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The success value of a Status.
inline Status ok() { return {}; }

// Adds a context message to the error of a failed result (GCC 12's std::expected has no
// transform_error).
template <class T>
Result<T> with_context(Result<T>&& r, std::string message) {
  if (!r) {
    r.error().context(std::move(message));
  }
  return std::move(r);
}

}  // namespace pypelvane
