#include "openpgp/stream/decryptor.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <type_traits>
#include <utility>

#include "buffered_reader/file.h"
#include "buffered_reader/memory.h"
#include "openpgp/cert/valid.h"
#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/seipd.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/packet/key.h"
#include "openpgp/parse/decrypt.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/types/hash_resistance.h"

namespace pypelvane::stream {

namespace {

constexpr std::string_view kMalformedMessage = "Malformed OpenPGP message";
constexpr std::uint32_t kClockSkewTolerance = 1800;
// Bounds against hostile input: every signature is kept (with its hash state) until the end of
// the message, and each one-pass group opens a layer of the structure.
constexpr std::size_t kMaxSignatures = 256;
constexpr std::size_t kMaxSignatureGroups = 64;
// The most literal data read at once (and the steps of a detached signature's data): small
// enough to stay in the processor's caches on its way through.
constexpr std::size_t kReadStep = std::size_t{1} << 18;

// The one failure of encrypted data that could not be opened or authenticated, whatever the
// cause: a distinct text for each cause would tell an attacker who alters a message what its
// plaintext looks like.
Error decryption_failed() { return Error::missing_session_key("No session key decrypted"); }

}  // namespace

const packet::Key* VerificationResult::key() const {
  if (cert == nullptr) {
    return nullptr;
  }
  return key_index == 0 ? &cert->primary_key() : &cert->subkeys()[key_index - 1].component;
}

Result<std::optional<types::Fingerprint>> VerificationHelper::decrypt(const std::vector<packet::PKESK>&, const std::vector<packet::SKESK>&,
                                                               std::optional<types::SymmetricAlgorithm>,
                                                               const SessionKeyTrial&, keys::DecryptionBudget&) {
  return std::optional<types::Fingerprint>{};
}

std::unique_ptr<parse::Reader> input_bytes(std::span<const std::uint8_t> data) {
  return std::make_unique<br::Memory<parse::Cookie>>(data);
}

Result<std::unique_ptr<parse::Reader>> input_file(const std::string& path) {
  PV_TRY_ASSIGN(auto f, br::File<parse::Cookie>::open(path));
  return std::unique_ptr<parse::Reader>(std::move(f));
}

// --- checking one signature -------------------------------------------------------------------

// A signature waiting for its verdict, with what it hashed.
namespace detail {

struct PendingSig {
  explicit PendingSig(packet::Signature s) : sig(std::move(s)) {}

  packet::Signature sig;
  // Signatures hashed here (detached ones, and ones that precede the data instead of being
  // announced by one-pass signatures): the context and its line-ending state.
  std::optional<crypto::hash::Context> ctx;
  sig::DocumentHashing doc{sig::DocumentHashing::Mode::Binary};
  std::vector<std::uint8_t> digest;
  std::optional<Error> digest_error;
  std::size_t layer = 0;

  // Starts hashing the data for the signature here.
  void start_hashing() {
    doc = sig::DocumentHashing::for_type(sig.type);
    auto c = sig::signature_context(sig);
    if (c) {
      ctx.emplace(std::move(*c));
    } else {
      digest_error = std::move(c).error();
    }
  }
  void update(std::span<const std::uint8_t> data) {
    if (ctx) {
      doc.update(*ctx, data);
    }
  }
  // The digest from a context that has hashed the data.
  void finish_digest(Result<crypto::hash::Context> c) {
    if (!c) {
      digest_error = std::move(c).error();
      return;
    }
    if (auto st = sig::feed_signature_fields(*c, sig); !st) {
      digest_error = std::move(st).error();
      return;
    }
    auto d = c->finish();
    if (d) {
      digest = std::move(*d);
    } else {
      digest_error = std::move(d).error();
    }
  }
  void finish_own_digest() {
    if (ctx) {
      finish_digest(std::move(*ctx));
      ctx.reset();
    }
  }
};

}  // namespace detail

namespace {

using detail::PendingSig;

// What the signatures of one message are checked against.
struct Checker {
  const policy::Policy& policy;
  types::Timestamp time;
  std::uint32_t tolerance;
  const std::optional<types::Fingerprint>* identity;  // Decrypt mode: the key that decrypted the message

