/*
 * Searches a group's contexts for an exact match of algorithm, mode and salt bytes, returning null
 * if there is none.
 */
#include "openpgp/parse/sig_groups.h"

#include <algorithm>

namespace pypelvane::parse {

SigHash* SigGroup::find(types::HashAlgorithm algo, HashMode mode, std::span<const std::uint8_t> salt) {
  for (SigHash& h : hashes) {
    if (h.algo == algo && h.mode() == mode && std::ranges::equal(h.salt, salt)) {
      // Points into `hashes`, so growing that vector can leave it dangling.
      return &h;
    }
  }
  return nullptr;
}

}  // namespace pypelvane::parse
