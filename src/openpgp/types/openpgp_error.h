// One OpenPGP error kind with its payload: the identifier, time or sizes that the kind's text
// shows. Error (error.h) holds it; include this header to look at an error's payload.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "openpgp/types/curve.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::types {

class OpenPgpError {
 public:
  using Value = std::variant<std::monostate, Tag, HashAlgorithm, PublicKeyAlgorithm, Curve, SymmetricAlgorithm,
                             AEADAlgorithm, CompressionAlgorithm, SignatureType, SystemTime>;

  OpenPgpError(ErrorKind kind, std::string detail = {}, Value value = {});

  ErrorKind kind() const { return kind_; }
  // The free-text detail of String payloads (empty for other kinds).
  const std::string& detail() const { return detail_; }
  const Value& value() const { return value_; }
  std::uint32_t size() const { return size_; }    // PacketTooLarge: actual size
  std::uint32_t limit() const { return limit_; }  // PacketTooLarge: limit
  const std::optional<SystemTime>& time() const { return time_; }  // PolicyViolation
  const std::shared_ptr<const packet::PacketList>& packets() const { return packets_; }  // UnsupportedCert

  std::string display() const;
  std::string debug() const;

 private:
  friend class ::pypelvane::Error;
  ErrorKind kind_;
  std::string detail_;
  Value value_;
  std::uint32_t size_ = 0;
  std::uint32_t limit_ = 0;
  std::optional<SystemTime> time_;
  std::shared_ptr<const packet::PacketList> packets_;
  bool verbatim_ = false;  // display() is detail_ as it is (Error::with_text)
};

}  // namespace pypelvane::types