  // Every issuer the signatures name, fingerprints first, each once.
  static std::vector<packet::KeyHandle> issuers(const std::vector<PendingSig>& sigs) {
    std::vector<packet::KeyHandle> out;
    auto add = [&out](packet::KeyHandle h) {
      if (std::find(out.begin(), out.end(), h) == out.end()) {
        out.push_back(std::move(h));
      }
    };
    for (const auto& s : sigs) {
      for (const auto& fp : s.sig.issuer_fingerprints()) {
        add(fp);
      }
      for (const auto& id : s.sig.issuers()) {
        add(id);
      }
    }
    return out;
  }

  // Whether the signature is alive at the reference time, allowing for a signer's clock that
  // runs ahead.
  Status signature_alive(const packet::Signature& sig, types::Timestamp created) const {
    const std::uint64_t c = created.secs();
    if (const auto v = sig.signature_validity_period(); v && v->secs() != 0) {
      const std::uint64_t expires = c + v->secs();
      if (time.secs() >= expires) {
        return std::unexpected(Error::expired(SystemTime{} + std::chrono::seconds(expires)));
      }
    }
    if (std::uint64_t{time.secs()} + tolerance < c) {
      return std::unexpected(Error::not_yet_live(SystemTime{} + std::chrono::seconds(c - tolerance)));
    }
    return ok();
  }

  bool intended_for_us(const packet::Signature& sig) const {
    if (identity == nullptr || !identity->has_value()) {
      return true;
    }
    bool any = false;
    for (const auto& p : sig.hashed_area.packets()) {
      if (const auto* r = std::get_if<packet::sp::IntendedRecipient>(&p.value())) {
        any = true;
        if (r->fp == **identity) {
          return true;
        }
      }
    }
    return !any;
  }

  VerificationResult check(PendingSig& s, const std::vector<CertRef>& certs,
                           const std::vector<std::vector<std::optional<types::Fingerprint>>>& key_fps) const {
    packet::Signature& sig = s.sig;
    VerificationResult r;
    r.sig = &sig;
    const auto created = sig.creation_time();
    if (!created) {
      r.kind = VerificationKind::SignatureMalformed;
      r.error = Error::malformed_packet("missing a Signature Creation Time subpacket");
      return r;
    }
    // Only signatures over documents sign a message: a certification or a standalone signature
    // made for something else must not pass for one.
    if (sig.type != types::SignatureType::Binary && sig.type != types::SignatureType::Text) {
      r.kind = VerificationKind::SignatureRejected;
      r.error = Error::unsupported_signature_type(sig.type);
      return r;
    }
    std::vector<packet::KeyHandle> handles;
    for (const auto& fp : sig.issuer_fingerprints()) {
      handles.emplace_back(fp);
    }
    for (const auto& id : sig.issuers()) {
      handles.emplace_back(id);
    }
    std::set<std::pair<std::size_t, std::size_t>> tried;
    std::optional<VerificationResult> last;
    for (const auto& h : handles) {
      for (std::size_t ci = 0; ci < certs.size(); ++ci) {
        for (std::size_t ki = 0; ki < key_fps[ci].size(); ++ki) {
          if (!key_fps[ci][ki]) {
            continue;
          }
          const types::Fingerprint& fp = *key_fps[ci][ki];
          const bool match = std::visit(
              [&fp](const auto& v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, types::Fingerprint>) {
                  return v == fp;
                } else {
                  return v == types::KeyID::from_fingerprint(fp);
                }
              },
              h);
          if (!match || !tried.emplace(ci, ki).second) {
            continue;
          }
          VerificationResult res = check_with_key(s, *certs[ci], ki, *created);
          if (res.verified()) {
            return res;
          }
          last = std::move(res);
        }
      }
    }
    if (last) {
      return std::move(*last);
    }
    r.kind = VerificationKind::NoKey;
    return r;
  }

