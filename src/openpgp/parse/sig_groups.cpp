#include "openpgp/parse/sig_groups.h"

#include <algorithm>

namespace pypelvane {

void SigHash::update(std::span<const std::uint8_t> data) {
  if (mode == HashMode::Binary) {
    ctx.update(data);
    return;
  }
  static constexpr std::uint8_t kCrLf[2] = {'\r', '\n'};
  // Runs of octets other than CR and LF go through as they are.
  std::size_t run = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const std::uint8_t c = data[i];
    if (c != '\r' && c != '\n') {
      last_was_cr = false;
      continue;
    }
    ctx.update(data.subspan(run, i - run));
    run = i + 1;
    if (c == '\n' && last_was_cr) {
      last_was_cr = false;  // the LF of a CR LF whose CR was hashed as CR LF already
      continue;
    }
    ctx.update(std::span(kCrLf));
    last_was_cr = c == '\r';
  }
  ctx.update(data.subspan(run));
}

SigHash* SigGroup::find(HashAlgorithm algo, HashMode mode, std::span<const std::uint8_t> salt) {
  for (SigHash& h : hashes) {
    if (h.algo == algo && h.mode == mode && std::ranges::equal(h.salt, salt)) {
      return &h;
    }
  }
  return nullptr;
}

}  // namespace pypelvane
