#include "openpgp/types/sink.h"

#include <cstring>

namespace pypelvane {

Status SpanSink::write(std::span<const std::uint8_t> data) {
  if (data.size() > out_.size() - pos_) {
    return std::unexpected(Error::io(IoErrorKind::WriteZero, "failed to write whole buffer"));
  }
  if (!data.empty()) {
    std::memcpy(out_.data() + pos_, data.data(), data.size());
  }
  pos_ += data.size();
  return ok();
}

}  // namespace pypelvane