  VerificationResult check_with_key(PendingSig& s, const cert::Cert& c, std::size_t ki, types::Timestamp created) const {
    packet::Signature& sig = s.sig;
    VerificationResult r;
    r.sig = &sig;
    r.cert = &c;
    r.key_index = ki;
    auto fail = [&r](VerificationKind kind, Error e) {
      r.kind = kind;
      r.error = std::move(e);
      return std::move(r);
    };
    auto vka = cert::KeyAmalgamation(c, ki).with_policy(policy, created);
    if (!vka) {
      return fail(VerificationKind::KeyNotBound, std::move(vka).error());
    }
    if (auto st = vka->alive(); !st) {
      return fail(VerificationKind::KeyRejected, std::move(st).error());
    }
    if (auto vc = cert::ValidCertView::make(c, policy, created); vc && vc->revocation_status().revoked()) {
      return fail(VerificationKind::KeyRejected, Error::invalid_key("certificate is revoked"));
    }
    if (vka->revocation_status().revoked()) {
      return fail(VerificationKind::KeyRejected, Error::invalid_key("signing key is revoked"));
    }
    if (!vka->for_signing()) {
      return fail(VerificationKind::KeyRejected, Error::invalid_key("key is not signing capable"));
    }
    if (auto st = signature_alive(sig, created); !st) {
      return fail(VerificationKind::SignatureRejected, std::move(st).error());
    }
    if (!intended_for_us(sig)) {
      return fail(VerificationKind::SignatureRejected, Error::bad_signature("Not an intended recipient"));
    }
    if (!crypto::hash::is_supported(sig.hash_algo)) {
      return fail(VerificationKind::SignatureRejected, Error::unsupported_hash_algorithm(sig.hash_algo));
    }
    if (s.digest_error) {
      return fail(VerificationKind::SignatureRejected, *s.digest_error);
    }
    if (auto st = sig::check_digest(sig, vka->key(), s.digest); !st) {
      return fail(VerificationKind::SignatureRejected, std::move(st).error());
    }
    if (auto st = policy.signature(sig, types::HashResistance::Collision); !st) {
      return fail(VerificationKind::SignatureRejected, std::move(st).error());
    }
    r.kind = VerificationKind::Verified;
    return r;
  }

  // Checks every signature against `certs`; each result goes to the signature layer its
  // signature belongs to.
  void check_all(std::vector<PendingSig>& sigs, const std::vector<CertRef>& certs,
                 const std::function<void(std::size_t layer, VerificationResult)>& put) const {
    std::vector<std::vector<std::optional<types::Fingerprint>>> key_fps;
    key_fps.reserve(certs.size());
    for (const auto& c : certs) {
      auto& fps = key_fps.emplace_back();
      if (c == nullptr) {
        continue;
      }
      fps.emplace_back(c->fingerprint());
      for (const auto& sk : c->subkeys()) {
        auto fp = packet::key_fingerprint(sk.component);
        // A key without a fingerprint matches nothing.
        fps.push_back(fp ? std::optional(*fp) : std::nullopt);
      }
    }
    for (auto& s : sigs) {
      put(s.layer, check(s, certs, key_fps));
    }
  }
};

}  // namespace

// --- the decryptor ----------------------------------------------------------------------------

// One-pass signatures of one level whose signatures follow the data together.
struct Decryptor::OpsGroup {
  std::size_t depth = 0;
  std::size_t layer = 0;  // index into layers_
  std::size_t open = 0;   // announced signatures not yet seen
  bool closed = false;    // the one-pass signature flagged as the last was seen
};

Decryptor::Decryptor(Mode mode, VerificationHelper& helper, const DecryptorOptions& options)
    : mode_(mode),
      helper_(&helper),
      policy_(options.policy),
      time_(options.time.value_or(types::Timestamp::now())),
      tolerance_(options.time ? 0 : kClockSkewTolerance),
      buffer_size_(std::max<std::size_t>(options.buffer_size, 1)),
      held_(buffer_size_ + kReadStep),
      budget_(options.limits) {
  PV_CHECK(policy_ != nullptr, "Decryptor: a policy is required");
}

Decryptor::~Decryptor() = default;

