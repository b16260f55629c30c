/*
 * Converts raw octets into fingerprints and key IDs and gives their derived views. Length and an
 * optional version select the variant held by a Fingerprint, and its accessors read that variant
 * back. A KeyID is cut from the octets of a Fingerprint, so the variant chosen at construction
 * also decides which end of the fingerprint the ID comes from.
 */
#include "openpgp/types/fingerprint.h"

#include <algorithm>

namespace pypelvane::types {

Result<Fingerprint> Fingerprint::from_octets(std::optional<std::uint8_t> version,
                                              std::span<const std::uint8_t> octets) {
  if (!version) {
    return from_octets(octets);
  }
  if (*version == 4) {
    if (octets.size() != 20) {
      return std::unexpected(Error::invalid_argument("a v4 fingerprint consists of 20 bytes, got " +
                                                     fmt::dec(static_cast<std::uint64_t>(octets.size()))));
    }
    V4 fp;
    // The size check above must come first, because this copy writes into a fixed array without a
    // bound of its own.
    std::ranges::copy(octets, fp.begin());
    return Fingerprint(fp);
  }
  if (*version == 6) {
    if (octets.size() != 32) {
      return std::unexpected(Error::invalid_argument("a v6 fingerprint consists of 32 bytes, got " +
                                                     fmt::dec(static_cast<std::uint64_t>(octets.size()))));
    }
    V6 fp;
    std::ranges::copy(octets, fp.begin());
    return Fingerprint(fp);
  }
  // The version wins over the length here: version 5 with 32 octets stays Unknown and keeps its 5.
  return Fingerprint(Unknown{version, {octets.begin(), octets.end()}});
}

Fingerprint Fingerprint::from_octets(std::span<const std::uint8_t> octets) {
  if (octets.size() == 32) {
    V6 fp;
    std::ranges::copy(octets, fp.begin());
    return Fingerprint(fp);
  }
  if (octets.size() == 20) {
    V4 fp;
    std::ranges::copy(octets, fp.begin());
    return Fingerprint(fp);
  }
  return Fingerprint(Unknown{std::nullopt, {octets.begin(), octets.end()}});
}

std::optional<std::uint8_t> Fingerprint::version() const {
  if (is_v4()) {
    return 4;
  }
  if (is_v6()) {
    return 6;
  }
  // With V4 and V6 ruled out above, this std::get cannot throw.
  return std::get<Unknown>(value_).version;
}

std::span<const std::uint8_t> Fingerprint::octets() const {
  // The span views storage inside this object, so it must not outlive or survive changes to the
  // fingerprint.
  return std::visit(
      [](const auto& v) -> std::span<const std::uint8_t> {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Unknown>) {
          return v.octets;
        } else {
          return v;
        }
      },
      value_);
}

std::string Fingerprint::to_spaced_hex() const {
  auto raw = octets();
  std::string out;
  out.reserve(raw.size() * 2 + raw.size() / 2 + 1);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (i > 0 && i % 2 == 0) {
      out += ' ';
    }
    // For 20 octets i == 10 also passes the test above, which yields the double space between the
    // fifth and sixth groups.
    if (i > 0 && i == raw.size() / 2) {
      out += ' ';
    }
    out += kDigits[raw[i] >> 4];
    out += kDigits[raw[i] & 0xF];
  }
  return out;
}

KeyID::KeyID(std::uint64_t id) {
  // Fills from the last octet backwards, giving big-endian order: 0x0102 ends in the octets 01 02.
  for (int i = 7; i >= 0; --i) {
    long_[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id & 0xFF);
    id >>= 8;
  }
}

KeyID KeyID::from_octets(std::span<const std::uint8_t> octets) {
  if (octets.size() != 8) {
    return irregular(octets);
  }
  Long id;
  std::ranges::copy(octets, id.begin());
  return KeyID(id);
}

KeyID KeyID::from_fingerprint(const Fingerprint& fp) {
  auto raw = fp.octets();
  if (fp.is_v4()) {
    // 20 - 12 leaves the 8 octets that from_octets needs for the normal form.
    return from_octets(raw.subspan(12));
  }
  if (fp.is_v6()) {
    return from_octets(raw.first(8));
  }
  return irregular(raw);
}

bool KeyID::is_wildcard() const {
  // An irregular ID leaves long_ all zero, so without the first test it would pass as a wildcard.
  return !irregular_ && std::ranges::all_of(long_, [](std::uint8_t o) { return o == 0; });
}

}  // namespace pypelvane::types
