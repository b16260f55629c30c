#include "bindings/enums.h"

#include "bindings/frame/bind.h"

#include <string>

#include "openpgp/types/bitfield.h"
#include "openpgp/types/identifiers.h"

namespace pypelvane::bindings {

namespace {

template <class Id>
std::vector<std::string_view> engine_variants() {
  std::vector<std::string_view> out;
  for (const auto& n : Id::kTable.named) {
    out.push_back(n.name);
  }
  return out;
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
  return static_cast<Py_ssize_t>(e.v);
}

template <class E>
std::string enum_repr(const E& e) {
  const EnumInfo& info = *g_info<E>;
  std::string out(info.name);
  out += '.';
  out += e.v < info.variants.size() ? std::string(info.variants[e.v]) : std::to_string(e.v);
  return out;
}

template <class E>
PyObject* enum_compare(const E& self, PyObject* other, bool equal) {
  if (nb::isinstance<E>(other)) {
    return py::to_bool((nb::cast<const E&>(nb::handle(other)).v == self.v) == equal);
  }
  if (g_info<E>->compares_with_int && PyLong_Check(other)) {
    long long v = PyLong_AsLongLong(other);
    if (v == -1 && PyErr_Occurred()) {
      PyErr_Clear();
      return py::to_bool(!equal);
    }
    return py::to_bool((v == static_cast<long long>(self.v)) == equal);
  }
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

template <class E>
void bind_enum(nb::module_& m, const EnumInfo& info_in) {
  g_info<E> = new EnumInfo(info_in);
  const EnumInfo* info = g_info<E>;
  nb::class_<E> cls(m, info->name, info->doc, nb::is_final());
  py::method<&enum_int<E>>(cls, "__int__", {}, "The variant number.");
  py::method<&enum_hash<E>>(cls, "__hash__", {}, "");
  py::method<&enum_repr<E>>(cls, "__repr__", {}, "");
  py::method<&enum_eq<E>>(cls, "__eq__", {"other"}, "");
  py::method<&enum_ne<E>>(cls, "__ne__", {"other"}, "");
  for (std::size_t i = 0; i < info->variants.size(); ++i) {
    cls.attr(std::string(info->variants[i]).c_str()) = nb::cast(E{static_cast<std::uint8_t>(i)});
  }
}

std::string key_flags_repr(const KeyFlags& f) {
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

void bind_armor_kind(nb::module_& m) {
  bind_enum<PyArmorKind>(m, {"ArmorKind", "The kind of data an ASCII armor block holds.",
                             {"PublicKey", "SecretKey", "Message", "Signature"}});
}

void bind_profile(nb::module_& m) {
  bind_enum<PyProfile>(m, {"Profile",
                           "The OpenPGP profile of generated keys: RFC 4880 (version 4) or RFC 9580 (version 6).",
                           {"RFC4880", "RFC9580"}});
}

void bind_cipher_suite(nb::module_& m) {
  bind_enum<PyCipherSuite>(m, {"CipherSuite", "The algorithms of a generated certificate.",
                               {"Cv25519", "Cv448", "RSA2k", "RSA3k", "RSA4k", "P256", "P384", "P521",
                                "MLDSA65_Ed25519", "MLDSA87_Ed448"}});
}

void bind_signature_mode(nb::module_& m) {
  bind_enum<PySignatureMode>(m, {"SignatureMode",
                                 "How sign() signs: inline, detached, or as a cleartext-signed message.",
                                 {"INLINE", "DETACHED", "CLEAR"},
                                 true});
}

void bind_signing_algorithm(nb::module_& m) {
  bind_enum<PySigningAlgorithm>(m, {"SigningAlgorithm",
                                    "Overrides the algorithm of the primary key and the signing subkey.",
                                    {"MLDSA65_Ed25519", "MLDSA87_Ed448", "SLHDSA128s", "SLHDSA128f", "SLHDSA256s",
                                     "Ed25519", "Ed448"}});
}

void bind_encryption_algorithm(nb::module_& m) {
  bind_enum<PyEncryptionAlgorithm>(m, {"EncryptionAlgorithm", "Overrides the algorithm of the encryption subkey.",
                                       {"MLKEM768_X25519", "MLKEM1024_X448", "X25519", "X448"}});
}

void bind_data_format(nb::module_& m) {
  bind_enum<PyDataFormat>(m, {"DataFormat", "The format of a literal data packet.", engine_variants<DataFormat>()});
}

void bind_hash_algorithm(nb::module_& m) {
  bind_enum<PyHashAlgorithm>(m, {"HashAlgorithm", "A hash algorithm.", engine_variants<HashAlgorithm>()});
}

void bind_public_key_algorithm(nb::module_& m) {
  bind_enum<PyPublicKeyAlgorithm>(m, {"PublicKeyAlgorithm", "A public key algorithm.",
                                      engine_variants<PublicKeyAlgorithm>()});
}

void bind_signature_type(nb::module_& m) {
  bind_enum<PySignatureType>(m, {"SignatureType", "The type of a signature.", engine_variants<SignatureType>()});
}

void bind_tag(nb::module_& m) {
  bind_enum<PyTag>(m, {"Tag", "The type of a packet.", engine_variants<Tag>()});
}

void bind_key_flags(nb::module_& m) {
  nb::class_<KeyFlags> cls(m, "KeyFlags", "The key flags of a signature: what a key may be used for.",
                           nb::is_final());
  cls.def_prop_ro("certification", &KeyFlags::for_certification, "The key may certify other keys.");
  cls.def_prop_ro("signing", &KeyFlags::for_signing, "The key may sign data.");
  cls.def_prop_ro("transport_encryption", &KeyFlags::for_transport_encryption,
                  "The key may encrypt communications.");
  cls.def_prop_ro("storage_encryption", &KeyFlags::for_storage_encryption, "The key may encrypt storage.");
  cls.def_prop_ro("authentication", &KeyFlags::for_authentication, "The key may authenticate.");
  py::method<&key_flags_repr>(cls, "__repr__", {}, "");
}

}  // namespace pypelvane::bindings
