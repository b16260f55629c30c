// Cert and Tsk: one certificate, exported without (Cert) or with (Tsk) its secret key material;
// UserId: one user ID of a certificate. What a certificate means (its valid user IDs, expiration,
// revocation) is judged by the shared standard policy at the current time.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bindings/cert.h"
#include "bindings/convert.h"
#include "bindings/frame/bind.h"
#include "bindings/tables.h"
#include "bindings/packet.h"
#include "bindings/shared_policy.h"
#include "openpgp/cert/cert.h"
#include "openpgp/cert/valid.h"

namespace pypelvane::bindings {

namespace {

using cert::Cert;

template <class T>
T make(Cert c) {
  return T{std::make_shared<const Cert>(std::move(c)), shared_policy()};
}

template <class T>
Result<T> wrap(Result<Cert> c) {
  PV_TRY_ASSIGN(Cert value, std::move(c));
  return make<T>(std::move(value));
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
  std::vector<packet::Packet> owned;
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
    out.push_back(make<PyCert>(std::move(c)));
  }
  return out;
}

Result<std::vector<PyCert>> split_bytes(std::span<const std::uint8_t> bytes) {
  return split(cert::CertSplitter::from_bytes(bytes));
}

Result<std::vector<PyCert>> split_file(py::Path path) { return split(cert::CertSplitter::from_file(path.value)); }

std::string fingerprint(const Cert& c) { return lower_hex(c.fingerprint().octets()); }

// Cert writes the public form whatever it carries; Tsk the transferable secret key form.
Result<std::vector<std::uint8_t>> cert_bytes(const PyCert& c) { return c.cert->to_bytes(Cert::Form::Public); }
Result<std::vector<std::uint8_t>> tsk_bytes(const PyTsk& t) { return t.cert->to_bytes(Cert::Form::Tsk); }

Result<std::string> cert_str(const PyCert& c) {
  PV_TRY_ASSIGN(auto octets, c.cert->to_bytes(Cert::Form::Public));
  return armored(armor::Kind::PublicKey, octets);
}

Result<std::string> tsk_str(const PyTsk& t) {
  PV_TRY_ASSIGN(auto octets, t.cert->to_bytes(Cert::Form::Tsk));
  return armored(armor::Kind::SecretKey, octets);
}

std::string cert_repr(const PyCert& c) { return "<Cert fingerprint=" + fingerprint(*c.cert) + ">"; }
std::string tsk_repr(const PyTsk& t) { return "<Tsk fingerprint=" + fingerprint(*t.cert) + ">"; }

// A public update of the certificate: secret key material of `new_cert` is not taken over.
Result<PyCert> merge(const PyCert& self, const PyCert& new_cert) {
  Cert merged = *self.cert;
  PV_TRY(merged.merge_public_parts(*new_cert.cert));
  return PyCert{std::make_shared<const Cert>(std::move(merged)), self.policy};
}

PyCert extract_certificate(const PyTsk& t) { return PyCert{t.cert, t.policy}; }

// ---- validity: the shared policy at the current time -------------------------------------------
//
// Each computation reads the clock once, holds the policy's lock for its duration, and touches no
// Python object: callers run it without the interpreter lock and make the Python results after.

template <class F>
auto without_gil(F&& f) {
  nb::gil_scoped_release unlocked;
  return f();
}

// The user IDs with a binding signature now that are not revoked, as indices in certificate
// order. A certificate without a valid view fails as the view does.
Result<std::vector<std::size_t>> valid_user_ids(const Cert& c, const SharedPolicy& p) {
  const types::Timestamp now = types::Timestamp::now();
  auto lock = p.read();
  PV_TRY_ASSIGN(auto vc, cert::ValidCertView::make(c, p.get(), now));
  std::vector<std::size_t> out;
  for (const cert::ValidUserID& u : vc.user_ids()) {
    if (!u.revocation.revoked()) {
      out.push_back(static_cast<std::size_t>(u.bundle - c.user_ids().data()));
    }
  }
  return out;
}

Result<std::optional<SystemTime>> expiration_time(const Cert& c, const SharedPolicy& p) {
  const types::Timestamp now = types::Timestamp::now();
  auto lock = p.read();
  PV_TRY_ASSIGN(auto vc, cert::ValidCertView::make(c, p.get(), now));
  return vc.expiration_time();
}

// Without a valid view (no binding signature now, or a primary key the policy rejects) the
// certificate's revocation state is still defined: that of its primary key, hard revocations
// final, with no self-signature to supersede soft ones. So a certificate its owner revoked reads
// as revoked whether or not its self-signatures still pass.
bool revoked(const Cert& c, const SharedPolicy& p) {
  const types::Timestamp now = types::Timestamp::now();
  auto lock = p.read();
  if (auto vc = cert::ValidCertView::make(c, p.get(), now)) {
    return vc->revocation_status().revoked();
  }
  const cert::PrimaryKeyBundle& primary = c.primary();
  return cert::revocation_state(primary, c.primary_key(), p.get(), cert::self_signature_resistance(primary), now,
                                nullptr, /*hard_revocations_are_final=*/true)
      .revoked();
}

// The notation name and raw value of the human-readable notations of a user ID's binding
// signature now, in subpacket order. Only the hashed area counts: the unhashed one is not covered
// by the signature (RFC 9580 §5.2.3), so anyone could add to it. No binding now (the certificate
// has no valid view, or the user ID no binding signature) gives none.
std::vector<std::pair<std::string, packet::Bytes>> binding_notations(const PyUserId& u) {
  const types::Timestamp now = types::Timestamp::now();
  auto lock = u.policy->read();
  auto vc = cert::ValidCertView::make(*u.cert, u.policy->get(), now);
  std::vector<std::pair<std::string, packet::Bytes>> out;
  if (!vc) {
    return out;
  }
  // Only this user ID's binding: asking the view for every user ID would also search the others'
  // bindings and work out their revocation states.
  const cert::UserIDBundle& b = u.bundle();
  auto binding = cert::binding_signature(b, u.cert->primary_key(), u.policy->get(), b.hash_resistance(), now);
  if (!binding) {
    return out;
  }
  for (const auto& sp : (*binding)->hashed_area.packets()) {
    if (const auto* n = std::get_if<packet::sp::NotationData>(&sp.value()); n && n->human_readable()) {
      out.emplace_back(n->name, n->value);
    }
  }
  return out;
}

Result<std::vector<PyUserId>> cert_user_ids(const PyCert& c) {
  PV_TRY_ASSIGN(auto indices, valid_user_ids(*c.cert, *c.policy));
  std::vector<PyUserId> out;
  for (std::size_t i : indices) {
    out.push_back(PyUserId{c.cert, c.policy, i});
  }
  return out;
}

Result<std::optional<SystemTime>> cert_expiration(const PyCert& c) { return expiration_time(*c.cert, *c.policy); }
bool cert_is_revoked(const PyCert& c) { return revoked(*c.cert, *c.policy); }

PyObject* text_of(std::span<const std::uint8_t> octets) {
  return py::to_str({reinterpret_cast<const char*>(octets.data()), octets.size()});
}

PyObject* user_id_str(const PyUserId& u) { return text_of(u.bundle().component.value); }

PyObject* user_id_repr(const PyUserId& u) {
  py::Ref value = py::Ref::steal(user_id_str(u));
  return py::check(PyUnicode_FromFormat("<UserId value='%U'>", value.get()));
}

nb::object user_id_notations(const PyUserId& u) {
  auto found = without_gil([&] { return binding_notations(u); });
  nb::list out;
  for (auto& [name, value] : found) {
    auto as_text = [](std::span<const std::uint8_t> b) { return nb::cast<std::string>(nb::steal(text_of(b))); };
    out.append(make_notation(as_text({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}),
                             as_text(value)));
  }
  return out;
}

constexpr const char* kUseTsk = "Use Tsk::from_* functions";

}  // namespace

