/*
 * Turns the Enum tables into Python classes and maps engine identifiers to values of those
 * classes. A value holds only a number, the index of its variant in the table. enum_class stores
 * the names in g_info for its type, and the repr, the comparisons and the hook that sets the class
 * attributes read them from there, so it has to run before any of these. py_enum works without
 * g_info and relies on named_index counting in the same order as the names were collected. The
 * class for key flags stands apart and reads the engine's flags directly.
 */
#include "bindings/enums.h"

#include <string>

#include "bindings/frame/bind.h"
#include "bindings/tables.h"
#include "openpgp/types/bitfield.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::bindings {

namespace {

struct EnumInfo {
  const char* name;
  // Views that own nothing: they point into the static tables, which must outlive this object.
  std::vector<std::string_view> variants;  // in order; the index is the number
  bool compares_with_int;
};

template <int Id>
std::vector<std::string_view> variant_names() {
  std::vector<std::string_view> out;
  // A table that lists its own variants is used as it stands; one without them must have an
  // Engine, whose named entries are taken in table order.
  if constexpr (requires { Enum<Id>::variants; }) {
    for (const auto& v : Enum<Id>::variants) {
      out.push_back(v.name);
    }
  } else {
    for (const auto& n : Enum<Id>::Engine::kTable.named) {
      out.push_back(n.name);
    }
  }
  return out;
}

template <int Id>
bool compares_with_int() {
  // A table opts in by declaring the member; leaving it out means false, so such classes refuse
  // integers.
  if constexpr (requires { Enum<Id>::compares_with_int; }) {
    return Enum<Id>::compares_with_int;
  } else {
    return false;
  }
}

// The description of each class, made once per process and kept with the class.
template <class E>
const EnumInfo* g_info = nullptr;

template <class E>
int enum_int(const E& e) {
  return static_cast<int>(e.v);
}

template <class E>
Py_ssize_t enum_hash(const E& e) {
  // Agrees with equality: a value that equals the int 1 also hashes to 1, as that int does, so
  // either finds the other in a dict. An octet can't give -1, which CPython reserves for errors.
  return static_cast<Py_ssize_t>(e.v);
}

template <class E>
std::string enum_repr(const E& e) {
  const EnumInfo& info = *g_info<E>;
  std::string out(info.name);
  out += '.';
  // A number past the last name is printed as digits instead of indexing out of range.
  out += e.v < info.variants.size() ? std::string(info.variants[e.v]) : std::to_string(e.v);
  return out;
}

// Serves both operators: the outcome of the match is compared with `equal`. For number 1 against
// the int 1 the match is true, so == (equal true) gives True and != (equal false) gives False.
// Returns a new reference.
template <class E>
PyObject* enum_compare(const E& self, PyObject* other, bool equal) {
  if (nb::isinstance<E>(other)) {
    return py::to_bool((nb::cast<const E&>(nb::handle(other)).v == self.v) == equal);
  }
  if (g_info<E>->compares_with_int && PyLong_Check(other)) {
    long long v = PyLong_AsLongLong(other);
    // -1 is also a legitimate integer, so only a pending exception tells that the int didn't fit a
    // long long. Such an int can't match an octet: the error is cleared and the answer is "not
    // equal".
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return py::to_bool(!equal);
    }
    return py::to_bool((v == static_cast<long long>(self.v)) == equal);
  }
  // Lets Python try the other operand's comparison before it falls back to identity.
  return Py_NewRef(Py_NotImplemented);
}

template <class E>
PyObject* enum_eq(const E& self, py::Object other) {
  return enum_compare(self, other.ptr(), true);
}

template <class E>
PyObject* enum_ne(const E& self, py::Object other) {
  return enum_compare(self, other.ptr(), false);
}

// Joins the names of the set flags in a fixed order, as in "<KeyFlags certification, signing>".
// With none of these five set the result is "<KeyFlags >".
std::string key_flags_repr(const types::KeyFlags& f) {
  std::string names;
  auto add = [&](bool set, const char* name) {
    if (set) {
      if (!names.empty()) {
        names += ", ";
      }
      names += name;
    }
  };
  add(f.for_certification(), "certification");
  add(f.for_signing(), "signing");
  add(f.for_transport_encryption(), "transport_encryption");
  add(f.for_storage_encryption(), "storage_encryption");
  add(f.for_authentication(), "authentication");
  return "<KeyFlags " + names + ">";
}


}  // namespace

