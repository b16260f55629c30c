// verify, decrypt and decrypt_file: messages read through the streaming decryptor, with the
// certificates of the signers supplied by a Python `store` callable. Everything runs without the
// interpreter lock except the calls to `store`.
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
#include "openpgp/keys/session.h"
#include "openpgp/packet/key.h"
#include "openpgp/parse/stream/decryptor.h"
#include "openpgp/policy/policy.h"
#include "openpgp/serialize/stream/file.h"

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

// The helper the message operations plug into the decryptor: certificates from `store`, the
// acceptance check, and session keys from the passwords and the decryptor's keys.
class Helper final : public stream::VerificationHelper {
 public:
  Helper(const std::optional<py::Callable>& store, const std::vector<SecretBytes>& passwords,
         const std::optional<PyDecryptor>& decryptor)
      : store_(store ? &store->fn : nullptr),
        passwords_(passwords),
        pairs_(decryptor ? decryptor->pairs : std::vector<std::shared_ptr<SharedKeyPair>>{}),
        recipient_(decryptor ? decryptor->cert_fingerprint : std::nullopt) {}

  std::vector<PyValidSig> take_valid_sigs() { return std::move(valid_sigs_); }

  // Called without the interpreter lock; takes it for `store`.
  Result<std::vector<stream::CertRef>> certificates(const std::vector<KeyHandle>& issuers) override {
    if (store_ == nullptr) {
      return std::vector<stream::CertRef>{};
    }
    py::Gil gil;
    try {
      py::Ref ids = py::Ref::steal(py::check(PyList_New(static_cast<Py_ssize_t>(issuers.size()))));
      for (std::size_t i = 0; i < issuers.size(); ++i) {
        const std::string hex =
            std::visit([](const auto& h) { return h.to_hex(fmt::Case::Lower); }, issuers[i]);
        PyList_SET_ITEM(ids.get(), static_cast<Py_ssize_t>(i),
                        py::check(PyUnicode_FromStringAndSize(hex.data(), static_cast<Py_ssize_t>(hex.size()))));
      }
      py::Ref got = py::Ref::steal(py::check(PyObject_CallOneArg(store_->ptr(), ids.get())));
      return certs_of(got.get());
    } catch (const py::PyErrorSet&) {
      return std::unexpected(py::fetch_python_error());
    }
  }

  // Without `store` every message is accepted and signatures are not reported. With it, the
  // layers must be: at most one encryption (outermost), at most one compression (next), then the
  // signature groups; and at least one signature must be good.
  Status check(const stream::MessageStructure& structure) override {
    if (store_ == nullptr) {
      return ok();
    }
    std::size_t i = 0;
    if (i < structure.size() && std::holds_alternative<stream::EncryptionLayer>(structure[i])) {
      ++i;
    }
    if (i < structure.size() && std::holds_alternative<stream::CompressionLayer>(structure[i])) {
      ++i;
    }
    for (; i < structure.size(); ++i) {
      const auto* layer = std::get_if<stream::SignatureLayer>(&structure[i]);
      if (layer == nullptr) {
        return std::unexpected(foreign("Unexpected message structure"));
      }
      for (const auto& r : layer->results) {
        if (r.verified()) {
          auto fp = key_fingerprint(*r.key());
          if (!fp) {
            continue;
          }
          valid_sigs_.push_back({r.cert->fingerprint().to_hex(fmt::Case::Lower), fp->to_hex(fmt::Case::Lower)});
        }
      }
    }
    if (valid_sigs_.empty()) {
      return std::unexpected(foreign("Signature verification failed: no valid signatures found."));
    }
    return ok();
  }

