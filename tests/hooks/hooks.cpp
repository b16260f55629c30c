// A private extension module for the Python tests: it reaches the parts of the call frame that no
// public function exercises yet (conversion rules, the error chain and classes, callbacks,
// releasing the interpreter lock, panics, deprecation warnings). It is built only with
// PYPELVANE_TEST_HOOKS and never installed.
#include "bindings/frame/bind.h"
#include "bindings/keys.h"
#include "openpgp/cert/builder.h"
#include "openpgp/packet/key.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/types/openpgp_error.h"

namespace py = pypelvane::py;
namespace nb = nanobind;
using pypelvane::Error;
using pypelvane::Status;

namespace {

std::uint64_t u64(std::uint64_t value) { return value; }

// datetime in, the same instant back as an OpenPGP timestamp (whole seconds).
pypelvane::Result<pypelvane::types::Timestamp> timestamp(pypelvane::SystemTime value) {
  return pypelvane::types::Timestamp::from_system_time(value);
}

pypelvane::Result<pypelvane::types::Duration> timedelta(std::uint64_t value) {
  return pypelvane::types::Duration::from_std(std::chrono::seconds(static_cast<std::int64_t>(value)));
}

std::string path(py::Path value) { return value.value; }
bool flag(bool value) { return value; }
std::size_t data(std::span<const std::uint8_t> value) { return value.size(); }
std::vector<std::string> strings(std::vector<std::string> values) { return values; }

// Fails with an engine error whose root is `root` (MalformedMessage) with `contexts` added from
// the innermost outwards.
Status fail(std::string root, std::optional<std::vector<std::string>> contexts) {
  Error e = Error::malformed_message(std::move(root));
  for (auto& c : contexts.value_or(std::vector<std::string>{})) {
    e.context(std::move(c));
  }
  return std::unexpected(std::move(e));
}

// Fails with an error of the engine kind named `kind` ("MalformedPacket"), or of the I/O kind
// given by an operating system error number when `kind` is "io".
Status fail_with_kind(std::string kind, std::optional<std::uint64_t> os_error) {
  if (kind == "io") {
    return std::unexpected(Error(pypelvane::IoError::from_errno(static_cast<int>(os_error.value_or(0)))));
  }
  for (int k = 0; k <= static_cast<int>(pypelvane::ErrorKind::ShortKeyID); ++k) {
    const auto candidate = static_cast<pypelvane::ErrorKind>(k);
    if (pypelvane::error_kind_name(candidate) == kind) {
      return std::unexpected(Error(pypelvane::types::OpenPgpError(candidate, "detail")));
    }
  }
  return std::unexpected(Error(pypelvane::ForeignError{"another component failed: " + kind, nullptr, nullptr}));
}

// Fails with the error of a failed open(2), in the form a file-reading function reports it.
Status open_error(std::uint64_t value) {
  return std::unexpected(Error(pypelvane::IoError::from_errno(static_cast<int>(value))).context("Failed to open input file"));
}

// Calls `value()`; an exception it raises travels through the engine's error type and back.
pypelvane::Result<py::Object> callback(const py::Callable& value, std::optional<std::string> context) {
  PyObject* r = PyObject_CallNoArgs(value.fn.ptr());
  if (r != nullptr) {
    return nb::steal(r);
  }
  Error e = py::fetch_python_error();
  if (context) {
    e.context(*context);
  }
  return std::unexpected(std::move(e));
}

// Runs without the interpreter lock: reports whether it held the lock, and calls `value` after
// taking the lock back.
bool without_gil(const py::Object& value) {
  const bool held = PyGILState_Check() != 0;
  py::Gil gil;
  nb::object r = value();
  return held;
}

void panic() { pypelvane::invariant_failed("deliberate invariant failure"); }

bool deprecated(std::string value) {
  py::warn_deprecated(value.c_str());
  return true;
}

// A certificate made as Tsk.generate() makes one (certification-only primary key, a signing and
// a transport+storage encryption subkey), for the interoperability tests until that is bound:
// `profile` and `cipher_suite` by their Python names; returns the transferable secret key and the
// revocation certificate, each serialized. `features`: the features octet its self-signatures
// announce instead of the default.
pypelvane::Result<std::vector<std::vector<std::uint8_t>>> generate_cert(std::string profile, std::string cipher_suite,
                                                                        std::vector<std::string> user_ids,
                                                                        std::optional<std::uint64_t> validity,
                                                                        std::optional<std::uint64_t> features) {
  using pypelvane::cert::CipherSuite;
  static constexpr std::pair<std::string_view, CipherSuite> kSuites[] = {
      {"Cv25519", CipherSuite::Cv25519}, {"Cv448", CipherSuite::Cv448}, {"RSA2k", CipherSuite::RSA2k},
      {"RSA3k", CipherSuite::RSA3k},     {"RSA4k", CipherSuite::RSA4k}, {"P256", CipherSuite::P256},
      {"P384", CipherSuite::P384},       {"P521", CipherSuite::P521},
      {"MLDSA65_Ed25519", CipherSuite::MLDSA65_Ed25519}, {"MLDSA87_Ed448", CipherSuite::MLDSA87_Ed448}};
  pypelvane::cert::CertBuilder b;
  b.set_profile(profile == "RFC9580" ? pypelvane::types::Profile::RFC9580 : pypelvane::types::Profile::RFC4880);
  for (const auto& [name, suite] : kSuites) {
    if (name == cipher_suite) {
      b.set_cipher_suite(suite);
    }
  }
  if (features) {
    const auto octet = static_cast<std::uint8_t>(*features);
    b.set_features(pypelvane::types::Features(std::span<const std::uint8_t>(&octet, 1)));
  }
  if (validity) {
    b.set_validity_period(pypelvane::types::Duration(static_cast<std::uint32_t>(*validity)));
  }
  for (const std::string& u : user_ids) {
    b.add_userid(pypelvane::packet::UserID{pypelvane::packet::Bytes(u.begin(), u.end())});
  }
  b.add_signing_subkey().add_encryption_subkey();
  PV_TRY_ASSIGN(auto g, std::move(b).generate());
  PV_TRY_ASSIGN(auto tsk, g.cert.to_bytes(pypelvane::cert::Cert::Form::Tsk));
  std::vector<std::uint8_t> rev;
  PV_TRY(pypelvane::serialize::serialize(pypelvane::packet::Packet(pypelvane::types::Tag::Signature, std::move(g.revocation)), rev));
  return std::vector<std::vector<std::uint8_t>>{std::move(tsk), std::move(rev)};
}

// The fingerprints (lowercase hex) of the keys a PySigner or PyDecryptor holds, which Python
// cannot see.
pypelvane::Result<std::string> key_hex(const pypelvane::packet::Key& k) {
  PV_TRY_ASSIGN(auto fp, pypelvane::packet::key_fingerprint(k));
  return fp.to_hex(pypelvane::fmt::Case::Lower);
}

pypelvane::Result<std::string> signer_key(const pypelvane::bindings::PySigner& s) {
  return key_hex(s.pair->public_key());
}

pypelvane::Result<std::vector<std::string>> decryptor_keys(const pypelvane::bindings::PyDecryptor& d) {
  std::vector<std::string> out;
  for (const auto& pair : d.pairs) {
    PV_TRY_ASSIGN(auto hex, key_hex(pair->public_key()));
    out.push_back(std::move(hex));
  }
  return out;
}

}  // namespace