py::Row cert_class() {
  return py::class_<PyCert>("Cert", "An OpenPGP certificate. Its exports never include secret key material.",
                            py::join({{
      py::static_method<&from_bytes<PyCert>>("from_bytes", {"bytes"},
                                 "Load exactly one certificate (binary or armored). Runs without the interpreter lock.",
                                             py::ReleaseGil),
      py::static_method<&from_file<PyCert>>(
          "from_file", {"path"}, "Load exactly one certificate from a file. Runs without the interpreter lock.",
                                            py::ReleaseGil),
      py::static_method<&from_packets<PyCert>>("from_packets", {"packets"},
                                               "Build one certificate from a sequence of Packet objects, in order.",
                                               py::ReleaseGil),
      py::static_method<&split_bytes>("split_bytes", {"bytes"},
                                   "Every certificate of a keyring, in input order. Runs without the interpreter lock.",
                                      py::ReleaseGil),
      py::static_method<&split_file>("split_file", {"path"},
                              "Every certificate of a keyring file, in input order. Runs without the interpreter lock.",
                                     py::ReleaseGil),
      py::property("fingerprint", +[](const PyCert& c) { return fingerprint(*c.cert); },
                      "The primary key's fingerprint in lowercase hexadecimal."),
      py::property("user_ids", &cert_user_ids,
                      "The user IDs bound now under the standard policy that are not revoked, in certificate order.\n"
                      "\n"
                      "Raises ``KeyValidityError`` (or ``PolicyError``) when the certificate has no valid binding\n"
                      "signature now. Runs without the interpreter lock.",
                      py::ReleaseGil),
      py::property("expiration", &cert_expiration,
                      "When the primary key expires (aware UTC), judged now; None when it does not expire.\n"
                      "\n"
                      "Raises like ``user_ids`` when the certificate has no valid binding signature now; an\n"
                      "expired certificate still answers. Runs without the interpreter lock.",
                      py::ReleaseGil),
      py::property("is_revoked", &cert_is_revoked,
                      "Whether the certificate's own key revokes it now, under the standard policy; answered\n"
                      "also when it has no valid binding signature now. Runs without the interpreter lock.",
                      py::ReleaseGil),
      py::property("has_secret_keys",
          +[](const PyCert& c) {
            py::warn_deprecated(kUseTsk);
            return c.cert->has_secret_keys();
          },
          "Deprecated: whether any key of the certificate carries secret key material."),
      py::property("secrets",
          +[](const PyCert& c) -> nb::object {
            py::warn_deprecated(kUseTsk);
            return c.cert->has_secret_keys() ? nb::cast(PyTsk{c.cert, c.policy}) : nb::none();
          },
          "Deprecated: a Tsk with a copy of the certificate when it carries secret key material, else None."),
      py::method<&merge>("merge", {"new_cert"},
                         "A new certificate combining this one and ``new_cert``, which must have the same primary key.",
                         py::ReleaseGil),
      py::method<&cert_bytes>("__bytes__", {}, "The certificate in its binary form, without secret key material.",
                              py::ReleaseGil),
      py::method<&cert_str>("__str__", {}, "The certificate ASCII-armored, without secret key material.",
                            py::ReleaseGil),
      py::method<&cert_repr>("__repr__", {}, ""),
  }, cert_key_members()}));
}

