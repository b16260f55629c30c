// The extension module `pypelvane` and its submodule `pypelvane.packet`.
#include <nanobind/nanobind.h>

#include "bindings/cert.h"
#include "bindings/convert.h"
#include "bindings/enums.h"
#include "bindings/frame/bind.h"
#include "bindings/packet.h"
#include "bindings/tables.h"
#include "openpgp/armor/armor.h"

namespace pypelvane::bindings {

namespace {

PyObject* armor_text(std::span<const std::uint8_t> data, const PyArmorKind& kind_value) {
  const armor::Kind kind = engine_value(kind_value);
  // The armor text is ASCII: write it straight into a new str of the exact length.
  const std::size_t len = armor::armored_len(kind, data.size());
  py::Ref out = py::Ref::steal(py::check(PyUnicode_New(static_cast<Py_ssize_t>(len), 127)));
  write_armored(kind, data, {static_cast<std::uint8_t*>(PyUnicode_DATA(out.get())), len});
  return out.release();
}

#ifdef PYPELVANE_TEST_HOOKS
// Reaches the module's own panic path (tests only).
void test_panic(std::string message) { invariant_failed(message); }
#endif

}  // namespace

void write_armored(armor::Kind kind, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  types::SpanSink sink(out);
  armor::Writer w(sink, kind);
  // Writing to memory of the right size does not fail.
  const bool written = w.write(data).has_value() && w.finalize().has_value();
  PV_CHECK(written && sink.written() == out.size(), "armor writer failed in memory");
}

std::string armored(armor::Kind kind, std::span<const std::uint8_t> data) {
  std::string out(armor::armored_len(kind, data.size()), '\0');
  write_armored(kind, data, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
  return out;
}

}  // namespace pypelvane::bindings

NB_MODULE(pypelvane, m) {
  using namespace pypelvane::bindings;
  namespace py = pypelvane::py;
  // Engine errors and invariant failures raised inside members that nanobind calls (properties)
  // take the same translation as the binder's own entry points.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (...) {
      py::translate_current_exception();
    }
  });
  // The enumeration attributes live as long as their classes, which the interpreter may still
  // hold at exit; that is by design, not a leak.
  nb::set_leak_warnings(false);
  m.doc() = "";

  py::add(m,
          py::join({
              {py::function<&armor_text>(
                   "armor", {"data", "kind"},
                   "Wrap ``data`` (bytes) in ASCII armor of the given ArmorKind and return the text. The data "
                   "is\nnot parsed or checked; empty data gives the empty string."),
               cert_class(), tsk_class(), user_id_class(), sig_class(), enum_class<kArmorKind>(),
               enum_class<kProfile>(), enum_class<kCipherSuite>(), enum_class<kSigningAlgorithm>(),
               enum_class<kEncryptionAlgorithm>(), enum_class<kSignatureMode>()},
              key_pair_classes(),
              notation_table(),
              sign_table(),
              encrypt_table(),
              decrypt_table(),
          }),
          {"Decrypted", "ValidSig", "armor", "Cert", "Profile", "CipherSuite", "Tsk", "PyDecryptor", "decrypt",
           "decrypt_file", "encrypt", "encrypt_file", "Notation", "SignatureMode", "sign", "sign_file", "Sig",
           "PySigner", "ArmorKind", "EncryptionAlgorithm", "SigningAlgorithm", "UserId", "verify"});

  nb::module_ packet = m.def_submodule("packet", "");
  py::add(packet,
          py::join({packet_pile_table(),
                    {packet_class(), key_flags_class(), enum_class<kDataFormat>(), enum_class<kHashAlgorithm>(),
                     enum_class<kPublicKeyAlgorithm>(), enum_class<kSignatureType>(), enum_class<kTag>()}}),
          {"PacketPile", "PacketIter", "Packet", "DataFormat", "HashAlgorithm", "KeyFlags", "PublicKeyAlgorithm",
           "SignatureType", "Tag"});
  // Make `import pypelvane.packet` work like for any other package.
  nb::module_::import_("sys").attr("modules")["pypelvane.packet"] = packet;

  py::create_exception_types(m.ptr());
#ifdef PYPELVANE_TEST_HOOKS
  py::def<&test_panic>(m, "_test_panic", {"message"}, "Raise the panic exception (test builds only).");
#endif
}
