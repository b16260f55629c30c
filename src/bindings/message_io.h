// What the message operations share: the size of their output, and files that are replaced only
// once the message written into them is complete.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/frame/bind.h"
#include "openpgp/stream/file.h"
#include "openpgp/stream/writer.h"

namespace pypelvane::bindings {

// `armor` is any object's truth value, True when omitted.
inline bool armor_of(const py::Explicit<bool>& armor) { return !armor.given || armor.value.value_or(false); }

// Room for `n` octets of content as armor: 65 characters (a base64 line and its end) per 48
// octets, and an eighth more for the last line and what the packets around it add.
inline std::size_t armored_len(std::size_t n) { return n / 48 * 65 + n / 8; }

// Runs the file `input` through the writer stack `stack` builds over the output, which goes to
// a temporary file next to `output` and is renamed over it once complete: `input` may be
// `output`, and on failure `output` is left as it was. Runs without the interpreter lock.
template <class Stack>
Status through_files(const std::string& input, const std::string& output, Stack&& stack) {
  PV_TRY_ASSIGN(stream::InputFile in, with_context(stream::InputFile::open(input), "Failed to open input file"));
  PV_TRY_ASSIGN(stream::FileSink out,
                with_context(stream::FileSink::replacing(output), "Failed to create output file"));
  PV_TRY_ASSIGN(stream::Message m, stack(stream::Message::create(out)));
  std::vector<std::uint8_t> buf(std::size_t{1} << 18);
  for (;;) {
    PV_TRY_ASSIGN(const std::size_t n, in.read(buf));
    if (n == 0) {
      break;
    }
    PV_TRY(m.write(std::span(buf).first(n)));
  }
  PV_TRY(std::move(m).finalize());
  return out.commit();
}

}  // namespace pypelvane::bindings
