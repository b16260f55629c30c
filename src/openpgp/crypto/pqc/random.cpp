#include "openpgp/crypto/pqc/random.h"

#include <sys/random.h>

#include <cerrno>

namespace pypelvane::pqc {

Status system_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(Error(IoError::from_errno(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return ok();
}

}  // namespace pypelvane::pqc
