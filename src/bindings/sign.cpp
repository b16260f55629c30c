// sign and sign_file: inline, detached and cleartext signatures through the writer stack. The
// data is hashed without the interpreter lock; the key pair is the PySigner's, used under its lock.
#include <nanobind/nanobind.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bindings/enums.h"
#include "bindings/frame/bind.h"
#include "bindings/keys.h"
#include "bindings/tables.h"
#include "bindings/message_io.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"

namespace pypelvane::bindings {

namespace {

using Mode = SignatureMode;

// INLINE when omitted (or None: a text signature showing the SignatureMode default could not be
// read by inspect.signature).
Mode mode_of(const std::optional<PySignatureMode>& mode) { return mode ? engine_value(*mode) : Mode::Inline; }

// [Armorer] → Signer → [LiteralWriter] over `m`. Cleartext output is text whatever `armor` says.
Result<stream::Message> signing_stack(stream::Message m, sig::KeySigner& signer, Mode mode, bool armor) {
  if (armor && mode != Mode::Clear) {
    m = stream::Armorer::build(std::move(m), mode == Mode::Detached ? armor::Kind::Signature : armor::Kind::Message);
  }
  stream::Signer::Builder b(std::move(m), signer);
  if (mode == Mode::Detached) {
    b.detached();
  } else if (mode == Mode::Clear) {
    b.cleartext();
  }
  PV_TRY_ASSIGN(stream::Message top, std::move(b).build());
  if (mode == Mode::Inline) {
    return stream::LiteralWriter::build(std::move(top));
  }
  return top;
}

// The bytes object and the key pair stay referenced (and the bytes immutable) for the call.
Result<py::BytesOut> sign(const PySigner& signer, std::span<const std::uint8_t> bytes,
                          std::optional<PySignatureMode> mode, py::Explicit<bool> armor) {
  const Mode how = mode_of(mode);
  const bool armored = armor_of(armor);
  // The data, as base64 lines when armored, and room for the packets around it.
  const std::size_t content = how == Mode::Detached ? 0 : bytes.size();
  const std::size_t text = armored || how == Mode::Clear ? armored_len(content) : content;
  py::BytesOut out(text + 65536);
  PV_TRY_ASSIGN(stream::Message m, signing_stack(stream::Message::create(out), *signer.pair, how, armored));
  PV_TRY(m.write(bytes));
  PV_TRY(std::move(m).finalize());
  return out;
}

Status sign_file(const PySigner& signer, py::Path input, py::Path output, std::optional<PySignatureMode> mode,
                 py::Explicit<bool> armor) {
  const Mode how = mode_of(mode);
  const bool armored = armor_of(armor);
  return through_files(input.value, output.value, [&](stream::Message m) {
    return signing_stack(std::move(m), *signer.pair, how, armored);
  });
}

}  // namespace

py::Table sign_table() {
  return {
      py::function<&sign>("sign", {"signer", "bytes", "*", "mode=None", "armor=True"},
                 "Sign ``bytes`` with ``signer``. ``mode`` (INLINE when omitted or None) chooses an\n"
                 "inline-signed message (INLINE: one-pass signature, literal data, signature), a detached\n"
                 "signature (DETACHED) or a cleartext-signed text (CLEAR).\n"
                 "With ``armor`` the result is ASCII-armored; CLEAR output is always text. Signatures are made\n"
                 "with SHA-512 (version 6 keys: salted). Runs without the interpreter lock while hashing.",
                 py::ReleaseGil),
      py::function<&sign_file>("sign_file", {"signer", "input", "output", "*", "mode=None", "armor=True"},
                      "Sign the file ``input`` like ``sign`` and write the result to ``output``. The result goes\n"
                      "to a temporary file next to ``output`` that replaces it only when complete: ``output`` may be\n"
                      "``input``, and after a failure ``output`` is as it was. Runs without the interpreter lock.",
                      py::ReleaseGil),
  };
}

}  // namespace pypelvane::bindings