Result<std::unique_ptr<Decryptor>> Decryptor::verify(std::unique_ptr<parse::Reader> input, VerificationHelper& helper,
                                                     const DecryptorOptions& options) {
  std::unique_ptr<Decryptor> d(new Decryptor(Mode::Verify, helper, options));
  PV_TRY(d->conceal(d->walk(std::move(input))));
  return d;
}

Result<std::unique_ptr<Decryptor>> Decryptor::decrypt(std::unique_ptr<parse::Reader> input, VerificationHelper& helper,
                                                      const DecryptorOptions& options) {
  std::unique_ptr<Decryptor> d(new Decryptor(Mode::Decrypt, helper, options));
  PV_TRY(d->conceal(d->walk(std::move(input))));
  return d;
}

const packet::Literal* Decryptor::literal() const { return literal_ ? &*literal_ : nullptr; }

Status Decryptor::fail(Error e) {
  error_ = e;
  return std::unexpected(std::move(e));
}

Status Decryptor::conceal(Status st) {
  if (st || !encrypted_) {
    return st;
  }
  if (unauthenticated_v1_) {
    // Whatever failed looked at plaintext that was not authenticated yet. Only when the rest of
    // the data proves authentic is the failure the sender's, and worth telling; the check costs a
    // pass over the rest either way.
    auto authentic = pp_->authenticate_encrypted();
    if (!authentic || !*authentic) {
      return std::unexpected(decryption_failed());
    }
    unauthenticated_v1_ = false;
    return st;
  }
  const Error& e = st.error();
  if (e.is(ErrorKind::ManipulatedMessage) || crypto::is_aead_authentication_error(e)) {
    return std::unexpected(decryption_failed());
  }
  return st;
}

Status Decryptor::walk(std::unique_ptr<parse::Reader> input) {
  PV_TRY_ASSIGN(auto pp, parse::PacketParser::from_reader(std::move(input)));
  pp_.emplace(std::move(pp));
  cleartext_ = pp_->is_cleartext();
  while (!pp_->at_eof()) {
    PV_TRY(on_packet(true));
    const packet::Packet& p = pp_->packet();
    if (const auto* lit = p.get<packet::Literal>()) {
      literal_.emplace(packet::Literal{lit->format, lit->filename, lit->date, {}});
      // A message whose literal data fits in the buffer is read and checked whole here.
      return fill();
    }
    if (const auto* c = p.get<packet::CompressedData>()) {
      layers_.push_back({CompressionLayer{c->algo}, pp_->depth()});
    } else if (p.get<packet::SEIP>() != nullptr && !cleartext_) {
      PV_TRY(decrypt_container());
    }
    PV_TRY(pp_->recurse());
  }
  // The input ended before any literal data.
  const auto& verdict = pp_->message_verdict();
  Error e = verdict.error() ? *verdict.error() : Error::malformed_message("No literal data");
  return std::unexpected(std::move(e).context(std::string(kMalformedMessage)));
}

