// Key fingerprints and key IDs (RFC 9580 §5.5.4) with their text forms.
//
// Text forms: upper-case contiguous hex by default (`to_hex()`), lower-case for the Python
// surface (`to_hex(fmt::Case::Lower)`), and the spaced form (`to_spaced_hex()`): groups of four
// digits with a double space in the middle of a fingerprint.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::types {

class Fingerprint {
 public:
  using V4 = std::array<std::uint8_t, 20>;
  using V6 = std::array<std::uint8_t, 32>;
  struct Unknown {
    std::optional<std::uint8_t> version;
    std::vector<std::uint8_t> octets;
    friend bool operator==(const Unknown&, const Unknown&) = default;
    friend auto operator<=>(const Unknown&, const Unknown&) = default;
  };

  explicit Fingerprint(V4 fp) : value_(fp) {}
  explicit Fingerprint(V6 fp) : value_(fp) {}
  explicit Fingerprint(Unknown fp) : value_(std::move(fp)) {}

  // Without a version the length decides (32: V6, 20: V4, else Unknown); version 4 and 6 demand
  // their length and fail with InvalidArgument otherwise; other versions are Unknown.
  static Result<Fingerprint> from_octets(std::optional<std::uint8_t> version, std::span<const std::uint8_t> octets);
  // Length-decided form, never fails.
  static Fingerprint from_octets(std::span<const std::uint8_t> octets);

  bool is_v4() const { return std::holds_alternative<V4>(value_); }
  bool is_v6() const { return std::holds_alternative<V6>(value_); }
  bool is_unknown() const { return std::holds_alternative<Unknown>(value_); }
  // The key version the fingerprint belongs to, if known.
  std::optional<std::uint8_t> version() const;
  std::span<const std::uint8_t> octets() const;

  std::string to_hex(fmt::Case c = fmt::Case::Upper) const { return fmt::hex(octets(), false, c); }
  std::string to_spaced_hex() const;

  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
  friend auto operator<=>(const Fingerprint&, const Fingerprint&) = default;

 private:
  std::variant<V4, V6, Unknown> value_;
};

class KeyID {
 public:
  using Long = std::array<std::uint8_t, 8>;

  explicit KeyID(Long id) : long_(id) {}
  explicit KeyID(std::uint64_t id);
  // 8 octets give the normal form, any other length an irregular key ID.
  static KeyID from_octets(std::span<const std::uint8_t> octets);
  // V4: the last 8 octets; V6: the first 8 octets; Unknown: an irregular ID of all octets.
  static KeyID from_fingerprint(const Fingerprint& fp);
  // An all-zero key ID ("wildcard", used by anonymous recipients).
  static KeyID wildcard() { return KeyID(Long{}); }

  bool is_irregular() const { return irregular_.has_value(); }
  bool is_wildcard() const;
  std::span<const std::uint8_t> octets() const {
    return irregular_ ? std::span<const std::uint8_t>(*irregular_) : std::span<const std::uint8_t>(long_);
  }

  std::string to_hex(fmt::Case c = fmt::Case::Upper) const { return fmt::hex(octets(), false, c); }
  std::string to_spaced_hex() const { return fmt::hex(octets(), true); }

  friend bool operator==(const KeyID&, const KeyID&) = default;
  friend auto operator<=>(const KeyID&, const KeyID&) = default;

 private:
  static KeyID irregular(std::span<const std::uint8_t> octets) {
    KeyID k(Long{});
    k.irregular_.emplace(octets.begin(), octets.end());
    return k;
  }
  Long long_{};                                      // the normal form; zero when irregular
  std::optional<std::vector<std::uint8_t>> irregular_;  // any other length
};

}  // namespace pypelvane::types
