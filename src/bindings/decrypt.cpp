// verify, decrypt and decrypt_file: messages read through the streaming decryptor and its standard
// helper, with the certificates of the signers supplied by a Python `store` callable. Everything
// runs without the interpreter lock except the calls to `store`.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bindings/cert.h"
#include "bindings/frame/bind.h"
#include "bindings/keys.h"
#include "bindings/tables.h"
#include "bindings/message_io.h"
#include "bindings/shared_policy.h"
#include "openpgp/stream/decryptor.h"
#include "openpgp/stream/standard_helper.h"
#include "openpgp/stream/file.h"

namespace pypelvane::bindings {

namespace {

struct PyValidSig {
  std::string certificate;
  std::string signing_key;
};

struct PyDecrypted {
  nb::object bytes;  // None for the file variants
  std::vector<PyValidSig> valid_sigs;
};

// What the operations make without the interpreter lock, finished into a Decrypted with it.
struct Decrypted {
  std::optional<py::BytesOut> content;
  std::vector<PyValidSig> valid_sigs;

  PyDecrypted finish() && {
    return {content ? nb::steal(std::move(*content).finish()) : nb::none(), std::move(valid_sigs)};
  }
};

Error foreign(std::string text) { return Error(ForeignError{std::move(text), nullptr, nullptr}); }

constexpr std::size_t kReadStep = std::size_t{1} << 18;

// What `store` returned: a sequence of Cert (a str is not one).
std::vector<stream::CertRef> certs_of(const nb::object& got) {
  if (nb::isinstance<nb::str>(got) || nb::isinstance<nb::bytes>(got) || !nb::isinstance<nb::sequence>(got)) {
    py::throw_error(PyExc_TypeError, "store must return a sequence of Cert, not " + py::type_name(Py_TYPE(got.ptr())));
  }
  std::vector<stream::CertRef> out;
  for (nb::handle item : got) {
    if (!item.type().is(nb::type<PyCert>()) || !nb::inst_ready(item)) {
      py::throw_error(PyExc_TypeError,
                      "store must return a sequence of Cert, found " + py::type_name(Py_TYPE(item.ptr())));
    }
    out.push_back(nb::inst_ptr<PyCert>(item)->cert);
  }
  return out;
}

// The signers' certificates from `store`, called with the list of the issuers' handles (lowercase
// hexadecimal). The decryptor asks without the interpreter lock; the call takes it. What `store`
// raises comes out unchanged.
stream::CertificateLookup lookup_in(const py::Callable& store) {
  return [fn = &store.fn](const std::vector<packet::KeyHandle>& issuers) -> Result<std::vector<stream::CertRef>> {
    py::Gil gil;
    try {
      nb::list ids;
      for (const packet::KeyHandle& h : issuers) {
        const std::string hex = std::visit([](const auto& x) { return x.to_hex(fmt::Case::Lower); }, h);
        ids.append(nb::str(hex.data(), hex.size()));
      }
      return certs_of((*fn)(ids));
    } catch (nb::python_error& e) {
      e.restore();
      return std::unexpected(py::fetch_python_error());
    } catch (const py::PyErrorSet&) {
      return std::unexpected(py::fetch_python_error());
    }
  };
}

// The engine's standard helper with the certificates from `store`, the passwords and the keys of
// the decryptor.
stream::StandardHelper helper_for(const std::optional<py::Callable>& store, std::vector<types::SecretBytes> passwords,
                                  const std::optional<PyDecryptor>& decryptor) {
  stream::StandardHelper::Config config;
  if (store) {
    config.certificates = lookup_in(*store);
  }
  config.passwords = std::move(passwords);
  if (decryptor) {
    for (const auto& pair : decryptor->pairs) {
      config.keys.push_back({pair, decryptor->cert_fingerprint});
    }
  }
  return stream::StandardHelper(std::move(config));
}

std::vector<PyValidSig> valid_sigs_of(const stream::StandardHelper& helper) {
  std::vector<PyValidSig> out;
  for (const stream::GoodSignature& g : helper.good_signatures()) {
    out.push_back({g.cert.to_hex(fmt::Case::Lower), g.key.to_hex(fmt::Case::Lower)});
  }
  return out;
}

// Nothing these operations read reaches Python (or the output file's name) before the whole
// message was authenticated and accepted, so the decryptor needs to hold back only little: a
// buffer that stays in the processor's caches.
constexpr std::size_t kHeldBack = std::size_t{1} << 18;

// The shared policy now. The decryptor reads it without its lock, which must not be held while
// `store` runs; nothing edits the policy once it is shared, and the process keeps it.
stream::DecryptorOptions options_now() {
  stream::DecryptorOptions o;
  o.policy = &shared_policy()->get();
  o.buffer_size = kHeldBack;
  return o;
}

// Reads all of a decryptor's output into `sink`.
Status drain(stream::Decryptor& d, types::Sink& sink) {
  std::vector<std::uint8_t> buf(kReadStep);
  for (;;) {
    PV_TRY_ASSIGN(const std::size_t n, d.read(buf));
    if (n == 0) {
      return ok();
    }
    PV_TRY(sink.write(std::span(buf).first(n)));
  }
}

// Reads all of a decryptor's output into the bytes object of `out`, in place while it has room.
Status drain(stream::Decryptor& d, py::BytesOut& out) {
  for (;;) {
    const auto room = out.room();
    if (room.empty()) {
      return drain(d, static_cast<types::Sink&>(out));
    }
    PV_TRY_ASSIGN(const std::size_t n, d.read(room.first(std::min(room.size(), kReadStep))));
    if (n == 0) {
      return ok();
    }
    out.advance(n);
  }
}

// Forgets what it is given: verifying a file needs its content read, not kept.
class NullSink final : public types::Sink {
 public:
  Status write(std::span<const std::uint8_t>) override { return ok(); }
};

Result<Decrypted> verify(std::optional<std::span<const std::uint8_t>> bytes, const std::optional<py::Callable>& store,
                         std::optional<py::Path> file, std::optional<PySig> signature) {
  if (bytes && file) {
    return std::unexpected(foreign("Cannot set both `bytes` or `file` parameters."));
  }
  if (!bytes && !file) {
    return std::unexpected(foreign("Either `bytes` or `file` parameter should be given."));
  }
  if (!store) {
    return std::unexpected(foreign("Store parameter is required"));
  }
  stream::StandardHelper helper = helper_for(store, {}, std::nullopt);
  const auto options = options_now();
  Decrypted result;
  if (signature) {
    std::vector<packet::Signature> sigs{std::move(signature->sig)};
    PV_TRY_ASSIGN(auto v, stream::DetachedVerifier::from_signatures(std::move(sigs), helper, options));
    if (file) {
      PV_TRY(v.verify_file(file->value));
    } else {
      PV_TRY(v.verify_bytes(*bytes));
      result.content.emplace(py::BytesOut::copy_of(*bytes));
    }
  } else if (file) {
    NullSink sink;
    PV_TRY_ASSIGN(auto input, stream::input_file(file->value));
    PV_TRY_ASSIGN(auto d, stream::Decryptor::verify(std::move(input), helper, options));
    PV_TRY(drain(*d, sink));
  } else {
    py::BytesOut out(bytes->size());
    PV_TRY_ASSIGN(auto d, stream::Decryptor::verify(stream::input_bytes(*bytes), helper, options));
    PV_TRY(drain(*d, out));
    result.content.emplace(std::move(out));
  }
  result.valid_sigs = valid_sigs_of(helper);
  return result;
}

// That there is something to decrypt with.
Status check_decryption_keys(const std::optional<PyDecryptor>& decryptor, const std::vector<types::SecretBytes>& passwords) {
  if (!decryptor && passwords.empty()) {
    return std::unexpected(foreign("Either `decryptor` or `passwords` parameter should be given and non-empty."));
  }
  return ok();
}

Result<Decrypted> decrypt(std::span<const std::uint8_t> bytes, std::optional<PyDecryptor> decryptor,
                          const std::optional<py::Callable>& store, std::vector<types::SecretBytes> passwords) {
  PV_TRY(check_decryption_keys(decryptor, passwords));
  stream::StandardHelper helper = helper_for(store, std::move(passwords), decryptor);
  const auto options = options_now();
  py::BytesOut out(bytes.size());
  PV_TRY_ASSIGN(auto d, stream::Decryptor::decrypt(stream::input_bytes(bytes), helper, options));
  PV_TRY(drain(*d, out));
  return Decrypted{std::move(out), valid_sigs_of(helper)};
}

Result<Decrypted> decrypt_file(py::Path input, py::Path output, std::optional<PyDecryptor> decryptor,
                               const std::optional<py::Callable>& store, std::vector<types::SecretBytes> passwords) {
  PV_TRY(check_decryption_keys(decryptor, passwords));
  stream::StandardHelper helper = helper_for(store, std::move(passwords), decryptor);
  const auto options = options_now();
  PV_TRY_ASSIGN(auto in, with_context(stream::input_file(input.value), "Failed to open input file"));
  // The plaintext goes to a temporary file that replaces `output` only once the message was
  // authenticated and its signatures accepted.
  PV_TRY_ASSIGN(stream::FileSink out,
                with_context(stream::FileSink::replacing(output.value), "Failed to create output file"));
  PV_TRY_ASSIGN(auto d, stream::Decryptor::decrypt(std::move(in), helper, options));
  PV_TRY(drain(*d, out));
  PV_TRY(out.commit());
  return Decrypted{std::nullopt, valid_sigs_of(helper)};
}

std::string valid_sig_certificate(const PyValidSig& v) { return v.certificate; }
std::string valid_sig_signing_key(const PyValidSig& v) { return v.signing_key; }
std::string valid_sig_repr(const PyValidSig& v) {
  return "<ValidSig certificate=" + v.certificate + " signing_key=" + v.signing_key + ">";
}

nb::object decrypted_content(const PyDecrypted& d) { return d.bytes; }
nb::list decrypted_valid_sigs(const PyDecrypted& d) {
  nb::list out;
  for (const auto& v : d.valid_sigs) {
    out.append(nb::cast(v));
  }
  return out;
}

}  // namespace

py::Table decrypt_table() {
  return {
      py::class_<PyDecrypted>(
          "Decrypted", "The content of a message and its good signatures.",
          {
              py::property("bytes", &decrypted_content,
                           "The content, or None when it went to a file (or was read from one to be verified)."),
              py::property("valid_sigs", &decrypted_valid_sigs,
                           "The good signatures (ValidSig), in the order they were checked."),
          }),
      py::class_<PyValidSig>(
          "ValidSig", "A good signature: the certificate and the key that made it.",
          {
              py::property("certificate", &valid_sig_certificate,
                           "The fingerprint of the signer's certificate (lowercase hexadecimal)."),
              py::property("signing_key", &valid_sig_signing_key,
                           "The fingerprint of the key that made the signature, the primary key or a subkey\n"
                           "(lowercase hexadecimal)."),
              py::method<&valid_sig_repr>("__repr__", {}, ""),
          }),
      py::function<&verify>("verify", {"bytes=None", "store=None", "file=None", "signature=None"},
                        "Verify a signed or cleartext-signed message (``bytes``, or the file ``file``), or with\n"
                        "``signature`` the detached signature over that data. ``store`` is called once, with the\n"
                        "interpreter lock, with the list of the key handles that issued signatures (lowercase hex key\n"
                        "IDs or fingerprints), and returns the certificates to check them with; what it raises comes\n"
                        "out unchanged. Raises BadSignatureError \"Signature verification failed: no valid\n"
                        "signatures found.\" unless a signature is good, MalformedError \"Unexpected message\n"
                        "structure\" for layers other than [encryption] [compression] signatures. Of a message\n"
                        "shorter than 25 MiB nothing is returned unless it verified. Runs without the interpreter\n"
                        "lock except while ``store`` runs.",
                            py::ReleaseGil),
      py::function<&decrypt>("decrypt", {"bytes", "decryptor=None", "store=None", "passwords=[]"},
                       "Decrypt a message with the ``passwords`` (tried first, on every SKESK) and the keys of\n"
                       "``decryptor`` (each PKESK with the key it names, an anonymous one with every key). Without\n"
                       "``store`` signatures are neither checked nor reported; with it at least one must be good, as\n"
                       "for ``verify``. Raises DecryptionError: \"No key to decrypt message\" when no session key\n"
                       "packet is one that ``decryptor`` or ``passwords`` could open, \"Missing session key: No\n"
                       "session key decrypted\" when none that could opens the message, or it was changed. Runs\n"
                       "without the interpreter lock except while ``store`` runs.",
                             py::ReleaseGil),
      py::function<&decrypt_file>(
          "decrypt_file", {"input", "output", "decryptor=None", "store=None", "passwords=[]"},
          "Decrypt the file ``input`` like ``decrypt`` and write the content to ``output``. The content\n"
          "goes to a temporary file next to ``output`` that replaces it only once the message was\n"
          "authenticated and accepted: ``output`` may be ``input``, and after a failure ``output`` is as\n"
          "it was. Returns Decrypted with ``bytes`` None.",
          py::ReleaseGil),
  };
}

}  // namespace pypelvane::bindings