Status Decryptor::on_packet(bool in_construction) {
  const packet::Packet& p = pp_->packet();
  PV_TRY(policy_->packet(p));
  if (!cleartext_ && !pp_->message_verdict().is_valid_prefix()) {
    Error e = *pp_->message_verdict().error();
    return std::unexpected(std::move(e).context(std::string(kMalformedMessage)));
  }
  const std::size_t depth = pp_->depth();
  if (const auto* mdc = p.get<packet::MDC>()) {
    PV_TRY(parse::check_mdc(*mdc));
    unauthenticated_v1_ = false;
    return ok();
  }
  if (in_construction) {
    if (const auto* k = p.get<packet::PKESK>()) {
      pkesks_.push_back(*k);
    } else if (const auto* s = p.get<packet::SKESK>()) {
      skesks_.push_back(*s);
    } else if (const auto* ops = p.get<packet::OnePassSig>()) {
      if (groups_.empty() || groups_.back().depth != depth || groups_.back().closed) {
        if (groups_.size() >= kMaxSignatureGroups) {
          return std::unexpected(Error::malformed_message("Too many one-pass signature groups"));
        }
        layers_.push_back({SignatureLayer{}, depth});
        groups_.push_back({depth, layers_.size() - 1, 0, false});
      }
      ++groups_.back().open;
      groups_.back().closed = ops->last != 0;
    }
  }
  if (const auto* sig = p.get<packet::Signature>()) {
    if (sigs_.size() >= kMaxSignatures) {
      return std::unexpected(Error::malformed_message("Too many signatures"));
    }
    PendingSig& s = sigs_.emplace_back(*sig);
    if (in_construction) {
      // A signature before the data, not announced by a one-pass signature (the form older
      // implementations write): it signs the literal data that follows, which is hashed here.
      if (layers_.empty() || !std::holds_alternative<SignatureLayer>(layers_.back().layer) ||
          layers_.back().depth != depth || (!groups_.empty() && groups_.back().layer == layers_.size() - 1)) {
        layers_.push_back({SignatureLayer{}, depth});
      }
      s.layer = layers_.size() - 1;
      s.start_hashing();
    } else {
      // A signature after the data: the newest group of its level with an announced signature
      // still missing owns it, and the parser kept the context it needs.
      auto g = std::find_if(groups_.rbegin(), groups_.rend(),
                            [depth](const OpsGroup& og) { return og.depth == depth && og.open > 0; });
      if (g != groups_.rend()) {
        --g->open;
        s.layer = g->layer;
      } else {
        layers_.push_back({SignatureLayer{}, depth});
        s.layer = layers_.size() - 1;
      }
      s.finish_digest(pp_->signature_hash(*sig));
    }
  }
  return ok();
}

Status Decryptor::decrypt_container() {
  const packet::SEIP& seip = *pp_->packet().get<packet::SEIP>();
  std::optional<types::SymmetricAlgorithm> container_algo;
  if (seip.version == 2) {
    if (!crypto::is_supported(seip.sym_algo)) {
      return std::unexpected(Error::unsupported_symmetric_algorithm(seip.sym_algo));
    }
    if (seip.aead_algo != types::AEADAlgorithm::EAX && seip.aead_algo != types::AEADAlgorithm::OCB &&
        seip.aead_algo != types::AEADAlgorithm::GCM) {
      return std::unexpected(Error::unsupported_aead_algorithm(seip.aead_algo));
    }
    container_algo = seip.sym_algo;
  }
  const std::uint8_t version = seip.version;
  const types::AEADAlgorithm aead = seip.aead_algo;
  // Short version 1 data is authenticated whole, before anything of it is parsed.
  const std::size_t authenticate_whole = version == 1 ? buffer_size_ : 0;
  std::optional<types::SymmetricAlgorithm> used;
  bool algo_missing = false;
  // The last key tried on version 1 data, for the pass a failure costs (below).
  std::optional<std::pair<types::SymmetricAlgorithm, types::SecretBytes>> last_v1;
  const SessionKeyTrial trial = [&](std::optional<types::SymmetricAlgorithm> algo, std::span<const std::uint8_t> key) {
    if (used || !budget_.charge_trial()) {
      return false;
    }
    const auto a = container_algo ? container_algo : algo;
    if (!a) {
      algo_missing = true;
      return false;
    }
    auto opened = pp_->decrypt_body(a, key, authenticate_whole);
    if (opened) {
      used = a;
      return true;
    }
    // Data authenticated whole fails as ManipulatedMessage, after a pass over it already.
    if (version == 1 && !opened.error().is(ErrorKind::ManipulatedMessage)) {
      last_v1.emplace(*a, types::SecretBytes(key));
    }
    return false;
  };
  PV_TRY_ASSIGN(auto identity, helper_->decrypt(pkesks_, skesks_, container_algo, trial, budget_));
  if (!used) {
    if (budget_.exhausted()) {
      return std::unexpected(*budget_.exhausted());
    }
    if (algo_missing) {
      return std::unexpected(Error::invalid_operation("No symmetric algorithm known"));
    }
    if (last_v1) {
      // Streaming version 1 data refused a key at its quick check, which is quick; when a key
      // passes it, the failure comes only after a pass over the data. The same pass here keeps
      // the time from telling the two apart.
      if (pp_->decrypt_body(last_v1->first, last_v1->second.span(), 0, crypto::QuickCheck::Ignore)) {
        (void)pp_->authenticate_encrypted();
      }
    }
    return std::unexpected(decryption_failed());
  }
  encrypted_ = true;
  unauthenticated_v1_ = version == 1 && !pp_->encrypted_authenticated();
  PV_TRY(policy_->symmetric_algorithm(*used));
  if (version == 2) {
    PV_TRY(policy_->aead_algorithm(aead));
  }
  identity_ = std::move(identity);
  layers_.push_back({EncryptionLayer{*used, version == 2 ? std::optional(aead) : std::nullopt}, pp_->depth()});
  return ok();
}

