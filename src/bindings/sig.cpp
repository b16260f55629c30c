// Sig: one signature packet, loaded on its own (a detached signature, say).
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "bindings/cert.h"
#include "bindings/convert.h"
#include "bindings/frame/bind.h"
#include "bindings/tables.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"

namespace pypelvane::bindings {

namespace {

// The first packet of the input, which must be a signature (as for detached signatures, anything
// else is a malformed message).
Result<PySig> first_signature(Result<parse::PacketParser> parser) {
  // Both loaders pass their parser in still wrapped in a Result, so a failure to open or start
  // parsing is returned from here and neither of them has to check for it.
  PV_TRY_ASSIGN(parse::PacketParser pp, std::move(parser));
  // The end-of-input test comes first, so packet_mut is not called when the parser holds no
  // packet. Empty input and a first packet of another type both end up as a null pointer and share
  // the one error below.
  packet::Signature* sig = pp.at_eof() ? nullptr : pp.packet_mut().get_mut<packet::Signature>();
  if (sig == nullptr) {
    return std::unexpected(Error::with_text(ErrorKind::MalformedMessage, "Not a signature"));
  }
  // The signature is moved out of the parser's packet, because the parser is local and is
  // destroyed on return. Packets after the first are not looked at: for two signatures in a row,
  // the result is the first one and no error.
  return PySig{std::move(*sig)};
}

// Registered with ReleaseGil, as is sig_from_file, so nothing on this path may touch Python
// objects.
Result<PySig> sig_from_bytes(std::span<const std::uint8_t> bytes) {
  return first_signature(parse::PacketParser::from_bytes(bytes));
}

Result<PySig> sig_from_file(py::Path path) { return first_signature(parse::PacketParser::from_file(path.value)); }

// The signature is wrapped in a Packet with the Signature tag, so the serializer is handed a whole
// packet and not a bare signature body.
Result<std::vector<std::uint8_t>> sig_bytes(const PySig& s) { return serialize::to_bytes(packet::Packet(types::Tag::Signature, s.sig)); }

// Serializes the same packet as sig_bytes, then armors the octets under the Signature kind. A
// serialization error is returned before any armoring starts.
Result<std::string> sig_str(const PySig& s) {
  PV_TRY_ASSIGN(auto octets, serialize::to_bytes(packet::Packet(types::Tag::Signature, s.sig)));
  return armored(armor::Kind::Signature, octets);
}

// A signature without an issuer fingerprint falls back to the empty string and shows as "<Sig
// issuer_fingerprint=>", so repr does not fail for lack of one.
std::string sig_repr(const PySig& s) {
  return "<Sig issuer_fingerprint=" + sigfields::issuer_fingerprint(s.sig).value_or("") + ">";
}

}  // namespace

// Builds the registration row for Sig. The unary plus turns each captureless lambda into a plain
// function pointer.
py::Row sig_class() {
  return py::class_<PySig>("Sig", "One OpenPGP signature.", {
      py::static_method<&sig_from_bytes>(
          "from_bytes", {"bytes"},
          "The signature that starts ``bytes`` (binary or armored); else MalformedError \"Not a signature\".", py::ReleaseGil),
      py::static_method<&sig_from_file>(
          "from_file", {"path"}, "The signature that starts the file at ``path``; else MalformedError \"Not a signature\".",
          py::ReleaseGil),
      py::method<&sig_bytes>("__bytes__", {}, "The signature packet in its binary form."),
      py::method<&sig_str>("__str__", {}, "The signature packet, ASCII-armored."),
      py::method<&sig_repr>("__repr__", {}, ""),

      py::property("version", +[](const PySig& s) { return sigfields::version(s.sig); },
                      "The signature's version: 3, 4 or 6."),
      py::property("signature_type", +[](const PySig& s) { return sigfields::type(s.sig); }, "The signature's type."),
      py::property("hash_algorithm", +[](const PySig& s) { return sigfields::hash_algorithm(s.sig); },
                      "The signature's hash algorithm."),
      py::property("key_algorithm", +[](const PySig& s) { return sigfields::key_algorithm(s.sig); },
                      "The public key algorithm of the key that made the signature."),
      py::property("created", +[](const PySig& s) { return sigfields::created(s.sig); },
                      "The signature creation time."),
      py::property("expiration", +[](const PySig& s) { return sigfields::expiration_time(s.sig); },
                      "The signature's expiration time: its creation time plus its validity period."),
      py::property("issuer_fingerprint", +[](const PySig& s) { return sigfields::issuer_fingerprint(s.sig); },
                      "The fingerprint of the first issuer fingerprint subpacket."),
      py::property("issuer_fpr",
          +[](const PySig& s) {
            // Issuing a Python warning needs the interpreter lock, so this getter must not be
            // marked ReleaseGil. The value comes from the same call as issuer_fingerprint, which
            // keeps the two properties in agreement.
            py::warn_deprecated("Prefer Sig.issuer_fingerprint");
            return sigfields::issuer_fingerprint(s.sig);
          },
          "Deprecated: use ``issuer_fingerprint``."),
      py::property("issuer_key_id", +[](const PySig& s) { return sigfields::issuer_key_id(s.sig); },
                      "The key ID of the first issuer subpacket."),
      py::property("signers_user_id", +[](const PySig& s) { return sigfields::signers_user_id(s.sig); },
                      "The signer's user ID subpacket."),
      py::property("key_validity_period", +[](const PySig& s) { return sigfields::key_validity_period(s.sig); },
                      "How long after the key's creation the key expires."),
  });
}

}  // namespace pypelvane::bindings
