// Notation: a key and a value, both text.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/frame/bind.h"
#include "bindings/packet.h"

namespace pypelvane::bindings {

namespace {

PyNotation new_notation(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
std::string notation_key(const PyNotation& n) { return n.key; }
std::string notation_value(const PyNotation& n) { return n.value; }
std::string notation_str(const PyNotation& n) { return n.key + "=" + n.value; }
std::string notation_repr(const PyNotation& n) { return "<Notation key=" + n.key + " value='" + n.value + "'>"; }

}  // namespace

void bind_notation(nb::module_& m) {
  const auto ctor = py::init<&new_notation>("Notation", {"key", "value"}, "A notation: a key and a value, both text.");
  nb::class_<PyNotation> cls(m, "Notation", ctor.doc, nb::is_final(), nb::type_slots(ctor.slots));
  cls.def_prop_ro("key", &notation_key, "The notation's name.");
  cls.def_prop_ro("value", &notation_value, "The notation's value.");
  py::method<&notation_str>(cls, "__str__", {}, "The notation as key=value.");
  py::method<&notation_repr>(cls, "__repr__", {}, "");
}

nb::object make_notation(std::string key, std::string value) {
  return nb::cast(PyNotation{std::move(key), std::move(value)});
}

}  // namespace pypelvane::bindings
