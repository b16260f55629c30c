// Cut-off tables: for each one-octet identifier (an algorithm, a subpacket type, a packet tag),
// whether it is always acceptable, never acceptable, or acceptable only before a point in time.
//
//   constexpr Cutoff kTable[] = {kReject, kAccept, Timestamp(1359676800)};
//   CutoffList list(kTable);
//   list.violation(2, now)   // the cut-off when `now` is at or after it
//
// A list starts out as a view of a static default table (no allocation); the first edit copies it
// into a table the list owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "openpgp/types/time.h"

namespace pypelvane::policy {

// Absent: always acceptable. Present: acceptable only strictly before that time; 0 never.
using Cutoff = std::optional<types::Timestamp>;

inline constexpr Cutoff kAccept = std::nullopt;
inline constexpr Cutoff kReject = types::Timestamp(0);

class CutoffList {
 public:
  // An empty table: every identifier is rejected.
  CutoffList() = default;
  // A view of `defaults`, which must outlive the list (the default tables are static).
  constexpr explicit CutoffList(std::span<const Cutoff> defaults) : defaults_(defaults) {}
  // A table the list owns.
  static CutoffList owned(std::vector<Cutoff> entries);

  // The cut-off of `id`; an identifier beyond the end of the table is never acceptable.
  Cutoff cutoff(std::size_t id) const {
    auto e = entries();
    return id < e.size() ? e[id] : kReject;
  }
  // The cut-off that `now` has reached (now >= cut-off), or nothing when `id` is acceptable.
  std::optional<types::Timestamp> violation(std::size_t id, types::Timestamp now) const { return reached(cutoff(id), now); }

  // Sets the entry of `id` (at most 255), growing the table with rejecting entries as needed.
  void set(std::size_t id, Cutoff c);

  std::span<const Cutoff> entries() const { return owned_ ? std::span<const Cutoff>(table_) : defaults_; }
  bool is_default() const { return !owned_; }

  // The common test of every table: the cut-off when now >= cut-off.
  static std::optional<types::Timestamp> reached(Cutoff c, types::Timestamp now) {
    if (c && now >= *c) {
      return c;
    }
    return std::nullopt;
  }

 private:
  std::span<const Cutoff> defaults_;
  std::vector<Cutoff> table_;
  bool owned_ = false;
};

// One (packet tag, version) entry in front of the table by tag.
struct VersionedCutoff {
  std::uint8_t tag;
  std::uint8_t version;
  Cutoff cutoff;
};

class VersionedCutoffList {
 public:
  VersionedCutoffList() = default;
  // `versioned` must be sorted by tag, then version, and outlive the list.
  constexpr VersionedCutoffList(std::span<const VersionedCutoff> versioned, CutoffList unversioned)
      : defaults_(versioned), unversioned_(std::move(unversioned)) {}

  // An exact (tag, version) entry decides; otherwise the table by tag.
  Cutoff cutoff(std::uint8_t tag, std::uint8_t version) const;
  std::optional<types::Timestamp> violation(std::uint8_t tag, std::uint8_t version, types::Timestamp now) const {
    return CutoffList::reached(cutoff(tag, version), now);
  }

  // Adds or replaces the entry for (tag, version), keeping the order.
  void set_versioned(std::uint8_t tag, std::uint8_t version, Cutoff c);
  std::span<const VersionedCutoff> versioned_cutoffs() const {
    return owned_ ? std::span<const VersionedCutoff>(table_) : defaults_;
  }
  const CutoffList& unversioned_cutoffs() const { return unversioned_; }
  CutoffList& unversioned_cutoffs_mut() { return unversioned_; }

 private:
  std::span<const VersionedCutoff> defaults_;
  std::vector<VersionedCutoff> table_;
  bool owned_ = false;
  CutoffList unversioned_;
};

// `c` extended by `tolerance`, saturating at the largest 32-bit time; absent stays absent.
Cutoff extend(Cutoff c, std::uint32_t tolerance);

}  // namespace pypelvane::policy
