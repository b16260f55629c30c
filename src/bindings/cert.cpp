// Cert and Tsk: one certificate, exported without (Cert) or with (Tsk) its secret key material.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <vector>

#include "bindings/cert.h"
#include "bindings/convert.h"
#include "bindings/frame/bind.h"
#include "bindings/packet.h"
#include "openpgp/cert/cert.h"

namespace pypelvane::bindings {

namespace {

using cert::Cert;

// Both classes own their certificate; a Cert may still carry secret key material (a secret key
// block loaded as a Cert), which it never writes out.
struct PyCert {
  Cert cert;
};

struct PyTsk {
  Cert cert;
};

template <class T>
Result<T> wrap(Result<Cert> c) {
  PV_TRY_ASSIGN(Cert value, std::move(c));
  return T{std::move(value)};
}

template <class T>
Result<T> from_bytes(std::span<const std::uint8_t> bytes) {
  return wrap<T>(Cert::from_bytes(bytes));
}

template <class T>
Result<T> from_file(py::Path path) {
  return wrap<T>(Cert::from_file(path.value));
}

// The packets were copied from their Python objects when the argument was converted.
template <class T>
Result<T> from_packets(std::vector<PyPacket> packets) {
  std::vector<Packet> owned;
  owned.reserve(packets.size());
  for (PyPacket& p : packets) {
    owned.push_back(std::move(p.packet));
  }
  return wrap<T>(Cert::from_packets(std::move(owned)));
}

// Every certificate of a keyring, in input order; the first that does not load fails the whole.
Result<std::vector<PyCert>> split(Result<cert::CertSplitter> splitter) {
  PV_TRY_ASSIGN(cert::CertSplitter s, std::move(splitter));
  std::vector<PyCert> out;
  while (auto next = s.next()) {
    PV_TRY_ASSIGN(Cert c, std::move(*next));
    out.push_back(PyCert{std::move(c)});
  }
  return out;
}

Result<std::vector<PyCert>> split_bytes(std::span<const std::uint8_t> bytes) {
  return split(cert::CertSplitter::from_bytes(bytes));
}

Result<std::vector<PyCert>> split_file(py::Path path) { return split(cert::CertSplitter::from_file(path.value)); }

std::string fingerprint(const Cert& c) { return lower_hex(c.fingerprint().octets()); }

// Cert writes the public form whatever it carries; Tsk the transferable secret key form.
Result<std::vector<std::uint8_t>> cert_bytes(const PyCert& c) { return c.cert.to_bytes(Cert::Form::Public); }
Result<std::vector<std::uint8_t>> tsk_bytes(const PyTsk& t) { return t.cert.to_bytes(Cert::Form::Tsk); }

Result<std::string> cert_str(const PyCert& c) {
  PV_TRY_ASSIGN(auto octets, c.cert.to_bytes(Cert::Form::Public));
  return armored(armor::Kind::PublicKey, octets);
}

Result<std::string> tsk_str(const PyTsk& t) {
  PV_TRY_ASSIGN(auto octets, t.cert.to_bytes(Cert::Form::Tsk));
  return armored(armor::Kind::SecretKey, octets);
}

std::string cert_repr(const PyCert& c) { return "<Cert fingerprint=" + fingerprint(c.cert) + ">"; }
std::string tsk_repr(const PyTsk& t) { return "<Tsk fingerprint=" + fingerprint(t.cert) + ">"; }

// A public update of the certificate: secret key material of `new_cert` is not taken over.
Result<PyCert> merge(const PyCert& self, const PyCert& new_cert) {
  Cert merged = self.cert;
  PV_TRY(merged.merge_public_parts(new_cert.cert));
  return PyCert{std::move(merged)};
}

PyCert extract_certificate(const PyTsk& t) { return PyCert{t.cert}; }

constexpr const char* kUseTsk = "Use Tsk::from_* functions";

}  // namespace

void bind_cert(nb::module_& m) {
  nb::class_<PyCert> cls(m, "Cert", "An OpenPGP certificate. Its exports never include secret key material.",
                         nb::is_final());
  py::static_method<&from_bytes<PyCert>>(cls, "from_bytes", {"bytes"},
                                         "Load one certificate from OpenPGP data (binary or ASCII-armored).",
                                         py::ReleaseGil);
  py::static_method<&from_file<PyCert>>(cls, "from_file", {"path"}, "Load one certificate from the file at ``path``.",
                                        py::ReleaseGil);
  py::static_method<&from_packets<PyCert>>(cls, "from_packets", {"packets"},
                                           "Build one certificate from a sequence of Packet objects, in order.",
                                           py::ReleaseGil);
  py::static_method<&split_bytes>(cls, "split_bytes", {"bytes"},
                                  "Every certificate of a keyring (binary or ASCII-armored), in input order.",
                                  py::ReleaseGil);
  py::static_method<&split_file>(cls, "split_file", {"path"},
                                 "Every certificate of the keyring in the file at ``path``, in input order.",
                                 py::ReleaseGil);
  cls.def_prop_ro("fingerprint", [](const PyCert& c) { return fingerprint(c.cert); },
                  "The primary key's fingerprint in lowercase hexadecimal.");
  cls.def_prop_ro(
      "has_secret_keys",
      [](const PyCert& c) {
        py::warn_deprecated(kUseTsk);
        return c.cert.has_secret_keys();
      },
      "Deprecated: whether any key of the certificate carries secret key material.");
  cls.def_prop_ro(
      "secrets",
      [](const PyCert& c) -> nb::object {
        py::warn_deprecated(kUseTsk);
        return c.cert.has_secret_keys() ? nb::cast(PyTsk{c.cert}) : nb::none();
      },
      "Deprecated: a Tsk with a copy of the certificate when it carries secret key material, else None.");
  py::method<&merge>(cls, "merge", {"new_cert"},
                     "A new certificate combining this one and ``new_cert``, which must have the same primary key.",
                     py::ReleaseGil);
  py::method<&cert_bytes>(cls, "__bytes__", {}, "The certificate in its binary form, without secret key material.",
                          py::ReleaseGil);
  py::method<&cert_str>(cls, "__str__", {}, "The certificate ASCII-armored, without secret key material.",
                        py::ReleaseGil);
  py::method<&cert_repr>(cls, "__repr__", {}, "");
}

void bind_tsk(nb::module_& m) {
  nb::class_<PyTsk> cls(m, "Tsk", "A transferable secret key: a certificate exported with its secret key material.",
                        nb::is_final());
  py::static_method<&from_bytes<PyTsk>>(cls, "from_bytes", {"bytes"},
                                        "Load one key from OpenPGP data (binary or ASCII-armored).", py::ReleaseGil);
  py::static_method<&from_file<PyTsk>>(cls, "from_file", {"path"}, "Load one key from the file at ``path``.",
                                       py::ReleaseGil);
  py::static_method<&from_packets<PyTsk>>(cls, "from_packets", {"packets"},
                                          "Build one key from a sequence of Packet objects, in order.",
                                          py::ReleaseGil);
  py::method<&extract_certificate>(cls, "extract_certificate", {}, "The certificate, as a Cert.");
  py::method<&tsk_bytes>(cls, "__bytes__", {}, "The key in its binary form, secret key material included.",
                         py::ReleaseGil);
  py::method<&tsk_str>(cls, "__str__", {}, "The key ASCII-armored, secret key material included.", py::ReleaseGil);
  py::method<&tsk_repr>(cls, "__repr__", {}, "");
}

}  // namespace pypelvane::bindings
