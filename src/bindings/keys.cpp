// Generating certificates, handing out unlocked the keys the engine selects to sign, certify and
// decrypt (openpgp/cert/key_selection.h), and changing certificates with new self-signatures.
// Every choice is made under the shared policy at the current time.
#include "bindings/keys.h"

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/cert.h"
#include "bindings/enums.h"
#include "bindings/frame/bind.h"
#include "bindings/tables.h"
#include "bindings/packet.h"
#include "openpgp/cert/builder.h"
#include "openpgp/cert/key_selection.h"
#include "openpgp/cert/update.h"
#include "openpgp/cert/valid.h"
#include "openpgp/keys/generate.h"

namespace pypelvane::bindings {

namespace {

using cert::Cert;

// ---- generation ----------------------------------------------------------------------------------

struct GenerateOptions {
  // May be given together with user_ids; generate adds this one first.
  std::optional<std::string> user_id;
  std::optional<std::vector<std::string>> user_ids;
  std::optional<PyProfile> profile;
  std::optional<PyCipherSuite> cipher_suite;
  // Empty means that no validity period is set; a value must fit in 32 bits, which generate
  // checks.
  std::optional<std::uint64_t> validity_seconds;
  // Covers both the primary key and the signing subkey.
  std::optional<PySigningAlgorithm> signing_algorithm;
  std::optional<PyEncryptionAlgorithm> encryption_algorithm;
};

// A certification-only primary key, a signing subkey and a transport-and-storage encryption
// subkey, with the given user IDs, unprotected.
Result<Cert> generate(const GenerateOptions& o) {
  // Collects all choices in a builder and generates once at the end. The two subkeys are always
  // added, whatever the options, in the order signing, then encryption. It touches no Python
  // objects, so its callers may run it without the interpreter lock.
  cert::CertBuilder b;
  // The profile and the cipher suite always get a value here, so these defaults apply to both the
  // current and the deprecated entry point.
  b.set_profile(o.profile ? engine_value(*o.profile) : types::Profile::RFC4880);
  b.set_cipher_suite(o.cipher_suite ? engine_value(*o.cipher_suite) : cert::CipherSuite::Cv25519);
  types::KeyFlags signing;
  signing.set(types::KeyFlags::kSign);
  types::KeyFlags encryption;
  // Both encryption flags go on one subkey, which therefore serves messages in transit as well as
  // stored data.
  encryption.set(types::KeyFlags::kEncryptTransport).set(types::KeyFlags::kEncryptStorage);
  std::optional<keys::KeyParams> signing_params;
  std::optional<keys::KeyParams> encryption_params;
  // One option sets two keys: the primary through the builder, and the signing subkey through the
  // blueprint below. When it is absent, the blueprint gets an empty value and no primary algorithm
  // is set.
  if (o.signing_algorithm) {
    signing_params = keys::KeyParams::of(engine_value(*o.signing_algorithm));
    b.set_primary_algorithm(*signing_params);
  }
  if (o.encryption_algorithm) {
    encryption_params = keys::KeyParams::of(engine_value(*o.encryption_algorithm));
  }
  b.add_subkey(cert::KeyBlueprint{signing, std::nullopt, std::nullopt, signing_params});
  b.add_subkey(cert::KeyBlueprint{encryption, std::nullopt, std::nullopt, encryption_params});
  if (o.validity_seconds) {
    // A key expiration time is a 32-bit number of seconds (RFC 9580 §5.2.3.13).
    if (*o.validity_seconds > std::numeric_limits<std::uint32_t>::max()) {
      // Without this check the cast below would wrap around: 4294967296 would silently become a
      // period of 0 seconds.
      return std::unexpected(
          Error::invalid_argument("validity period of " + std::to_string(*o.validity_seconds) +
                                  " seconds does not fit a key expiration time (at most 4294967295)"));
    }
    b.set_validity_period(types::Duration(static_cast<std::uint32_t>(*o.validity_seconds)));
  }
  // The order fixes which user ID comes first: user_id "a" with user_ids "b" and "c" is added as
  // a, b, c. Duplicates are not filtered out, so the same text in both options is added twice.
  if (o.user_id) {
    b.add_userid(packet::UserID{packet::Bytes(o.user_id->begin(), o.user_id->end())});
  }
  // value_or returns a copy by value, and the range-for keeps that temporary alive for the whole
  // loop.
  for (const std::string& u : o.user_ids.value_or(std::vector<std::string>{})) {
    b.add_userid(packet::UserID{packet::Bytes(u.begin(), u.end())});
  }
  // Generation consumes the builder, hence the move; `b` must not be used after this.
  PV_TRY_ASSIGN(cert::GeneratedCert g, std::move(b).generate());
  // A member of a local is not moved implicitly on return, so without std::move the certificate
  // would be copied.
  return std::move(g.cert);
}

// Builds either Python-facing type, PyTsk or PyCert, from a new certificate. The certificate is
// held as shared const, so later updates produce a new one instead of changing it, and the object
// is tied to the process's shared policy.
template <class T>
T wrap_generated(Cert c) {
  return T{std::make_shared<const Cert>(std::move(c)), shared_policy()};
}

// Passes its arguments on unchanged; an absent validity_seconds therefore means a key that does
// not expire, unlike in cert_generate. It is registered with ReleaseGil, so its body must stay
// free of Python calls.
Result<PyTsk> tsk_generate(std::optional<std::string> user_id, std::optional<std::vector<std::string>> user_ids,
                           std::optional<PyProfile> profile, std::optional<PyCipherSuite> cipher_suite,
                           std::optional<std::uint64_t> validity_seconds,
                           std::optional<PySigningAlgorithm> signing_algorithm,
                           std::optional<PyEncryptionAlgorithm> encryption_algorithm) {
  PV_TRY_ASSIGN(Cert c, generate({std::move(user_id), std::move(user_ids), profile, cipher_suite, validity_seconds,
                                  signing_algorithm, encryption_algorithm}));
  return wrap_generated<PyTsk>(std::move(c));
}

// 156 weeks.
constexpr std::uint64_t kDeprecatedDefaultValidity = 94'348'800;

// Warns first (a warning filter may turn the warning into an exception, and then nothing is
// generated), then generates without the interpreter lock.
Result<PyCert> cert_generate(std::optional<std::string> user_id, std::optional<std::vector<std::string>> user_ids,
                             std::optional<PyProfile> profile, py::Explicit<std::uint64_t> validity_seconds) {
  // Needs the interpreter lock, which is why this function is registered without ReleaseGil and
  // lets go of the lock itself further down.
  py::warn_deprecated("Use Tsk::generate");
  // Tells an omitted argument from an explicit None. Omitted gives 94348800 seconds (156 × 7 ×
  // 86400); None is passed on as an empty optional, so the certificate does not expire.
  const std::optional<std::uint64_t> validity =
      validity_seconds.given ? validity_seconds.value : std::optional(kDeprecatedDefaultValidity);
  // From here on only C++ values are used. The lock is taken again when `unlocked` goes out of
  // scope, on error returns as well, before the result reaches Python.
  nb::gil_scoped_release unlocked;
  PV_TRY_ASSIGN(Cert c,
                generate({std::move(user_id), std::move(user_ids), profile, std::nullopt, validity, std::nullopt,
                          std::nullopt}));
  return wrap_generated<PyCert>(std::move(c));
}

// ---- key selection -------------------------------------------------------------------------------

// The keys of `c` for `use` under the shared policy now. A certificate without a valid view fails
// as the view does.
Result<std::vector<cert::KeyAmalgamation>> select_keys(const Cert& c, const SharedPolicy& p, cert::KeyUse use) {
  // Held until the selection is finished, because the view is built on the policy that p.get()
  // hands out.
  auto lock = p.read();
  // The time is read once, so the certificate's validity and the choice of keys are judged at the
  // same instant.
  PV_TRY_ASSIGN(auto vc, cert::ValidCertView::make(c, p.get(), types::Timestamp::now()));
  return cert::select_keys(vc, use);
}

// Returns a view, not a copy, so no second copy of the secret is made. The caller's SecretBytes
// must outlive its use; the callers here hold it as a by-value parameter for the whole call.
std::optional<std::span<const std::uint8_t>> password_of(const std::optional<types::SecretBytes>& password) {
  return password ? std::optional(password->span()) : std::nullopt;
}

// Shared by tsk_signer and tsk_certifier, which differ only in the use they ask for. The policy
// lock is already released when the key is unlocked, because select_keys holds it only for its own
// duration.
Result<PySigner> signer_for(const PyTsk& t, cert::KeyUse use, std::optional<types::SecretBytes> password) {
  PV_TRY_ASSIGN(auto selected, select_keys(*t.cert, *t.policy, use));
  // Only the first selected key is tried: if it does not unlock, the call fails and later
  // candidates are not considered. front() needs a non-empty list, so this relies on the selection
  // reporting "no key" as an error.
  PV_TRY_ASSIGN(keys::UnlockedKey pair, cert::unlock(selected.front(), password_of(password)));
  // The unlocked key is moved into shared ownership, so copies of a PySigner refer to the same key
  // pair.
  return PySigner{std::make_shared<SharedKeyPair>(std::move(pair))};
}

// A password is optional; without one the key is unlocked with no password at all, which suits
// keys made by generate, since those are unprotected.
Result<PySigner> tsk_signer(const PyTsk& t, std::optional<types::SecretBytes> password) {
  return signer_for(t, cert::KeyUse::Signing, std::move(password));
}

// On a certificate made by generate this selects the primary key, as neither subkey carries the
// certification flag.
Result<PySigner> tsk_certifier(const PyTsk& t, std::optional<types::SecretBytes> password) {
  return signer_for(t, cert::KeyUse::Certification, std::move(password));
}

// Every selected key that unlocks (see cert::unlock_all).
Result<PyDecryptor> tsk_decryptor(const PyTsk& t, std::optional<types::SecretBytes> password) {
  // Unlike signer_for, this keeps the whole selection, since a message may be encrypted to any one
  // of several keys.
  PV_TRY_ASSIGN(auto selected, select_keys(*t.cert, *t.policy, cert::KeyUse::Decryption));
  PV_TRY_ASSIGN(auto pairs, cert::unlock_all(selected, password_of(password)));
  PyDecryptor out;
  // Stored next to the keys, so the decryptor can name its certificate without holding on to it.
  out.cert_fingerprint = t.cert->fingerprint();
  for (keys::UnlockedKey& pair : pairs) {
    // Pushed in the order unlock_all returned them, so the order of selection is kept.
    out.pairs.push_back(std::make_shared<SharedKeyPair>(std::move(pair)));
  }
  return out;
}

// ---- updates ---------------------------------------------------------------------------------------

PyCert updated(const PyCert& self, Cert c) { return PyCert{std::make_shared<const Cert>(std::move(c)), self.policy}; }

// Shows the pattern of the updates: read the time, lock the policy for reading, let the engine
// build a changed certificate, and wrap it with the same policy. `self` is not modified, so Python
// code holding it sees no change and must use the returned object.
Result<PyCert> add_user_id(const PyCert& self, std::string value, const PySigner& certifier) {
  const types::Timestamp now = types::Timestamp::now();
  // Stays locked until the new certificate is wrapped, because the engine call uses the policy
  // obtained from get().
  auto lock = self.policy->read();
  PV_TRY_ASSIGN(Cert c, cert::add_user_id(*self.cert, value, *certifier.pair, self.policy->get(), now));
  return updated(self, std::move(c));
}

// Takes an absolute point in time, whereas generate takes a number of seconds. `now` is passed
// separately, as the time at which the update is made.
Result<PyCert> set_expiration(const PyCert& self, SystemTime expiration, const PySigner& certifier) {
  const types::Timestamp now = types::Timestamp::now();
  auto lock = self.policy->read();
  PV_TRY_ASSIGN(Cert c, cert::set_expiration(*self.cert, expiration, *certifier.pair, self.policy->get(), now));
  return updated(self, std::move(c));
}

// Converts the notations into name and value pairs before the policy lock is taken, which keeps
// the locked section short. Their order is kept and duplicates are passed on as they are.
Result<PyCert> set_notations(const PyCert& self, const PySigner& certifier, std::vector<PyNotation> notations) {
  std::vector<std::pair<std::string, packet::Bytes>> pairs;
  pairs.reserve(notations.size());
  for (PyNotation& n : notations) {
    // The vector is this function's own, so the key can be moved out of it; the value is copied
    // because it becomes a packet::Bytes.
    pairs.emplace_back(std::move(n.key), packet::Bytes(n.value.begin(), n.value.end()));
  }
  const types::Timestamp now = types::Timestamp::now();
  auto lock = self.policy->read();
  PV_TRY_ASSIGN(Cert c, cert::set_notations(*self.cert, pairs, *certifier.pair, self.policy->get(), now));
  return updated(self, std::move(c));
}

// Hands back only the signature; it takes effect once it is merged into the certificate. No policy
// lock is taken, as the engine call does not use the policy.
Result<PySig> revoke(const PyCert& self, const PySigner& certifier) {
  PV_TRY_ASSIGN(packet::Signature s, cert::revoke_certificate(*self.cert, *certifier.pair, types::Timestamp::now()));
  return PySig{std::move(s)};
}

// Works like revoke, but the signature covers the user ID component taken from the given object's
// bundle. The certificate is passed along as well, since a user ID is revoked as part of one
// certificate.
Result<PySig> revoke_user_id(const PyCert& self, const PyUserId& user_id, const PySigner& certifier) {
  PV_TRY_ASSIGN(packet::Signature s, cert::revoke_user_id(*self.cert, user_id.bundle().component, *certifier.pair,
                                                   types::Timestamp::now()));
  return PySig{std::move(s)};
}

}  // namespace

// Gives the keys a message to this certificate is encrypted to, each with its features, under the
// same policy and time rules as select_keys. Any failing step returns its error, so the caller
// never gets a partial list.
Result<std::vector<stream::MessageRecipient>> encryption_recipients(const Cert& c, const SharedPolicy& p) {
  auto lock = p.read();
  PV_TRY_ASSIGN(auto vc, cert::ValidCertView::make(c, p.get(), types::Timestamp::now()));
  PV_TRY_ASSIGN(auto keys, cert::encryption_keys(vc));
  std::vector<stream::MessageRecipient> out;
  out.reserve(keys.size());
  for (cert::EncryptionKey& k : keys) {
    // The key is moved out of the local list, while its features are passed alongside so that they
    // stay paired with the right key.
    out.emplace_back(std::move(k.key), k.features);
  }
  return out;
}

// Both classes are registered with an empty member table: Python code gets the objects from
// signer(), certifier() and decryptor() and can only pass them on, so the unlocked keys are not
// exposed as attributes here.
py::Table key_pair_classes() {
  return {
      py::class_<PySigner>("PySigner",
                           "An unlocked key that signs or certifies: pass it to sign() or to the certificate updates.",
                           {}),
      py::class_<PyDecryptor>("PyDecryptor",
                              "The unlocked keys of a certificate that decrypt messages: pass it to decrypt().", {}),
  };
}

// Parameter names are matched to the C++ parameters by position, after `self` for methods, so the
// two orders must change together; set_notations takes the certifier first, unlike its neighbours.
// The default shown for validity_seconds repeats kDeprecatedDefaultValidity and must be kept equal
// to it. generate has no ReleaseGil because it issues a warning first; the others make no Python
// calls in their bodies and can run unlocked.
py::Table cert_key_members() {
  return {
      py::static_method<&cert_generate>(
          "generate", {"user_id=None", "user_ids=None", "profile=None", "validity_seconds=94348800"},
          "Deprecated: use ``Tsk.generate``. A new certificate carrying its secret keys (see\n"
          "``secrets``), expiring after ``validity_seconds`` (156 weeks unless given; None: never)."),
      py::method<&add_user_id>("add_user_id", {"value", "certifier"},
                             "A new certificate with the user ID ``value`` bound by ``certifier`` (a key of this\n"
                             "certificate). The binding carries what the primary user ID's binding says about the key\n"
                             "(flags, expiration, preferences). Runs without the interpreter lock.",
                               py::ReleaseGil),
      py::method<&set_expiration>("set_expiration", {"expiration", "certifier"},
                           "A new certificate that expires at ``expiration`` (aware UTC), its self-signatures renewed\n"
                           "by ``certifier``; revoked user IDs stay revoked. Runs without the interpreter lock.",
                                  py::ReleaseGil),
      py::method<&set_notations>("set_notations", {"certifier", "notations"},
                                "A new certificate whose first valid user ID is bound anew by ``certifier``, carrying\n"
                                "``notations`` as human-readable notations. Runs without the interpreter lock.",
                                 py::ReleaseGil),
      py::method<&revoke>("revoke", {"certifier"},
                          "A key revocation signature (reason unspecified) made by ``certifier``; the certificate\n"
                          "is not changed.",
                          py::ReleaseGil),
      py::method<&revoke_user_id>("revoke_user_id", {"user_id", "certifier"},
                                  "A revocation signature for ``user_id`` (a UserId) made by ``certifier`` (the\n"
                                  "certificate is not changed).",
                                  py::ReleaseGil),
  };
}

// The "*" makes the two algorithm options keyword-only, so further options can be added after it
// without disturbing positional callers. Each entry carries ReleaseGil, because key generation and
// unlocking can be slow; the functions behind them work on C++ values alone, and any change that
// calls the Python API there must take the lock first.
py::Table tsk_key_members() {
  return {
      py::static_method<&tsk_generate>("generate",
          {"user_id=None", "user_ids=None", "profile=None", "cipher_suite=None", "validity_seconds=None", "*",
           "signing_algorithm=None", "encryption_algorithm=None"},
          "A new key: a certification-only primary key, a signing subkey and an encryption subkey,\n"
          "with the given user IDs (the first one primary), not password-protected. Defaults: RFC 4880\n"
          "(version 4 keys), Cv25519, no expiration. ``signing_algorithm`` replaces the algorithm of\n"
          "the primary key and the signing subkey, ``encryption_algorithm`` that of the encryption\n"
          "subkey. Runs without the interpreter lock.",
          py::ReleaseGil),
      py::method<&tsk_signer>("signer", {"password=None"},
                              "The first live, unrevoked signing key whose secret is here, unlocked with ``password``\n"
                              "when given. Raises KeyValidityError \"No suitable signing subkey for {FINGERPRINT}\" when\n"
                              "there is none, DecryptionError \"Authentication failed\" (kind InvalidPassword) when\n"
                              "``password`` does not open an AEAD-protected key. Runs without the interpreter lock.",
                              py::ReleaseGil),
      py::method<&tsk_certifier>("certifier", {"password=None"},
                                 "The first live, unrevoked certification key whose secret is here, unlocked with\n"
                                 "``password`` when given. Runs without the interpreter lock.",
                                 py::ReleaseGil),
      py::method<&tsk_decryptor>("decryptor", {"password=None"},
                             "Every live, unrevoked encryption key whose secret is here and unlocks with ``password``\n"
                             "(or without one), in key order. Runs without the interpreter lock.",
                                 py::ReleaseGil),
  };
}

}  // namespace pypelvane::bindings
