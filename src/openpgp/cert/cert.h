// Certificates: a primary key with its user IDs, user attributes, subkeys and signatures
// (RFC 9580 §10.1), or a transferable secret key (§10.2) when keys carry secret material.
//
//   PV_TRY_ASSIGN(Cert cert, Cert::from_bytes(data));       // binary or armored, one certificate
//   for (const auto& uid : cert.user_ids()) {
//     for (const Signature* s : uid.good_self_sigs(cert.primary_key())) { ... }
//   }
//   PV_TRY(cert.merge_public_parts(std::move(update)));
//   PV_TRY_ASSIGN(auto octets, cert.to_bytes(Cert::Form::Public, /*export_only=*/true));
//
//   auto split = CertSplitter::from_file(path);            // a keyring, one certificate at a time
//   while (auto next = split->next()) { Result<Cert>& c = *next; ... }
//
// A Cert is always canonical: components sorted and deduplicated, every signature sorted into the
// list of the component it belongs to (self-signatures, third-party certifications, approvals,
// self-revocations, third-party revocations), duplicates merged, and every self-signature
// pre-screened by its digest prefix. Signatures that fit nowhere are kept in `bad_signatures()`
// and written out after every component. Self-signatures are verified lazily (LazySignatures).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/cert/lazy_signatures.h"
#include "openpgp/packet/packet.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/hash_resistance.h"
#include "openpgp/types/sink.h"

namespace pypelvane::cert {

enum class ComponentKind : std::uint8_t { Primary, UserID, UserAttribute, Subkey, Unknown };

// User IDs an attacker could shape freely need collision resistance: longer than 96 octets, not
// UTF-8, or containing a control character (below U+0020, or U+007F to U+009F).
types::HashResistance user_id_hash_resistance(std::span<const std::uint8_t> value);

// A component and its signatures. C is Key (primary, subkeys), UserID, UserAttribute or
// UnknownPacket (components of unknown or private tags, and component packets that did not parse).
template <class C, ComponentKind K>
class ComponentBundle {
 public:
  static constexpr ComponentKind kKind = K;

  explicit ComponentBundle(C c) : component(std::move(c)) {}

  C component;
  LazySignatures self_sigs;             // bindings by the primary key
  std::vector<packet::Signature> other_certs;   // certifications by other keys
  LazySignatures approvals;             // CertificationApproval signatures
  LazySignatures self_revs;             // revocations by the primary key
  std::vector<packet::Signature> other_revs;    // revocations by other keys

  // The lazy entries that verify against `primary` (the certificate's primary key), in list
  // order. Subkey bindings of signing-capable subkeys must carry a valid back signature.
  std::vector<const packet::Signature*> good_self_sigs(const packet::Key& primary) const;
  std::vector<const packet::Signature*> good_approvals(const packet::Key& primary) const;
  std::vector<const packet::Signature*> good_self_revs(const packet::Key& primary) const;
  // The lazy entries that do not verify: self-revocations, self-signatures, approvals.
  std::vector<const packet::Signature*> bad_lazy_sigs(const packet::Key& primary) const;
  // Verifies every lazy entry.
  void verify_all(const packet::Key& primary) const;

  // User IDs only: the hash resistance their self-signatures need, computed on first request.
  types::HashResistance hash_resistance() const
    requires(K == ComponentKind::UserID);

  // The checker of a lazy entry of this bundle (for tests and the validity view).
  LazySignatures::Verifier verifier(const packet::Key& primary) const;

 private:
  // 0: not computed yet; else HashResistance + 1.
  struct Cached {
    std::atomic<std::uint8_t> v{0};
    Cached() = default;
    Cached(const Cached& o) : v(o.v.load(std::memory_order_relaxed)) {}
    Cached& operator=(const Cached& o) {
      v.store(o.v.load(std::memory_order_relaxed), std::memory_order_relaxed);
      return *this;
    }
  };
  mutable Cached hash_resistance_;
};

using PrimaryKeyBundle = ComponentBundle<packet::Key, ComponentKind::Primary>;
using UserIDBundle = ComponentBundle<packet::UserID, ComponentKind::UserID>;
using UserAttributeBundle = ComponentBundle<packet::UserAttribute, ComponentKind::UserAttribute>;
using SubkeyBundle = ComponentBundle<packet::Key, ComponentKind::Subkey>;
using UnknownBundle = ComponentBundle<packet::UnknownPacket, ComponentKind::Unknown>;

class Cert {
 public:
  // One certificate from packets, octets (binary or armored) or a file. MalformedCert "No data"
  // for empty input, "Additional packets found, is this a keyring?" when a second certificate
  // (or a second error) follows; the errors of CertSplitter otherwise.
  static Result<Cert> from_packets(std::vector<packet::Packet> packets);
  static Result<Cert> from_bytes(std::span<const std::uint8_t> data);
  static Result<Cert> from_file(const std::string& path);