void Decryptor::hash_leading(std::span<const std::uint8_t> data) {
  for (auto& s : sigs_) {
    s.update(data);
  }
}

void Decryptor::HeldBack::push(std::span<const std::uint8_t> data) {
  PV_CHECK(data.size() <= room(), "Decryptor: more literal data than the held-back buffer takes");
  if (!ring_) {
    // Only the pages written are touched: a short message costs no more than its size.
    ring_.reset(new std::uint8_t[capacity_]);
  }
  std::size_t tail = (head_ + size_) % capacity_;
  while (!data.empty()) {
    const std::size_t n = std::min(data.size(), capacity_ - tail);
    std::memcpy(ring_.get() + tail, data.data(), n);
    data = data.subspan(n);
    size_ += n;
    tail = (tail + n) % capacity_;
  }
}

void Decryptor::HeldBack::pop(std::span<std::uint8_t> out) {
  PV_CHECK(out.size() <= size_, "Decryptor: taking more literal data than is held back");
  while (!out.empty()) {
    const std::size_t n = std::min(out.size(), capacity_ - head_);
    std::memcpy(out.data(), ring_.get() + head_, n);
    out = out.subspan(n);
    size_ -= n;
    head_ = (head_ + n) % capacity_;
  }
}

Status Decryptor::fill() {
  parse::Reader& r = pp_->reader();
  while (!literal_done_ && held_.size() <= buffer_size_) {
    PV_TRY_ASSIGN(const br::Bytes d, r.data(std::min(kReadStep, held_.room())));
    if (d.empty()) {
      literal_done_ = true;
      break;
    }
    const auto take = d.first(std::min(d.size(), held_.room()));
    held_.push(take);
    hash_leading(take);
    r.consume(take.size());
  }
  if (literal_done_ && !finished_) {
    pp_->mark_content_read();
    PV_TRY(finish_message());
    finished_ = true;
  }
  return ok();
}

Status Decryptor::finish_message() {
  for (auto& s : sigs_) {
    s.finish_own_digest();
  }
  PV_TRY(pp_->recurse());
  while (!pp_->at_eof()) {
    PV_TRY(on_packet(false));
    PV_TRY(pp_->recurse());
  }
  if (!cleartext_ && !pp_->message_verdict().is_message()) {
    const auto& verdict = pp_->message_verdict();
    Error e = verdict.error() ? *verdict.error() : Error::malformed_message("Truncated message");
    return std::unexpected(std::move(e).context(std::string(kMalformedMessage)));
  }
  return verify_signatures();
}

Status Decryptor::verify_signatures() {
  const Checker checker{*policy_, time_, tolerance_, mode_ == Mode::Decrypt ? &identity_ : nullptr};
  PV_TRY_ASSIGN(certs_, helper_->certificates(Checker::issuers(sigs_)));
  checker.check_all(sigs_, certs_, [this](std::size_t layer, VerificationResult r) {
    std::get<SignatureLayer>(layers_[layer].layer).results.push_back(std::move(r));
  });
  MessageStructure structure;
  structure.reserve(layers_.size());
  for (const auto& l : layers_) {
    structure.push_back(l.layer);
  }
  return helper_->check(structure);
}

