/*
 * Edits, merges and prints bit sets held as octet strings, where the length is part of the value.
 * Setting a bit may lengthen the string but clearing one keeps its length, so two sets with the
 * same bits can still compare unequal. The three typed debug methods each hand their own name
 * table and separator to one shared formatter.
 */
#include "openpgp/types/bitfield.h"

#include <algorithm>

#include "openpgp/types/fmt.h"

namespace pypelvane::types {

void Bitfield::set(std::size_t bit) {
  // Grows just far enough: setting bit 9 in an empty set gives 9 / 8 + 1 = 2 octets, the first of
  // them zero.
  if (octets_.size() <= bit / 8) {
    octets_.resize(bit / 8 + 1, 0);
  }
  octets_[bit / 8] = static_cast<std::uint8_t>(octets_[bit / 8] | (1u << (bit % 8)));
}

void Bitfield::clear(std::size_t bit) {
  // A bit past the end already reads as unset, so there is nothing to do. An octet that becomes
  // zero stays and may now count as padding.
  if (bit / 8 < octets_.size()) {
    octets_[bit / 8] = static_cast<std::uint8_t>(octets_[bit / 8] & ~(1u << (bit % 8)));
  }
}

bool Bitfield::empty() const {
  return std::ranges::all_of(octets_, [](std::uint8_t o) { return o == 0; });
}

std::size_t Bitfield::padding_len() const {
  // Searching from the back, the distance to the first non-zero octet is the padding: {0x01, 0, 0}
  // gives 2, and an all-zero set gives its full length.
  auto it = std::find_if(octets_.rbegin(), octets_.rend(), [](std::uint8_t o) { return o != 0; });
  return static_cast<std::size_t>(it - octets_.rbegin());
}

Bitfield Bitfield::operator|(const Bitfield& other) const {
  Bitfield out;
  out.octets_.resize(std::max(octets_.size(), other.octets_.size()), 0);
  for (std::size_t i = 0; i < out.octets_.size(); ++i) {
    std::uint8_t a = i < octets_.size() ? octets_[i] : 0;
    std::uint8_t b = i < other.octets_.size() ? other.octets_[i] : 0;
    out.octets_[i] = static_cast<std::uint8_t>(a | b);
  }
  return out;
}

namespace detail {

std::string bitfield_debug(const Bitfield& b, std::span<const BitName> names, const char* sep) {
  std::string out;
  auto add = [&](const std::string& piece) {
    if (!out.empty()) {
      out += sep;
    }
    out += piece;
  };
  // Words come out in table order, not bit order.
  for (const auto& n : names) {
    if (b.get(n.bit)) {
      add(n.word);
    }
  }
  const std::size_t num_bits = b.octets().size() * 8;
  for (std::size_t bit = 0; bit < num_bits; ++bit) {
    bool named = std::ranges::any_of(names, [&](const BitName& n) { return n.bit == bit; });
    if (!named && b.get(bit)) {
      add("#" + fmt::dec(static_cast<std::uint64_t>(bit)));
    }
  }
  if (auto pad = b.padding_len(); pad > 0) {
    add("+padding(" + fmt::dec(static_cast<std::uint64_t>(pad)) + " bytes)");
  }
  return out;
}

}  // namespace detail

std::string KeyFlags::debug() const {
  static constexpr detail::BitName kNames[] = {
      {kCertify, "C"}, {kSign, "S"},         {kEncryptTransport, "Et"}, {kEncryptStorage, "Er"},
      {kSplitKey, "D"}, {kAuthenticate, "A"}, {kGroupKey, "G"},
  };
  // With no separator the pieces run together: bits 0, 1 and 6 print as "CS#6".
  return detail::bitfield_debug(bits_, kNames, "");
}

std::string Features::debug() const {
  static constexpr detail::BitName kNames[] = {{kSeipdV1, "SEIPDv1"}, {kSeipdV2, "SEIPDv2"}};
  return detail::bitfield_debug(bits_, kNames, ", ");
}

std::string KeyServerPreferences::debug() const {
  static constexpr detail::BitName kNames[] = {{kNoModify, "no modify"}};
  return detail::bitfield_debug(bits_, kNames, ", ");
}

}  // namespace pypelvane::types