  // The passwords first, every SKESK with every password; then every PKESK with the keys of the
  // decryptor: the key it names, or every key for an anonymous recipient. Whether a packet gave a
  // session key is never told: one that does not offers a random key instead, which the encrypted
  // data refuses like a wrong one, and when nothing opens the message the decryptor reports its
  // one failure. "No key to decrypt message" says only what the packets say openly: none is for a
  // key of the decryptor, and there is no password to try.
  Result<std::optional<Fingerprint>> decrypt(const std::vector<PKESK>& pkesks, const std::vector<SKESK>& skesks,
                                             std::optional<SymmetricAlgorithm> container_algo,
                                             const stream::SessionKeyTrial& trial,
                                             keys::DecryptionBudget& budget) override {
    bool tried = false;
    auto stop = [&budget]() -> Status {
      if (budget.exhausted()) {
        return std::unexpected(*budget.exhausted());
      }
      return ok();
    };
    for (const SKESK& s : skesks) {
      for (const SecretBytes& password : passwords_) {
        PV_TRY(stop());
        tried = true;
        auto found = keys::decrypt_with_password(s, password.span(), budget);
        if (!found) {
          PV_TRY(stop());
          PV_TRY_ASSIGN(found, keys::decoy_session_key(container_algo));
        }
        if (trial(found->algo, found->key.span())) {
          return std::optional<Fingerprint>{};
        }
      }
    }
    for (const PKESK& p : pkesks) {
      for (const auto& pair : pairs_) {
        if (!names(p, pair->public_key()) || p.pk_algo != pair->public_key().pk_algo) {
          continue;
        }
        tried = true;
        PV_TRY(budget.charge_pkesk());
        auto found = keys::decrypt_session_key_or_random(p, *pair, container_algo);
        if (found && trial(found->algo, found->key.span())) {
          // Signatures that name their intended recipients must name the certificate whose key
          // decrypted the message: a message signed for someone else and passed on is not
          // the signer's word to us.
          return recipient_;
        }
      }
    }
    PV_TRY(stop());
    if (!tried) {
      return std::unexpected(foreign("No key to decrypt message"));
    }
    return std::optional<Fingerprint>{};
  }

 private:
  static bool names(const PKESK& p, const Key& key) {
    if (!p.recipient) {
      return true;
    }
    auto fp = key_fingerprint(key);
    if (!fp) {
      return false;
    }
    return std::visit(
        [&fp](const auto& h) {
          if constexpr (std::is_same_v<std::decay_t<decltype(h)>, Fingerprint>) {
            return h == *fp;
          } else {
            return h == KeyID::wildcard() || h == KeyID::from_fingerprint(*fp);
          }
        },
        *p.recipient);
  }

  // What `store` returned: a sequence of Cert (a str is not one).
  static Result<std::vector<stream::CertRef>> certs_of(PyObject* got) {
    if (PyUnicode_Check(got) || PyBytes_Check(got) || PySequence_Check(got) == 0) {
      py::throw_error(PyExc_TypeError, std::string("store must return a sequence of Cert, not ") + py::type_name(Py_TYPE(got)));
    }
    py::Ref seq = py::Ref::steal(py::check(PySequence_Fast(got, "store must return a sequence of Cert")));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    std::vector<stream::CertRef> out;
    out.reserve(static_cast<std::size_t>(n));
    nb::handle cert_type = nb::type<PyCert>();
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), i);
      if (Py_TYPE(item) != reinterpret_cast<PyTypeObject*>(cert_type.ptr()) || !nb::inst_ready(item)) {
        py::throw_error(PyExc_TypeError, "store must return a sequence of Cert, found " + py::type_name(Py_TYPE(item)));
      }
      out.push_back(nb::inst_ptr<PyCert>(item)->cert);
    }
    return out;
  }

  const nb::object* store_;
  const std::vector<SecretBytes>& passwords_;
  std::vector<std::shared_ptr<SharedKeyPair>> pairs_;
  std::optional<Fingerprint> recipient_;
  std::vector<PyValidSig> valid_sigs_;
};

// The standard policy now. Nothing these operations read reaches Python (or the output file's
// name) before the whole message was authenticated and accepted, so the decryptor needs to hold
// back only little: a buffer that stays in the processor's caches.
constexpr std::size_t kHeldBack = std::size_t{1} << 18;

