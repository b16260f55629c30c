// Notation: a key and a value, both text.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "bindings/frame/bind.h"
#include "bindings/tables.h"
#include "bindings/packet.h"

namespace pypelvane::bindings {

namespace {

// Both strings are taken by value and moved in, so the object owns its text. The getters below
// return copies, and no setter is bound.
PyNotation new_notation(std::string key, std::string value) { return {std::move(key), std::move(value)}; }
std::string notation_key(const PyNotation& n) { return n.key; }
std::string notation_value(const PyNotation& n) { return n.value; }
std::string notation_str(const PyNotation& n) { return n.key + "=" + n.value; }
// The value is put between single quotes and the key is not, with no escaping: key a@b with value
// c gives <Notation key=a@b value='c'>.
std::string notation_repr(const PyNotation& n) { return "<Notation key=" + n.key + " value='" + n.value + "'>"; }

}  // namespace

py::Table notation_table() {
  return {
      py::class_<PyNotation>("Notation",
                             py::init<&new_notation>("Notation", {"key", "value"},
                                                     "A notation: a key and a value, both text."),
                             {
                                 py::property("key", &notation_key, "The notation's name."),
                                 py::property("value", &notation_value, "The notation's value."),
                                 py::method<&notation_str>("__str__", {}, "The notation as key=value."),
                                 py::method<&notation_repr>("__repr__", {}, ""),
                             }),
  };
}

// The temporary is moved into a new Python object. The cast needs the Notation type to be
// registered, so notation_table must have been added to the module first.
nb::object make_notation(std::string key, std::string value) {
  return nb::cast(PyNotation{std::move(key), std::move(value)});
}

}  // namespace pypelvane::bindings
