// The extension module `pypelvane` and its submodule `pypelvane.packet`.
#include <nanobind/nanobind.h>

#include "bindings/cert.h"
#include "bindings/convert.h"
#include "bindings/enums.h"
#include "bindings/frame/bind.h"
#include "bindings/message.h"
#include "bindings/packet.h"
#include "openpgp/armor/armor.h"

namespace pypelvane::bindings {

namespace {

armor::Kind engine_armor_kind(const PyArmorKind& k) {
  switch (k.v) {
    case 0: return armor::Kind::PublicKey;
    case 1: return armor::Kind::SecretKey;
    case 2: return armor::Kind::Message;
    default: return armor::Kind::Signature;
  }
}

PyObject* armor_text(std::span<const std::uint8_t> data, const PyArmorKind& kind_value) {
  const armor::Kind kind = engine_armor_kind(kind_value);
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

void init_packet_module(nb::module_& packet) {
  bind_packet_pile(packet);
  bind_packet(packet);
  bind_data_format(packet);
  bind_hash_algorithm(packet);
  bind_key_flags(packet);
  bind_public_key_algorithm(packet);
  bind_signature_type(packet);
  bind_tag(packet);
}

}  // namespace

void write_armored(armor::Kind kind, std::span<const std::uint8_t> data, std::span<std::uint8_t> out) {
  SpanSink sink(out);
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

  bind_decrypted(m);
  py::def<&armor_text>(m, "armor", {"data", "kind"},
                       "Wrap ``data`` (bytes) in ASCII armor of the given ArmorKind and return the text. The data "
                       "is\nnot parsed or checked; empty data gives the empty string.");
  bind_cert(m);
  bind_profile(m);
  bind_cipher_suite(m);
  bind_tsk(m);
  bind_decryptor(m);
  bind_decrypt(m);
  bind_decrypt_file(m);
  bind_encrypt(m);
  bind_encrypt_file(m);
  bind_notation(m);
  bind_signature_mode(m);
  bind_sign(m);
  bind_sign_file(m);
  bind_sig(m);
  bind_signer(m);
  bind_armor_kind(m);
  bind_encryption_algorithm(m);
  bind_signing_algorithm(m);
  bind_user_id(m);
  bind_verify(m);

  nb::module_ packet = m.def_submodule("packet", "");
  init_packet_module(packet);
  // Make `import pypelvane.packet` work like for any other package.
  nb::module_::import_("sys").attr("modules")["pypelvane.packet"] = packet;

  py::create_exception_types(m.ptr());
#ifdef PYPELVANE_TEST_HOOKS
  py::def<&test_panic>(m, "_test_panic", {"message"}, "Raise the panic exception (test builds only).");
#endif
}
