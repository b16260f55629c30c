// The extension module `pypelvane` and its submodule `pypelvane.packet`.
#include <nanobind/nanobind.h>

#include "bindings/enums.h"
#include "bindings/frame/frame.h"
#include "bindings/packet.h"
#include "openpgp/armor/armor.h"

namespace nb = nanobind;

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

constexpr const char* kArmorParams[] = {"data", "kind"};
constexpr py::Signature kArmorSig{"armor", kArmorParams, 2, 2};

PyObject* armor_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return py::guarded([&]() -> PyObject* {
    py::Args a(kArmorSig, args, nargs, kwnames);
    auto data = a.bytes(0);
    PyObject* kind_obj = a.raw(1);
    if (!nb::isinstance<PyArmorKind>(kind_obj)) {
      a.type_error(1, "ArmorKind");
    }
    const armor::Kind kind = engine_armor_kind(nb::cast<const PyArmorKind&>(nb::handle(kind_obj)));
    // The armor text is ASCII: write it straight into a new str of the exact length.
    const std::size_t len = armor::armored_len(kind, data.size());
    py::Ref out = py::Ref::steal(py::check(PyUnicode_New(static_cast<Py_ssize_t>(len), 127)));
    SpanSink sink({static_cast<std::uint8_t*>(PyUnicode_DATA(out.get())), len});
    armor::Writer w(sink, kind);
    py::unwrap(w.write(data));
    py::unwrap(w.finalize());
    PV_CHECK(sink.written() == len, "armor length mismatch");
    return out.release();
  });
}

PyMethodDef kArmorDef = {
    "armor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(armor_fn)), METH_FASTCALL | METH_KEYWORDS,
    "armor(data, kind)\n--\n\n"
    "Wrap ``data`` (bytes) in ASCII armor of the given ArmorKind and return the text. The data is\n"
    "not parsed or checked; empty data gives the empty string."};

void add_function(nb::module_& m, PyMethodDef* def) {
  nb::object name = nb::getattr(m, "__name__");
  nb::object f = nb::steal(py::check(PyCFunction_NewEx(def, nullptr, name.ptr())));
  m.attr(def->ml_name) = f;
}

bool translate_nanobind_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (nb::python_error& err) {
    err.restore();
    return true;
  } catch (const py::PyErrorSet&) {
    return PyErr_Occurred() != nullptr;
  } catch (const nb::builtin_exception& err) {
    PyErr_SetString(PyExc_TypeError, err.what());
    return true;
  } catch (...) {
    return false;
  }
}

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

}  // namespace pypelvane::bindings

NB_MODULE(pypelvane, m) {
  using namespace pypelvane::bindings;
  namespace py = pypelvane::py;
  py::set_exception_hook(&translate_nanobind_exception);
  // The enumeration attributes live as long as their classes, which the interpreter may still
  // hold at exit; that is by design, not a leak.
  nb::set_leak_warnings(false);
  // Engine errors and invariant failures raised inside class members bound by nanobind.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const py::PyErrorSet&) {
      if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(py::panic_type(), "an error was signalled without an exception");
      }
    } catch (const pypelvane::InvariantViolation& e) {
      PyErr_SetString(py::panic_type(), e.what());
    }
  });
  m.doc() = "";

  add_function(m, &kArmorDef);
  bind_profile(m);
  bind_cipher_suite(m);
  bind_notation(m);
  bind_signature_mode(m);
  bind_armor_kind(m);
  bind_encryption_algorithm(m);
  bind_signing_algorithm(m);

  nb::module_ packet = m.def_submodule("packet", "");
  init_packet_module(packet);
  // Make `import pypelvane.packet` work like for any other package.
  nb::module_::import_("sys").attr("modules")["pypelvane.packet"] = packet;
}
