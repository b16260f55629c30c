// ASCII armor (RFC 9580 §6): kinds, labels, the CRC-24 checksum and the streaming writer.
//
//   VecSink out;
//   armor::Writer w(out, armor::Kind::PublicKey);
//   PV_TRY(w.write(data));
//   PV_TRY(w.finalize());
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openpgp/types/identifiers.h"
#include "openpgp/types/profile.h"
#include "openpgp/types/sink.h"

namespace pypelvane::armor {

enum class Kind : std::uint8_t { Message, PublicKey, SecretKey, Signature, File };

// "MESSAGE", "PUBLIC KEY BLOCK", "PRIVATE KEY BLOCK", "SIGNATURE", "ARMORED FILE".
std::string_view label(Kind k);
std::string begin_line(Kind k);  // "-----BEGIN PGP {label}-----"
std::string end_line(Kind k);    // "-----END PGP {label}-----"

inline constexpr std::size_t kLineLength = 64;

// The name of a hash algorithm in the "Hash" header of a cleartext-signed message, and back: the
// text names of RFC 9580 §9.5 ("SHA512", "RIPEMD160", "SHA3-256"...), matched exactly. None for
// an algorithm without one.
std::optional<std::string_view> hash_header_name(types::HashAlgorithm h);
std::optional<types::HashAlgorithm> hash_from_header_name(std::string_view name);

// CRC-24 of RFC 9580 §6.1 over the binary data, most significant bit first.
class Crc24 {
 public:
  static constexpr std::uint32_t kInit = 0xB704CE;
  static constexpr std::uint32_t kPoly = 0x1864CFB;

  Crc24& update(std::span<const std::uint8_t> data);
  std::uint32_t value() const { return reg_ & 0xFFFFFF; }

 private:
  std::uint32_t reg_ = kInit;
};

// The 256-entry table (built once); entry i is the register after feeding octet i to a zero
// register.
const std::uint32_t* crc24_table();

// Standard base64 of `data` with "=" padding, appended to `out`.
void base64_encode(std::span<const std::uint8_t> data, std::string& out);

// Length of the armor text that Writer produces for `data_len` octets with no headers.
std::size_t armored_len(Kind kind, std::size_t data_len, bool with_checksum = true);

class Writer {
 public:
  using Header = std::pair<std::string, std::string>;

  // The sink must outlive the writer. Nothing is written until the first non-empty write.
  Writer(types::Sink& sink, Kind kind, std::span<const Header> headers = {});

  Kind kind() const { return kind_; }
  // Sets the armor profile: with RFC9580 no checksum is written (nor computed from then on). Only
  // the first call takes effect; it may come at any time before finalize.
  void set_profile(types::Profile p);

  Status write(std::span<const std::uint8_t> data);
  // Flushes the pending octets and writes the checksum and footer lines. Writes nothing when
  // nothing was ever written; a second call writes nothing.
  Status finalize();

  types::Sink& sink() { return sink_; }

 private:
  bool checksum_enabled() const { return profile_ != types::Profile::RFC9580; }
  Status emit_encoded(std::string_view text);

  types::Sink& sink_;
  Kind kind_;
  std::string header_;
  bool dirty_ = false;
  bool profile_locked_ = false;
  std::optional<types::Profile> profile_;
  std::uint8_t stash_[3] = {};
  std::size_t stash_len_ = 0;
  std::string encoded_;  // base64 of the current run
  std::string scratch_;  // the same laid out in lines
  std::size_t column_ = 0;
  Crc24 crc_;
};

}  // namespace pypelvane::armor
