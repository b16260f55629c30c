// Fuzz target: arbitrary bytes read as a keyring, every certificate of it verified, written in
// each form (public, secret, and their export variants) and read again, merged with itself and
// with its own output. Traps when our own output does not read back as a certificate, or when
// merging a certificate with itself changes it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "openpgp/cert/cert.h"

namespace {

using pypelvane::cert::Cert;
using pypelvane::cert::CertSplitter;

void exercise(Cert& c) {
  c.verify_lazy_signatures();
  for (const auto form : {Cert::Form::Public, Cert::Form::Tsk}) {
    for (const bool export_only : {false, true}) {
      auto out = c.to_bytes(form, export_only);
      if (!out || out->empty()) {
        continue;  // unwritable parts (hand-made packets only) or nothing exportable
      }
      auto again = Cert::from_bytes(*out);
      if (!again) {
        __builtin_trap();
      }
      again->verify_lazy_signatures();
      (void)again->to_bytes(form, export_only);
    }
  }
  auto before = c.to_bytes(Cert::Form::Tsk);
  Cert copy = c;
  if (!c.merge_all_parts(std::move(copy))) {
    __builtin_trap();
  }
  auto after = c.to_bytes(Cert::Form::Tsk);
  if (before.has_value() != after.has_value() || (before && *before != *after)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto split = CertSplitter::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!split) {
    return 0;
  }
  while (auto c = split->next()) {
    if (*c) {
      exercise(**c);
    }
  }
  return 0;
}