  const packet::Key& primary_key() const { return primary_.component; }
  types::Fingerprint fingerprint() const { return fingerprint_; }
  types::KeyID keyid() const;

  const PrimaryKeyBundle& primary() const { return primary_; }
  const std::vector<UserIDBundle>& user_ids() const { return user_ids_; }
  const std::vector<UserAttributeBundle>& user_attributes() const { return user_attrs_; }
  const std::vector<SubkeyBundle>& subkeys() const { return subkeys_; }
  const std::vector<UnknownBundle>& unknowns() const { return unknowns_; }
  // Signatures that belong to no component (Signature packets, or unknown packets under the
  // signature tag for bodies that did not parse).
  const std::vector<packet::Packet>& bad_signatures() const { return bad_; }

  // True if the primary key or any subkey carries secret material.
  bool has_secret_keys() const;

  // Merges `other` (the same primary key, else InvalidArgument "Primary key mismatch") into this
  // certificate. The public variant ignores every secret in `other`; the other keeps secrets of
  // both, `other`'s winning where both have one.
  Status merge_public_parts(Cert other);
  Status merge_all_parts(Cert other);

  // Adds loose keys (subkeys, or the primary key again), user IDs, user attributes and
  // signatures, placing signatures after the component they follow (the primary key before any
  // component), and canonicalizes. MalformedCert "A certificate cannot not include a {tag}" for
  // any other packet; the certificate is unchanged on failure.
  Status insert_packets(std::vector<packet::Packet> packets);

  // Verifies every lazy signature of every component.
  void verify_lazy_signatures() const;

  // Public: keys as public packets. Tsk: keys with secret material as secret packets. Export
  // only: non-exportable signatures are left out, and components without an exportable good
  // self-signature or self-revocation too; nothing at all when neither the primary key nor a
  // user ID or attribute has one.
  enum class Form : std::uint8_t { Public, Tsk };
  Result<std::vector<packet::Packet>> to_packets(Form form = Form::Public, bool export_only = false) const;
  Status serialize(types::Sink& sink, Form form = Form::Public, bool export_only = false) const;
  Result<std::vector<std::uint8_t>> to_bytes(Form form = Form::Public, bool export_only = false) const;

 private:
  friend class CertAssembler;  // assembly and canonicalization (cert.cpp)
  friend class CertSplitter;
  explicit Cert(packet::Key primary, types::Fingerprint fp);
  // A run of packets that passed the grammar.
  static Result<Cert> from_run(std::vector<packet::Packet> run);
  void canonicalize();
  Status merge(Cert other, bool keep_secrets);

  PrimaryKeyBundle primary_;
  types::Fingerprint fingerprint_;
  std::vector<UserIDBundle> user_ids_;
  std::vector<UserAttributeBundle> user_attrs_;
  std::vector<SubkeyBundle> subkeys_;
  std::vector<UnknownBundle> unknowns_;
  std::vector<packet::Packet> bad_;
};

// Splits a packet stream (a keyring) into certificates, yielding one Cert or one error per run
// of packets that starts with a primary key:
//   - UnsupportedCert "Packet sequence includes non-Cert packets." for a run holding a packet
//     that cannot be part of a certificate (the run's packets travel with the error);
//   - MalformedCert describing a run that breaks the grammar;
//   - the parser's error when the input cannot be read on (and nothing after it).
// Certificates rejected by a filter are dropped silently.
class CertSplitter {
 public:
  using Filter = std::function<bool(const Cert&)>;

  CertSplitter(CertSplitter&&) noexcept;
  CertSplitter& operator=(CertSplitter&&) noexcept;
  ~CertSplitter();

  // Binary or armored input; the octets are copied. Empty input yields nothing.
  static Result<CertSplitter> from_bytes(std::span<const std::uint8_t> data);
  static Result<CertSplitter> from_file(const std::string& path);
  static CertSplitter from_packets(std::vector<packet::Packet> packets);

  void add_filter(Filter f);
  // The next certificate or error; nullopt once the input is exhausted.
  std::optional<Result<Cert>> next();

 private:
  struct Source;
  explicit CertSplitter(std::unique_ptr<Source> src);
  std::unique_ptr<Source> src_;
  std::vector<Filter> filters_;
};

}  // namespace pypelvane::cert