Result<std::size_t> Decryptor::read(std::span<std::uint8_t> out) {
  if (error_) {
    return std::unexpected(*error_);
  }
  if (out.empty()) {
    return 0;
  }
  if (!finished_) {
    if (auto st = conceal(fill()); !st) {
      PV_TRY(fail(std::move(st).error()));
    }
  }
  // Before the end, only what more than the buffer size follows; after it, everything.
  const std::size_t releasable = finished_ ? held_.size() : held_.size() - buffer_size_;
  const std::size_t n = std::min(out.size(), releasable);
  held_.pop(out.first(n));
  return n;
}

// --- detached signatures ------------------------------------------------------------------------

struct DetachedVerifier::Impl {
  VerificationHelper* helper;
  const policy::Policy* policy;
  types::Timestamp time;
  std::uint32_t tolerance;
  std::vector<PendingSig> sigs;
};

DetachedVerifier::DetachedVerifier(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DetachedVerifier::~DetachedVerifier() = default;
DetachedVerifier::DetachedVerifier(DetachedVerifier&&) noexcept = default;

Result<DetachedVerifier> DetachedVerifier::from_signatures(std::vector<packet::Signature> sigs, VerificationHelper& helper,
                                                           const DecryptorOptions& options) {
  PV_CHECK(options.policy != nullptr, "DetachedVerifier: a policy is required");
  if (sigs.size() > kMaxSignatures) {
    return std::unexpected(Error::malformed_message("Too many signatures"));
  }
  auto impl = std::make_unique<Impl>(Impl{&helper, options.policy, options.time.value_or(types::Timestamp::now()),
                                          options.time ? 0 : kClockSkewTolerance, {}});
  for (auto& s : sigs) {
    PendingSig& p = impl->sigs.emplace_back(std::move(s));
    p.start_hashing();
  }
  return DetachedVerifier(std::move(impl));
}

Result<DetachedVerifier> DetachedVerifier::from_bytes(std::span<const std::uint8_t> sig_data,
                                                      VerificationHelper& helper, const DecryptorOptions& options) {
  parse::PacketParserSettings settings;
  settings.cleartext_signatures = false;
  settings.automatic_hashing = false;
  PV_TRY_ASSIGN(auto pp, parse::PacketParser::from_bytes(sig_data, settings));
  std::vector<packet::Signature> sigs;
  while (!pp.at_eof()) {
    const auto* s = pp.packet().get<packet::Signature>();
    if (s == nullptr) {
      return std::unexpected(
          Error::malformed_message("Expected signature packets, found a " + pp.packet().tag().display()));
    }
    if (sigs.size() >= kMaxSignatures) {
      return std::unexpected(Error::malformed_message("Too many signatures"));
    }
    sigs.push_back(*s);
    PV_TRY(pp.next());
  }
  if (sigs.empty()) {
    return std::unexpected(Error::malformed_message("No signatures found"));
  }
  return from_signatures(std::move(sigs), helper, options);
}

Status DetachedVerifier::verify_bytes(std::span<const std::uint8_t> data) {
  for (auto& s : impl_->sigs) {
    s.update(data);
  }
  const Checker checker{*impl_->policy, impl_->time, impl_->tolerance, nullptr};
  for (auto& s : impl_->sigs) {
    s.finish_own_digest();
  }
  PV_TRY_ASSIGN(auto certs, impl_->helper->certificates(Checker::issuers(impl_->sigs)));
  SignatureLayer layer;
  checker.check_all(impl_->sigs, certs,
                    [&layer](std::size_t, VerificationResult r) { layer.results.push_back(std::move(r)); });
  MessageStructure structure;
  structure.emplace_back(std::move(layer));
  return impl_->helper->check(structure);
}

Status DetachedVerifier::verify_reader(parse::Reader& data) {
  for (;;) {
    PV_TRY_ASSIGN(const br::Bytes d, data.data(kReadStep));
    if (d.empty()) {
      break;
    }
    for (auto& s : impl_->sigs) {
      s.update(d);
    }
    data.consume(d.size());
  }
  return verify_bytes({});
}

Status DetachedVerifier::verify_file(const std::string& path) {
  PV_TRY_ASSIGN(auto f, input_file(path));
  return verify_reader(*f);
}

}  // namespace pypelvane::stream
