/*
 * Edits and searches the cut-off tables. A list reads its static defaults until the first edit
 * copies them into its own vector and sets `owned_`; lookups read that vector from then on. The
 * versioned list keeps its entries sorted by (tag, version), which its binary search depends on,
 * and falls back to the table by tag.
 */
#include "openpgp/policy/cutoff_list.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "openpgp/types/invariant.h"

namespace pypelvane::policy {

CutoffList CutoffList::owned(std::vector<Cutoff> entries) {
  CutoffList l;
  l.table_ = std::move(entries);
  l.owned_ = true;
  return l;
}

void CutoffList::set(std::size_t id, Cutoff c) {
  // Tables are indexed by one-octet identifiers.
  PV_CHECK(id <= 0xFF, "cut-off table index beyond one octet");
  if (!owned_) {
    table_.assign(defaults_.begin(), defaults_.end());
    owned_ = true;
  }
  if (id >= table_.size()) {
    // Setting 9 in a table of 4 adds rejecting entries 4 to 9 and then overwrites 9, so 4 to 8
    // stay as unacceptable as they were beyond the end.
    table_.resize(id + 1, kReject);
  }
  table_[id] = c;
}

namespace {
bool before(const VersionedCutoff& e, std::pair<std::uint8_t, std::uint8_t> key) {
  return std::pair(e.tag, e.version) < key;
}
}  // namespace

Cutoff VersionedCutoffList::cutoff(std::uint8_t tag, std::uint8_t version) const {
  auto v = versioned_cutoffs();
  auto key = std::pair(tag, version);
  auto it = std::lower_bound(v.begin(), v.end(), key, before);
  if (it != v.end() && it->tag == tag && it->version == version) {
    return it->cutoff;
  }
  return unversioned_.cutoff(tag);
}

void VersionedCutoffList::set_versioned(std::uint8_t tag, std::uint8_t version, Cutoff c) {
  if (!owned_) {
    table_.assign(defaults_.begin(), defaults_.end());
    owned_ = true;
  }
  auto key = std::pair(tag, version);
  auto it = std::lower_bound(table_.begin(), table_.end(), key, before);
  if (it != table_.end() && it->tag == tag && it->version == version) {
    it->cutoff = c;
  } else {
    // `it` is the first entry not below the key, so inserting there keeps the table sorted.
    table_.insert(it, VersionedCutoff{tag, version, c});
  }
}

Cutoff extend(Cutoff c, std::uint32_t tolerance) {
  if (!c) {
    return c;
  }
  // In 64 bits, so that a late cut-off plus the tolerance cannot wrap.
  const std::uint64_t sum = std::uint64_t{c->secs()} + tolerance;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  // 4294967000 plus 1000 would exceed 32 bits and becomes 4294967295.
  return types::Timestamp(static_cast<std::uint32_t>(std::min(sum, kMax)));
}

}  // namespace pypelvane::policy
