// What the writer stack tests share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/stream/writer.h"

namespace pypelvane::testing {

// Writes `data` in pieces of the given sizes (the last size repeats until the data is used up).
inline Status write_split(stream::Message& m, std::span<const std::uint8_t> data, const std::vector<std::size_t>& pieces) {
  std::size_t i = 0;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), pieces[std::min(i++, pieces.size() - 1)]);
    PV_TRY(m.write(data.first(n)));
    data = data.subspan(n);
  }
  return ok();
}

}  // namespace pypelvane::testing
