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
#include "bindings/message.h"
#include "openpgp/serialize/stream/file.h"
#include "openpgp/serialize/stream/signer.h"
#include "openpgp/serialize/stream/writer.h"

namespace pypelvane::bindings {

namespace {

enum class Mode : std::uint8_t { Inline, Detached, Clear };

// SignatureMode's numbers: INLINE 0, DETACHED 1, CLEAR 2. INLINE when omitted (or None: a text
// signature showing the SignatureMode default could not be read by inspect.signature).
Mode mode_of(const std::optional<PySignatureMode>& mode) {
  if (!mode) {
    return Mode::Inline;
  }
  switch (mode->v) {
    case 1: return Mode::Detached;
    case 2: return Mode::Clear;
    default: return Mode::Inline;
  }
}

// `armor` is any object's truth value, True when omitted.
bool armor_of(const py::Explicit<bool>& armor) { return !armor.given || armor.value.value_or(false); }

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

// The output of sign(), written straight into the bytes object that is returned: it is made (with
// the interpreter lock) large enough for the expected output, filled without the lock, and cut to
// size at the end; what does not fit goes to a spill buffer, joined at the end.
class BytesSink final : public Sink {
 public:
  explicit BytesSink(std::size_t capacity)
      : obj_(py::Ref::steal(py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity))))),
        data_(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(obj_.get()))),
        capacity_(capacity) {}

  Status write(std::span<const std::uint8_t> data) override {
    const std::size_t fits = std::min(data.size(), capacity_ - len_);
    std::memcpy(data_ + len_, data.data(), fits);
    len_ += fits;
    spill_.insert(spill_.end(), data.begin() + static_cast<std::ptrdiff_t>(fits), data.end());
    return ok();
  }

  // With the interpreter lock: the bytes object holding everything written.
  PyObject* finish() {
    if (spill_.empty()) {
      PyObject* o = obj_.release();
      if (_PyBytes_Resize(&o, static_cast<Py_ssize_t>(len_)) != 0) {
        throw py::PyErrorSet{};
      }
      return o;
    }
    py::Ref joined =
        py::Ref::steal(py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len_ + spill_.size()))));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(joined.get()));
    std::memcpy(out, data_, len_);
    std::memcpy(out + len_, spill_.data(), spill_.size());
    return joined.release();
  }

 private:
  py::Ref obj_;
  std::uint8_t* data_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  std::vector<std::uint8_t> spill_;
};

Result<PyObject*> sign(const PySigner& signer, std::span<const std::uint8_t> bytes,
                       std::optional<PySignatureMode> mode, py::Explicit<bool> armor) {
  const Mode how = mode_of(mode);
  const bool armored = armor_of(armor);
  // The data, as base64 lines when armored (4 characters per 3 octets, 65 per 64 with the line
  // ends), and room for the packets around it.
  const std::size_t content = how == Mode::Detached ? 0 : bytes.size();
  const std::size_t text = armored || how == Mode::Clear ? content / 48 * 65 + content / 8 : content;
  BytesSink out(text + 65536);
  // The bytes object stays referenced (and immutable) for the call; the key pair by `pair`.
  const std::shared_ptr<SharedKeyPair> pair = signer.pair;
  Status done = [&]() -> Status {
    nb::gil_scoped_release unlocked;
    PV_TRY_ASSIGN(stream::Message m, signing_stack(stream::Message::create(out), *pair, how, armored));
    PV_TRY(m.write(bytes));
    return std::move(m).finalize();
  }();
  if (!done) {
    return std::unexpected(std::move(done.error()));
  }
  return out.finish();
}

// The output is written to a temporary file next to `output` and renamed over it once complete:
// `input` may be `output`, and on failure `output` is left as it was.
Status sign_file(const PySigner& signer, py::Path input, py::Path output, std::optional<PySignatureMode> mode,
                 py::Explicit<bool> armor) {
  const Mode how = mode_of(mode);
  const bool armored = armor_of(armor);
  const std::shared_ptr<SharedKeyPair> pair = signer.pair;
  nb::gil_scoped_release unlocked;
  PV_TRY_ASSIGN(stream::InputFile in, with_context(stream::InputFile::open(input.value), "Failed to open input file"));
  PV_TRY_ASSIGN(stream::FileSink out,
                with_context(stream::FileSink::replacing(output.value), "Failed to create output file"));
  PV_TRY_ASSIGN(stream::Message m, signing_stack(stream::Message::create(out), *pair, how, armored));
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

}  // namespace

void bind_sign(nb::module_& m) {
  py::def<&sign>(m, "sign", {"signer", "bytes", "*", "mode=None", "armor=True"},
                 "Sign ``bytes`` with ``signer`` (a PySigner) and return the result. ``mode`` (a SignatureMode,\n"
                 "INLINE when omitted) chooses an inline-signed message (INLINE), a detached signature\n"
                 "(DETACHED) or a cleartext-signed text (CLEAR). ``armor`` asks for ASCII armor (CLEAR output\n"
                 "is always text). Hashes without the interpreter lock.");
}

void bind_sign_file(nb::module_& m) {
  py::def<&sign_file>(m, "sign_file", {"signer", "input", "output", "*", "mode=None", "armor=True"},
                      "Sign the file ``input`` like sign() and write the result to ``output``, which is replaced\n"
                      "only once the result is complete (``output`` may be ``input``). Hashes without the\n"
                      "interpreter lock.");
}

}  // namespace pypelvane::bindings