template <int Id>
EnumValue<Id> py_enum(typename Enum<Id>::Engine id) {
  if (id.is_named()) {
    return EnumValue<Id>{static_cast<std::uint8_t>(id.named_index())};
  }
  const char* kind = id.is_private() ? "Private " : "Unknown ";
  // The table chooses the notation: octet 255 reads 0xff where `hex` is set and 255 elsewhere.
  const std::string octet = Enum<Id>::hex ? "0x" + fmt::hex_lower(id.octet()) : fmt::dec(id.octet());
  py::raise(Error(ForeignError{std::string(kind) + Enum<Id>::what + ": " + octet, nullptr, nullptr}));
}

template <int Id>
py::Row enum_class() {
  using E = EnumValue<Id>;
  // Must be set before the class is used, as the methods dereference the pointer without a null
  // check. It is never freed, so it stays valid as long as the process runs.
  g_info<E> = new EnumInfo{Enum<Id>::name, variant_names<Id>(), compares_with_int<Id>()};
  return py::class_<E>(Enum<Id>::name, Enum<Id>::doc,
                       {
                           py::method<&enum_int<E>>("__int__", {}, "The variant number."),
                           py::method<&enum_hash<E>>("__hash__", {}, ""),
                           py::method<&enum_repr<E>>("__repr__", {}, ""),
                           py::method<&enum_eq<E>>("__eq__", {"other"}, ""),
                           py::method<&enum_ne<E>>("__ne__", {"other"}, ""),
                           {"variants",
                            [](nb::handle cls) {
                              const EnumInfo& info = *g_info<E>;
                              for (std::size_t i = 0; i < info.variants.size(); ++i) {
                                // The copy into a std::string supplies the terminating null that a
                                // string_view doesn't promise. The loop index becomes the
                                // variant's number, so reordering a table renumbers its values.
                                cls.attr(std::string(info.variants[i]).c_str()) =
                                    nb::cast(E{static_cast<std::uint8_t>(i)});
                              }
                            }},
                       });
}

// The header only declares py_enum, so other sources link against these instantiations. Only
// tables with an Engine can be listed.
template PyDataFormat py_enum<kDataFormat>(types::DataFormat);
template PyHashAlgorithm py_enum<kHashAlgorithm>(types::HashAlgorithm);
template PyPublicKeyAlgorithm py_enum<kPublicKeyAlgorithm>(types::PublicKeyAlgorithm);
template PySignatureType py_enum<kSignatureType>(types::SignatureType);
template PyTag py_enum<kTag>(types::Tag);

// A new enumeration needs its own line here as well as its table, since the template's body is
// visible only in this source.
template py::Row enum_class<kArmorKind>();
template py::Row enum_class<kProfile>();
template py::Row enum_class<kCipherSuite>();
template py::Row enum_class<kSignatureMode>();
template py::Row enum_class<kSigningAlgorithm>();
template py::Row enum_class<kEncryptionAlgorithm>();
template py::Row enum_class<kDataFormat>();
template py::Row enum_class<kHashAlgorithm>();
template py::Row enum_class<kPublicKeyAlgorithm>();
template py::Row enum_class<kSignatureType>();
template py::Row enum_class<kTag>();

// The unary plus turns each captureless lambda into a plain function pointer.
py::Row key_flags_class() {
  return py::class_<types::KeyFlags>("KeyFlags", "The key flags of a signature: what a key may be used for.", {
      py::property("certification", +[](const types::KeyFlags& f) { return f.for_certification(); },
                   "The key may certify other keys."),
      py::property("signing", +[](const types::KeyFlags& f) { return f.for_signing(); },
                   "The key may sign data."),
      py::property("transport_encryption", +[](const types::KeyFlags& f) { return f.for_transport_encryption(); },
                      "The key may encrypt communications."),
      py::property("storage_encryption", +[](const types::KeyFlags& f) { return f.for_storage_encryption(); },
                   "The key may encrypt storage."),
      py::property("authentication", +[](const types::KeyFlags& f) { return f.for_authentication(); },
                   "The key may authenticate."),
      py::method<&key_flags_repr>("__repr__", {}, ""),
  });
}

}  // namespace pypelvane::bindings