NB_MODULE(pypelvane_hooks, m) {
  py::adopt_exception_types(nb::module_::import_("pypelvane").ptr());
  py::def<&u64>(m, "u64", {"value"}, "");
  py::def<&timestamp>(m, "timestamp", {"value"}, "");
  py::def<&timedelta>(m, "timedelta", {"value"}, "");
  py::def<&path>(m, "path", {"value"}, "");
  py::def<&flag>(m, "flag", {"value"}, "");
  py::def<&data>(m, "data", {"value"}, "");
  py::def<&strings>(m, "strings", {"values"}, "");
  py::def<&fail>(m, "fail", {"root", "contexts=None"}, "");
  py::def<&fail_with_kind>(m, "fail_with_kind", {"kind", "os_error=0"}, "");
  py::def<&open_error>(m, "open_error", {"value"}, "");
  py::def<&callback>(m, "callback", {"value", "context=None"}, "");
  py::def<&without_gil>(m, "without_gil", {"value"}, "", py::ReleaseGil);
  py::def<&panic>(m, "panic", {}, "");
  py::def<&deprecated>(m, "deprecated", {"value"}, "");
  py::def<&signer_key>(m, "signer_key", {"signer"}, "");
  py::def<&decryptor_keys>(m, "decryptor_keys", {"decryptor"}, "");
  py::def<&generate_cert>(m, "generate_cert", {"profile", "cipher_suite", "user_ids", "validity=None", "features=None"}, "");
}