py::Row tsk_class() {
  return py::class_<PyTsk>("Tsk", "A transferable secret key: a certificate exported with its secret key material.",
                           py::join({{
      py::static_method<&from_bytes<PyTsk>>("from_bytes", {"bytes"},
                        "Load exactly one key (binary or armored). Runs without the interpreter lock.", py::ReleaseGil),
      py::static_method<&from_file<PyTsk>>(
          "from_file", {"path"}, "Load exactly one key from a file. Runs without the interpreter lock.",
                                           py::ReleaseGil),
      py::static_method<&from_packets<PyTsk>>("from_packets", {"packets"},
                                              "Build one key from a sequence of Packet objects, in order.",
                                              py::ReleaseGil),
      py::method<&extract_certificate>("extract_certificate", {}, "The certificate, as a Cert."),
      py::method<&tsk_bytes>("__bytes__", {}, "The transferable secret key form, secret key material included.",
                             py::ReleaseGil),
      py::method<&tsk_str>("__str__", {}, "The key ASCII-armored, secret key material included.", py::ReleaseGil),
      py::method<&tsk_repr>("__repr__", {}, ""),
  }, tsk_key_members()}));
}

py::Row user_id_class() {
  return py::class_<PyUserId>("UserId", "One user ID of a certificate; keeps the certificate alive.", {
      py::method<&user_id_str>("__str__", {}, "The user ID, decoded as UTF-8 with replacement characters."),
      py::method<&user_id_repr>("__repr__", {}, ""),
      py::property("notations", &user_id_notations,
                      "The human-readable notations of the user ID's binding signature now (hashed area, in order).\n"
                      "\n"
                      "Empty when the user ID has no binding signature now. Runs without the interpreter lock."),
  });
}

}  // namespace pypelvane::bindings
