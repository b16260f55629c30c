// Sig: one signature packet, loaded on its own (a detached signature, say).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/cert.h"
#include "bindings/convert.h"
#include "bindings/frame/bind.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"

namespace pypelvane::bindings {

namespace {

// The first packet of the input, which must be a signature (as for detached signatures, anything
// else is a malformed message).
Result<PySig> first_signature(Result<PacketParser> parser) {
  PV_TRY_ASSIGN(PacketParser pp, std::move(parser));
  Signature* sig = pp.at_eof() ? nullptr : pp.packet_mut().get_mut<Signature>();
  if (sig == nullptr) {
    return std::unexpected(Error::with_text(ErrorKind::MalformedMessage, "Not a signature"));
  }
  return PySig{std::move(*sig)};
}

Result<PySig> sig_from_bytes(std::span<const std::uint8_t> bytes) {
  return first_signature(PacketParser::from_bytes(bytes));
}

Result<PySig> sig_from_file(py::Path path) { return first_signature(PacketParser::from_file(path.value)); }

Result<std::vector<std::uint8_t>> sig_bytes(const PySig& s) { return to_bytes(Packet(Tag::Signature, s.sig)); }

Result<std::string> sig_str(const PySig& s) {
  PV_TRY_ASSIGN(auto octets, to_bytes(Packet(Tag::Signature, s.sig)));
  return armored(armor::Kind::Signature, octets);
}

std::string sig_repr(const PySig& s) {
  return "<Sig issuer_fingerprint=" + sigfields::issuer_fingerprint(s.sig).value_or("") + ">";
}

}  // namespace

void bind_sig(nb::module_& m) {
  nb::class_<PySig> cls(m, "Sig", "One OpenPGP signature.", nb::is_final());
  py::static_method<&sig_from_bytes>(cls, "from_bytes", {"bytes"},
                                     "Read the signature that starts ``bytes`` (binary or ASCII-armored).",
                                     py::ReleaseGil);
  py::static_method<&sig_from_file>(cls, "from_file", {"path"},
                                    "Read the signature that starts the file at ``path``.", py::ReleaseGil);
  py::method<&sig_bytes>(cls, "__bytes__", {}, "The signature packet in its binary form.");
  py::method<&sig_str>(cls, "__str__", {}, "The signature packet, ASCII-armored.");
  py::method<&sig_repr>(cls, "__repr__", {}, "");

  cls.def_prop_ro("version", [](const PySig& s) { return sigfields::version(s.sig); },
                  "The signature's version: 3, 4 or 6.");
  cls.def_prop_ro("signature_type", [](const PySig& s) { return sigfields::type(s.sig); }, "The signature's type.");
  cls.def_prop_ro("hash_algorithm", [](const PySig& s) { return sigfields::hash_algorithm(s.sig); },
                  "The signature's hash algorithm.");
  cls.def_prop_ro("key_algorithm", [](const PySig& s) { return sigfields::key_algorithm(s.sig); },
                  "The public key algorithm of the key that made the signature.");
  cls.def_prop_ro("created", [](const PySig& s) { return sigfields::created(s.sig); },
                  "The signature creation time.");
  cls.def_prop_ro("expiration", [](const PySig& s) { return sigfields::expiration_time(s.sig); },
                  "The signature's expiration time: its creation time plus its validity period.");
  cls.def_prop_ro("issuer_fingerprint", [](const PySig& s) { return sigfields::issuer_fingerprint(s.sig); },
                  "The fingerprint of the first issuer fingerprint subpacket.");
  cls.def_prop_ro(
      "issuer_fpr",
      [](const PySig& s) {
        py::warn_deprecated("Prefer Sig.issuer_fingerprint");
        return sigfields::issuer_fingerprint(s.sig);
      },
      "Deprecated: use issuer_fingerprint.");
  cls.def_prop_ro("issuer_key_id", [](const PySig& s) { return sigfields::issuer_key_id(s.sig); },
                  "The key ID of the first issuer subpacket.");
  cls.def_prop_ro("signers_user_id", [](const PySig& s) { return sigfields::signers_user_id(s.sig); },
                  "The signer's user ID subpacket.");
  cls.def_prop_ro("key_validity_period", [](const PySig& s) { return sigfields::key_validity_period(s.sig); },
                  "How long after the key's creation the key expires.");
}

}  // namespace pypelvane::bindings