stream::DecryptorOptions options_now(const policy::StandardPolicy& p) {
  stream::DecryptorOptions o;
  o.policy = &p;
  o.buffer_size = kHeldBack;
  return o;
}

// Reads all of a decryptor's output into `sink`.
Status drain(stream::Decryptor& d, Sink& sink) {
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
      return drain(d, static_cast<Sink&>(out));
    }
    PV_TRY_ASSIGN(const std::size_t n, d.read(room.first(std::min(room.size(), kReadStep))));
    if (n == 0) {
      return ok();
    }
    out.advance(n);
  }
}

// Counts what it is given and forgets it.
class NullSink final : public Sink {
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
  const std::vector<SecretBytes> no_passwords;
  Helper helper(store, no_passwords, std::nullopt);
  const policy::StandardPolicy policy;
  const auto options = options_now(policy);
  Decrypted result;
  if (signature) {
    std::vector<Signature> sigs{std::move(signature->sig)};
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
  result.valid_sigs = helper.take_valid_sigs();
  return result;
}

// That there is something to decrypt with.
Status check_decryption_keys(const std::optional<PyDecryptor>& decryptor, const std::vector<SecretBytes>& passwords) {
  if (!decryptor && passwords.empty()) {
    return std::unexpected(foreign("Either `decryptor` or `passwords` parameter should be given and non-empty."));
  }
  return ok();
}

Result<Decrypted> decrypt(std::span<const std::uint8_t> bytes, std::optional<PyDecryptor> decryptor,
                          const std::optional<py::Callable>& store, std::vector<SecretBytes> passwords) {
  PV_TRY(check_decryption_keys(decryptor, passwords));
  Helper helper(store, passwords, decryptor);
  const policy::StandardPolicy policy;
  const auto options = options_now(policy);
  py::BytesOut out(bytes.size());
  PV_TRY_ASSIGN(auto d, stream::Decryptor::decrypt(stream::input_bytes(bytes), helper, options));
  PV_TRY(drain(*d, out));
  return Decrypted{std::move(out), helper.take_valid_sigs()};
}

Result<Decrypted> decrypt_file(py::Path input, py::Path output, std::optional<PyDecryptor> decryptor,
                               const std::optional<py::Callable>& store, std::vector<SecretBytes> passwords) {
  PV_TRY(check_decryption_keys(decryptor, passwords));
  Helper helper(store, passwords, decryptor);
  const policy::StandardPolicy policy;
  const auto options = options_now(policy);
  PV_TRY_ASSIGN(auto in, with_context(stream::input_file(input.value), "Failed to open input file"));
  // The plaintext goes to a temporary file that replaces `output` only once the message was
  // authenticated and its signatures accepted.
  PV_TRY_ASSIGN(stream::FileSink out,
                with_context(stream::FileSink::replacing(output.value), "Failed to create output file"));
  PV_TRY_ASSIGN(auto d, stream::Decryptor::decrypt(std::move(in), helper, options));
  PV_TRY(drain(*d, out));
  PV_TRY(out.commit());
  return Decrypted{std::nullopt, helper.take_valid_sigs()};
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
                        "out unchanged. Raises RuntimeError \"Signature verification failed: no valid signatures\n"
                        "found.\" unless a signature is good, \"Unexpected message structure\" for layers other than\n"
                        "[encryption] [compression] signatures. Of a message shorter than 25 MiB nothing is returned\n"
                        "unless it verified. Runs without the interpreter lock except while ``store`` runs.",
                            py::ReleaseGil),
      py::function<&decrypt>("decrypt", {"bytes", "decryptor=None", "store=None", "passwords=[]"},
                       "Decrypt a message with the ``passwords`` (tried first, on every SKESK) and the keys of\n"
                       "``decryptor`` (each PKESK with the key it names, an anonymous one with every key). Without\n"
                       "``store`` signatures are neither checked nor reported; with it at least one must be good, as\n"
                       "for ``verify``. Raises RuntimeError \"No key to decrypt message\" when nothing opens it. Runs\n"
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
