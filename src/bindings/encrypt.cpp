// encrypt and encrypt_file: messages to certificates and passwords through the writer stack,
// optionally signed. The keys are chosen and the data encrypted without the interpreter lock.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bindings/cert.h"
#include "bindings/frame/bind.h"
#include "bindings/keys.h"
#include "bindings/tables.h"
#include "bindings/message_io.h"
#include "openpgp/stream/encryptor.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"

namespace pypelvane::bindings {

namespace {

// What a message is encrypted for and signed with. The certificates are immutable and the key
// pair is used under its own lock, so none of it needs the interpreter lock.
struct Parties {
  std::vector<PyCert> recipients;
  std::shared_ptr<SharedKeyPair> signer;
  std::vector<types::SecretBytes> passwords;
};

Parties parties_of(std::vector<PyCert> recipients, const std::optional<PySigner>& signer,
                   std::vector<types::SecretBytes> passwords) {
  return {std::move(recipients), signer ? signer->pair : nullptr, std::move(passwords)};
}

// Fails before anything is read or written when there is nobody to encrypt to.
Status check_parties(const Parties& p) {
  if (p.recipients.empty() && p.passwords.empty()) {
    return std::unexpected(Error(ForeignError{
        "Either `recipients` or `passwords` parameter should be given and non-empty.", nullptr, nullptr}));
  }
  return ok();
}

// The encryption keys of every recipient certificate, in the order given.
Result<std::vector<stream::MessageRecipient>> recipient_keys(const Parties& p) {
  std::vector<stream::MessageRecipient> out;
  for (const PyCert& c : p.recipients) {
    PV_TRY_ASSIGN(auto keys, encryption_recipients(*c.cert, *c.policy));
    for (stream::MessageRecipient& k : keys) {
      out.push_back(std::move(k));
    }
  }
  return out;
}

// [Armorer] → Encryptor → [Signer] → LiteralWriter over `m`.
Result<stream::Message> encryption_stack(stream::Message m, const Parties& p,
                                         std::vector<stream::MessageRecipient> keys, bool armor) {
  if (armor) {
    m = stream::Armorer::build(std::move(m), armor::Kind::Message);
  }
  stream::Encryptor::Builder b(std::move(m), std::move(keys));
  for (const types::SecretBytes& password : p.passwords) {
    b.add_password(password.span());
  }
  PV_TRY_ASSIGN(stream::Message top, with_context(std::move(b).build(), "Failed to create encryptor"));
  if (p.signer) {
    // The signatures name the certificates they were encrypted to, so that a recipient who
    // passes the signed message on encrypted to someone else cannot pass it off as written for
    // them.
    sig::SignatureBuilder t(types::SignatureType::Binary);
    for (const PyCert& c : p.recipients) {
      t.hashed_area.add(packet::Subpacket(packet::sp::IntendedRecipient{c.cert->fingerprint()}, false));
    }
    stream::Signer::Builder sb(std::move(top), *p.signer);
    sb.signature_template(std::move(t));
    PV_TRY_ASSIGN(top, std::move(sb).build());
  }
  return with_context(stream::LiteralWriter::build(std::move(top)), "Failed to create literal writer");
}

Result<py::BytesOut> encrypt(std::span<const std::uint8_t> bytes, std::vector<PyCert> recipients,
                             std::optional<PySigner> signer, std::vector<types::SecretBytes> passwords,
                             py::Explicit<bool> armor) {
  const Parties p = parties_of(std::move(recipients), signer, std::move(passwords));
  PV_TRY(check_parties(p));
  const bool armored = armor_of(armor);
  // The data with room for what encryption adds (a 16-octet tag per SEIPD v2 chunk of 4096, the
  // packets around it), as base64 lines when armored.
  const std::size_t framed = bytes.size() + bytes.size() / 128 + 65536;
  py::BytesOut out(armored ? armored_len(framed) : framed);
  PV_TRY_ASSIGN(auto keys, recipient_keys(p));
  PV_TRY_ASSIGN(stream::Message m, encryption_stack(stream::Message::create(out), p, std::move(keys), armored));
  PV_TRY(m.write(bytes));
  PV_TRY(std::move(m).finalize());
  return out;
}

Status encrypt_file(py::Path input, py::Path output, std::vector<PyCert> recipients, std::optional<PySigner> signer,
                    std::vector<types::SecretBytes> passwords, py::Explicit<bool> armor) {
  const Parties p = parties_of(std::move(recipients), signer, std::move(passwords));
  PV_TRY(check_parties(p));
  const bool armored = armor_of(armor);
  // The keys are chosen before any file is touched.
  PV_TRY_ASSIGN(auto keys, recipient_keys(p));
  return through_files(input.value, output.value, [&](stream::Message m) {
    return encryption_stack(std::move(m), p, std::move(keys), armored);
  });
}

}  // namespace

py::Table encrypt_table() {
  return {
      py::function<&encrypt>("encrypt", {"bytes", "recipients=[]", "signer=None", "passwords=[]", "*", "armor=True"},
                    "Encrypt ``bytes`` to every live, unrevoked encryption key (transport or storage) of each\n"
                    "of the ``recipients`` and to each of the ``passwords``, signed first by ``signer`` when given,\n"
                    "and return the message (ASCII-armored unless ``armor`` is false). The data is SEIPD v2\n"
                    "(AES-256, OCB) when every recipient key supports it (a version 6 key unless its certificate\n"
                    "says otherwise, a version 4 key only when its certificate announces it), else SEIPD v1.\n"
                    "Raises RuntimeError \"Either `recipients` or `passwords` parameter should be given and\n"
                    "non-empty.\" when both are empty, and KeyValidityError \"No suitable encryption subkey for\n"
                    "{FINGERPRINT}\" for a recipient without such a key. Runs without the interpreter lock.",
                    py::ReleaseGil),
      py::function<&encrypt_file>("encrypt_file",
                         {"input", "output", "recipients=[]", "signer=None", "passwords=[]", "*", "armor=True"},
                         "Encrypt the file ``input`` like ``encrypt`` and write the message to ``output``. The\n"
                         "message goes to a temporary file next to ``output`` that replaces it only when complete:\n"
                         "``output`` may be ``input``, and after a failure ``output`` is as it was. Runs without the\n"
                         "interpreter lock.",
                         py::ReleaseGil),
  };
}

}  // namespace pypelvane::bindings
