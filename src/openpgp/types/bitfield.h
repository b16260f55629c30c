// The bit sets carried in signature subpackets: key flags, features and key server preferences
// (RFC 9580 §5.2.3.29, §5.2.3.32, §5.2.3.25).
//
// A set is the octet string of its subpacket, kept whole: bits without a name and trailing zero
// octets ("padding") survive a round trip. Bit n is bit (n mod 8) of octet n / 8, counted from the
// least significant bit.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace pypelvane::types {

class Bitfield {
 public:
  Bitfield() = default;
  explicit Bitfield(std::span<const std::uint8_t> octets) : octets_(octets.begin(), octets.end()) {}

  std::span<const std::uint8_t> octets() const { return octets_; }
  bool get(std::size_t bit) const {
    return bit / 8 < octets_.size() && (octets_[bit / 8] >> (bit % 8)) & 1;
  }
  void set(std::size_t bit);
  void clear(std::size_t bit);
  bool empty() const;  // no bit set (padding does not count)
  // Number of trailing zero octets.
  std::size_t padding_len() const;
  // Octet-wise OR, padded to the longer of the two.
  Bitfield operator|(const Bitfield& other) const;

  friend bool operator==(const Bitfield&, const Bitfield&) = default;

 private:
  std::vector<std::uint8_t> octets_;
};

namespace detail {
struct BitName {
  std::size_t bit;
  const char* word;
};
// Debug form: the words of named set bits joined by `sep`, then "#n" for other set bits, then
// "+padding(N bytes)".
std::string bitfield_debug(const Bitfield& b, std::span<const BitName> names, const char* sep);
}  // namespace detail

class KeyFlags {
 public:
  static constexpr std::size_t kCertify = 0;
  static constexpr std::size_t kSign = 1;
  static constexpr std::size_t kEncryptTransport = 2;
  static constexpr std::size_t kEncryptStorage = 3;
  static constexpr std::size_t kSplitKey = 4;
  static constexpr std::size_t kAuthenticate = 5;
  static constexpr std::size_t kGroupKey = 7;

  KeyFlags() = default;
  explicit KeyFlags(std::span<const std::uint8_t> octets) : bits_(octets) {}
  explicit KeyFlags(Bitfield bits) : bits_(std::move(bits)) {}

  const Bitfield& bits() const { return bits_; }
  std::span<const std::uint8_t> octets() const { return bits_.octets(); }
  bool for_certification() const { return bits_.get(kCertify); }
  bool for_signing() const { return bits_.get(kSign); }
  bool for_transport_encryption() const { return bits_.get(kEncryptTransport); }
  bool for_storage_encryption() const { return bits_.get(kEncryptStorage); }
  bool is_split_key() const { return bits_.get(kSplitKey); }
  bool for_authentication() const { return bits_.get(kAuthenticate); }
  bool is_group_key() const { return bits_.get(kGroupKey); }
  bool empty() const { return bits_.empty(); }

  KeyFlags& set(std::size_t bit) { bits_.set(bit); return *this; }
  KeyFlags operator|(const KeyFlags& o) const { return KeyFlags(bits_ | o.bits_); }
  std::string debug() const;

  friend bool operator==(const KeyFlags&, const KeyFlags&) = default;

 private:
  Bitfield bits_;
};

class Features {
 public:
  static constexpr std::size_t kSeipdV1 = 0;
  static constexpr std::size_t kSeipdV2 = 3;

  Features() = default;
  explicit Features(std::span<const std::uint8_t> octets) : bits_(octets) {}

  const Bitfield& bits() const { return bits_; }
  std::span<const std::uint8_t> octets() const { return bits_.octets(); }
  bool supports_seipd_v1() const { return bits_.get(kSeipdV1); }
  bool supports_seipd_v2() const { return bits_.get(kSeipdV2); }
  Features& set(std::size_t bit) { bits_.set(bit); return *this; }
  std::string debug() const;

  friend bool operator==(const Features&, const Features&) = default;

 private:
  Bitfield bits_;
};

class KeyServerPreferences {
 public:
  static constexpr std::size_t kNoModify = 7;

  KeyServerPreferences() = default;
  explicit KeyServerPreferences(std::span<const std::uint8_t> octets) : bits_(octets) {}

  const Bitfield& bits() const { return bits_; }
  std::span<const std::uint8_t> octets() const { return bits_.octets(); }
  bool no_modify() const { return bits_.get(kNoModify); }
  KeyServerPreferences& set(std::size_t bit) { bits_.set(bit); return *this; }
  std::string debug() const;

  friend bool operator==(const KeyServerPreferences&, const KeyServerPreferences&) = default;

 private:
  Bitfield bits_;
};

}  // namespace pypelvane::types
