// Notation: a key and a value, both text.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/packet.h"

namespace pypelvane::bindings {

namespace {

struct PyNotation {
  std::string key;
  std::string value;
};

}  // namespace

void bind_notation(nb::module_& m) {
  nb::class_<PyNotation> cls(m, "Notation", "A notation: a key and a value, both text.", nb::is_final());
  cls.def(nb::init<std::string, std::string>(), nb::arg("key"), nb::arg("value"),
          "Notation(key, value)\n--\n\nCreate a notation from two strings.");
  cls.def_prop_ro("key", [](const PyNotation& n) { return n.key; }, "The notation's name.");
  cls.def_prop_ro("value", [](const PyNotation& n) { return n.value; }, "The notation's value.");
  cls.def("__str__", [](const PyNotation& n) { return n.key + "=" + n.value; });
  cls.def("__repr__", [](const PyNotation& n) { return "<Notation key=" + n.key + " value='" + n.value + "'>"; });
}

nb::object make_notation(std::string key, std::string value) {
  return nb::cast(PyNotation{std::move(key), std::move(value)});
}

}  // namespace pypelvane::bindings
