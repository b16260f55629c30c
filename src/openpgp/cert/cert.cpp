// Certificate assembly: from a run of packets to a canonical Cert, canonicalization, merging and
// packet insertion (RFC 9580 §10.1, §10.2).
#include "openpgp/cert/cert.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <tuple>
#include <unordered_set>

#include "openpgp/cert/grammar.h"
#include "openpgp/packet/key.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::cert {

namespace {

enum ListIndex : std::size_t { kSelfSigs = 0, kOtherCerts, kApprovals, kSelfRevs, kOtherRevs, kNumLists };

// Lexicographic order of octet strings, a proper prefix first. Out of line: inlined into the
// sorts, GCC 12 reports memcmp bounds that cannot occur.
[[gnu::noinline]] int compare_octets(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n != 0) {
    if (const int c = std::memcmp(a.data(), b.data(), n); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

using Lists = std::array<std::vector<packet::Signature>, kNumLists>;

template <class C>
struct Staged {
  C component;
  Lists sigs;
};

// --- the normalized order of signatures -----------------------------------------------------------
// Version, type, algorithms, the hashed area, then the rest of the body; the unhashed area does
// not take part. Two signatures equal in this order differ at most in their unhashed areas.

struct SigKey {
  std::uint8_t version = 0;
  std::uint8_t type = 0;
  std::uint8_t pk_algo = 0;
  std::uint8_t hash_algo = 0;
  packet::Bytes hashed;
  packet::Bytes rest;
  // Signatures whose fields cannot be written are never folded into another.
  std::size_t unwritable = 0;

  static int compare(const SigKey& a, const SigKey& b) {
    if (auto c = std::tie(a.version, a.type, a.pk_algo, a.hash_algo) <=> std::tie(b.version, b.type, b.pk_algo, b.hash_algo);
        c != 0) {
      return c < 0 ? -1 : 1;
    }
    if (const int c = compare_octets(a.hashed, b.hashed); c != 0) {
      return c;
    }
    if (const int c = compare_octets(a.rest, b.rest); c != 0) {
      return c;
    }
    return a.unwritable < b.unwritable ? -1 : a.unwritable > b.unwritable ? 1 : 0;
  }
  friend bool operator<(const SigKey& a, const SigKey& b) { return compare(a, b) < 0; }
  friend bool operator==(const SigKey& a, const SigKey& b) { return compare(a, b) == 0; }
};

SigKey sig_key(const packet::Signature& s, std::size_t serial) {
  SigKey k;
  k.version = s.version;
  k.type = s.type.octet();
  k.pk_algo = s.pk_algo.octet();
  k.hash_algo = s.hash_algo.octet();
  if (!s.hashed_area.serialize(k.hashed)) {
    k.unwritable = serial + 1;
  }
  packet::ByteWriter rest(k.rest);
  rest.u8(s.digest_prefix[0]).u8(s.digest_prefix[1]);
  rest.be32(static_cast<std::uint32_t>(s.salt.size())).bytes(s.salt);
  if (!s.mpis.serialize(rest)) {
    k.unwritable = serial + 1;
  }
  return k;
}

std::string subpacket_octets(const packet::Subpacket& p) {
  packet::Bytes b;
  if (!p.serialize(b)) {
    return {};
  }
  return std::string(b.begin(), b.end());
}

// Folds the unhashed area of `from` into `into`: subpackets not there yet are appended, as long as
// the area stays within the two-octet length a signature packet can state.
class UnhashedMerge {
 public:
  explicit UnhashedMerge(packet::Signature& into) : into_(into) {
    for (const auto& p : into.unhashed_area.packets()) {
      seen_.insert(subpacket_octets(p));
    }
    len_ = into.unhashed_area.serialized_len();
  }
  void add(const packet::Signature& from) {
    for (const auto& p : from.unhashed_area.packets()) {
      std::string o = subpacket_octets(p);
      if (o.empty() || len_ + o.size() > kMaxArea || seen_.contains(o)) {
        continue;
      }
      len_ += o.size();
      seen_.insert(std::move(o));
      into_.unhashed_area.add(p);
    }
  }

 private:
  static constexpr std::size_t kMaxArea = 0xFFFF;
  packet::Signature& into_;
  std::unordered_set<std::string> seen_;
  std::size_t len_ = 0;
};

// Sorts and deduplicates signatures (merging the unhashed areas of equal ones), then orders them
// newest first, signatures without a creation time last. O(n log n) over precomputed keys.
std::vector<packet::Signature> canonical_sigs(std::vector<packet::Signature> sigs) {
  if (sigs.empty()) {
    return sigs;
  }
  std::vector<SigKey> keys;
  keys.reserve(sigs.size());
  for (std::size_t i = 0; i < sigs.size(); ++i) {
    keys.push_back(sig_key(sigs[i], i));
  }
  std::vector<std::size_t> order(sigs.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = i;
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });

  struct Entry {
    packet::Signature sig;
    std::size_t key;  // index into keys
    std::optional<types::Timestamp> created;
  };
  std::vector<Entry> uniq;
  for (std::size_t i = 0; i < order.size();) {
    std::size_t j = i + 1;
    while (j < order.size() && keys[order[j]] == keys[order[i]]) {
      ++j;
    }
    packet::Signature kept = std::move(sigs[order[i]]);
    if (j - i > 1) {
      UnhashedMerge merge(kept);
      for (std::size_t k = i + 1; k < j; ++k) {
        merge.add(sigs[order[k]]);
      }
    }
    auto created = kept.creation_time();
    uniq.push_back(Entry{std::move(kept), order[i], created});
    i = j;
  }
  std::stable_sort(uniq.begin(), uniq.end(), [&](const Entry& a, const Entry& b) {
    if (a.created.has_value() != b.created.has_value()) {
      return a.created.has_value();
    }
    if (a.created && *a.created != *b.created) {
      return *a.created > *b.created;
    }
    return keys[a.key] < keys[b.key];
  });
  std::vector<packet::Signature> out;
  out.reserve(uniq.size());
  for (auto& e : uniq) {
    out.push_back(std::move(e.sig));
  }
  return out;
}

// The bad list: parsed signatures in canonical order, then unparsable ones by their octets.
std::vector<packet::Packet> canonical_bad(std::vector<packet::Packet> bad) {
  std::vector<packet::Signature> sigs;
  std::vector<packet::UnknownPacket> unknown;
  for (auto& p : bad) {
    if (auto* s = p.get_mut<packet::Signature>()) {
      sigs.push_back(std::move(*s));
    } else if (auto* u = p.get_mut<packet::UnknownPacket>()) {
      unknown.push_back(std::move(*u));
    }
  }
  std::stable_sort(unknown.begin(), unknown.end(), [](const packet::UnknownPacket& a, const packet::UnknownPacket& b) {
    if (a.tag != b.tag) {
      return a.tag.octet() < b.tag.octet();
    }
    return compare_octets(a.body, b.body) < 0;
  });
  unknown.erase(std::unique(unknown.begin(), unknown.end(),
                            [](const packet::UnknownPacket& a, const packet::UnknownPacket& b) {
                              return a.tag == b.tag && compare_octets(a.body, b.body) == 0;
                            }),
                unknown.end());
  std::vector<packet::Packet> out;
  out.reserve(sigs.size() + unknown.size());
  for (auto& s : canonical_sigs(std::move(sigs))) {
    out.emplace_back(types::Tag::Signature, std::move(s));
  }
  for (auto& u : unknown) {
    const types::Tag t = u.tag;
    out.emplace_back(t, std::move(u));
  }
  return out;
}

// --- placement --------------------------------------------------------------------------------

struct Identity {
  types::Fingerprint fp;
  types::KeyID id;
};

// Made by the primary key: no issuer information at all, or an issuer that names it.
bool by_primary(const packet::Signature& s, const Identity& primary) {
  const auto fps = s.issuer_fingerprints();
  const auto ids = s.issuers();
  if (fps.empty() && ids.empty()) {
    return true;
  }
  return std::find(fps.begin(), fps.end(), primary.fp) != fps.end() ||
         std::find(ids.begin(), ids.end(), primary.id) != ids.end();
}

bool is_revocation(types::SignatureType t) {
  return t == types::SignatureType::KeyRevocation || t == types::SignatureType::SubkeyRevocation ||
         t == types::SignatureType::CertificationRevocation;
}

ListIndex list_for(const packet::Signature& s, const Identity& primary) {
  const bool self = by_primary(s, primary);
  if (is_revocation(s.type)) {
    return self ? kSelfRevs : kOtherRevs;
  }
  if (s.type == types::SignatureType::CertificationApproval) {
    return kApprovals;
  }
  return self ? kSelfSigs : kOtherCerts;
}

// --- the pre-screen ---------------------------------------------------------------------------

bool is_certification(types::SignatureType t) {
  return t == types::SignatureType::GenericCertification || t == types::SignatureType::PersonaCertification ||
         t == types::SignatureType::CasualCertification || t == types::SignatureType::PositiveCertification;
}

bool type_fits(ComponentKind kind, ListIndex list, types::SignatureType t) {
  const bool binding_list = list == kSelfSigs || list == kOtherCerts;
  const bool rev_list = list == kSelfRevs || list == kOtherRevs;
  switch (kind) {
    case ComponentKind::Primary:
      return (binding_list && t == types::SignatureType::DirectKey) || (rev_list && t == types::SignatureType::KeyRevocation);
    case ComponentKind::UserID:
    case ComponentKind::UserAttribute:
      return (binding_list && is_certification(t)) || (list == kApprovals && t == types::SignatureType::CertificationApproval) ||
             (rev_list && t == types::SignatureType::CertificationRevocation);
    case ComponentKind::Subkey:
      return (binding_list && t == types::SignatureType::SubkeyBinding) || (rev_list && t == types::SignatureType::SubkeyRevocation);
    case ComponentKind::Unknown: return true;
  }
  return false;
}

bool prefix_matches(const Result<std::vector<std::uint8_t>>& digest, const packet::Signature& s) {
  return digest && digest->size() >= 2 && (*digest)[0] == s.digest_prefix[0] && (*digest)[1] == s.digest_prefix[1];
}

// Approvals hash what a certification of the same component hashes (RFC 9580 §5.2.1, 0x16);
// the digest functions of the binding kinds accept only binding types.
template <class F>
Result<std::vector<std::uint8_t>> approval_digest(const packet::Signature& s, F&& feed) {
  PV_TRY_ASSIGN(auto ctx, sig::signature_context(s));
  PV_TRY(feed(ctx));
  PV_TRY(sig::feed_signature_fields(ctx, s));
  return ctx.finish();
}

bool digest_ok(const packet::Signature& s, const packet::Key& primary, const packet::Key& key) {
  (void)key;
  return prefix_matches(sig::digest_direct_key(s, primary), s);
}
bool digest_ok(const packet::Signature& s, const packet::Key& primary, const packet::UserID& uid) {
  if (s.type == types::SignatureType::CertificationApproval) {
    return prefix_matches(
        approval_digest(s, [&](auto& ctx) { return sig::hash_userid_binding(ctx, primary, uid); }), s);
  }
  return prefix_matches(sig::digest_userid_binding(s, primary, uid), s);
}
bool digest_ok(const packet::Signature& s, const packet::Key& primary, const packet::UserAttribute& ua) {
  if (s.type == types::SignatureType::CertificationApproval) {
    return prefix_matches(
        approval_digest(s, [&](auto& ctx) { return sig::hash_user_attribute_binding(ctx, primary, ua); }), s);
  }
  return prefix_matches(sig::digest_user_attribute_binding(s, primary, ua), s);
}

template <ComponentKind K, class C>
void prescreen(Staged<C>& b, const packet::Key& primary, std::vector<packet::Packet>& bad) {
  if constexpr (K == ComponentKind::Unknown) {
    // Nothing defines what a signature over an unknown component covers: its signatures stay
    // where they were found (and never verify).
    (void)b;
    (void)primary;
    (void)bad;
  } else {
    for (std::size_t l = 0; l < kNumLists; ++l) {
      auto& list = b.sigs[l];
      std::vector<packet::Signature> kept;
      kept.reserve(list.size());
      for (auto& s : list) {
        bool pass = type_fits(K, static_cast<ListIndex>(l), s.type);
        if (pass) {
          if constexpr (K == ComponentKind::Subkey) {
            pass = prefix_matches(sig::digest_subkey_binding(s, primary, b.component), s);
          } else {
            pass = digest_ok(s, primary, b.component);
          }
        }
        if (pass) {
          kept.push_back(std::move(s));
        } else {
          bad.emplace_back(types::Tag::Signature, std::move(s));
        }
      }
      list = std::move(kept);
    }
  }
}

// --- component order ----------------------------------------------------------------------------

// Subkeys are the same component when version, creation time, algorithm and public material
// agree, which is exactly when their public key bodies agree. A key whose body cannot be written
// (material too long for its length fields) is compared by the same parts with each field's kind
// and full length spelled out, after the keys of versions 4 and 6 (0xFF comes first).
packet::Bytes component_key(const packet::Key& k) {
  if (auto body = packet::public_key_body(k)) {
    return std::move(*body);
  }
  packet::Bytes b;
  packet::ByteWriter w(b);
  w.u8(0xFF).u8(k.version).be32(k.creation_time.secs()).u8(k.pk_algo.octet());
  for (const auto& f : k.mpis.fields()) {
    const std::uint64_t n = f.value.size();
    w.u8(static_cast<std::uint8_t>(f.kind)).be64(n);
    w.bytes(f.value);
  }
  return b;
}
const packet::Bytes& component_key(const packet::UserID& u) { return u.value; }
const packet::Bytes& component_key(const packet::UserAttribute& u) { return u.value; }
packet::Bytes component_key(const packet::UnknownPacket& u) {
  packet::Bytes b;
  b.reserve(u.body.size() + 1);
  b.push_back(u.tag.octet());
  b.insert(b.end(), u.body.begin(), u.body.end());
  return b;
}

void append_lists(Lists& into, Lists& from) {
  for (std::size_t l = 0; l < kNumLists; ++l) {
    auto& dst = into[l];
    auto& src = from[l];
    dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
    src.clear();
  }
}

// Sorts bundles by component and folds equal ones together; for keys, a later copy with secret
// material replaces the kept packet.
template <class C>
void canonical_components(std::vector<Staged<C>>& bundles) {
  std::vector<std::pair<packet::Bytes, std::size_t>> keys;
  keys.reserve(bundles.size());
  for (std::size_t i = 0; i < bundles.size(); ++i) {
    keys.emplace_back(packet::Bytes(component_key(bundles[i].component)), i);
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return compare_octets(a.first, b.first) < 0; });
  std::vector<Staged<C>> out;
  out.reserve(bundles.size());
  for (std::size_t i = 0; i < keys.size();) {
    Staged<C> kept = std::move(bundles[keys[i].second]);
    std::size_t j = i + 1;
    for (; j < keys.size() && compare_octets(keys[j].first, keys[i].first) == 0; ++j) {
      Staged<C>& dup = bundles[keys[j].second];
      if constexpr (std::is_same_v<C, packet::Key>) {
        if (dup.component.secret.has_value()) {
          kept.component = std::move(dup.component);
        }
      }
      append_lists(kept.sigs, dup.sigs);
    }
    out.push_back(std::move(kept));
    i = j;
  }
  bundles = std::move(out);
}

}  // namespace

// The staged form of a certificate: plain signature lists, before sorting and screening.
class CertAssembler {
 public:
  Staged<packet::Key> primary;
  Identity identity;
  std::vector<Staged<packet::UserID>> uids;
  std::vector<Staged<packet::UserAttribute>> uas;
  std::vector<Staged<packet::Key>> subkeys;
  std::vector<Staged<packet::UnknownPacket>> unknowns;
  std::vector<packet::Packet> bad;
  // Insertion: a primary key packet with secret material came in.
  bool secret_primary_inserted = false;

  CertAssembler(packet::Key key, Identity id) : primary{std::move(key), {}}, identity(std::move(id)) {}

  template <class C, ComponentKind K>
  static Staged<C> stage(ComponentBundle<C, K>& b) {
    Staged<C> s{std::move(b.component), {}};
    s.sigs[kSelfSigs] = b.self_sigs.take();
    s.sigs[kOtherCerts] = std::move(b.other_certs);
    s.sigs[kApprovals] = b.approvals.take();
    s.sigs[kSelfRevs] = b.self_revs.take();
    s.sigs[kOtherRevs] = std::move(b.other_revs);
    return s;
  }

  template <ComponentKind K, class C>
  static ComponentBundle<C, K> unstage(Staged<C>& s) {
    ComponentBundle<C, K> b(std::move(s.component));
    b.self_sigs = LazySignatures(std::move(s.sigs[kSelfSigs]));
    b.other_certs = std::move(s.sigs[kOtherCerts]);
    b.approvals = LazySignatures(std::move(s.sigs[kApprovals]));
    b.self_revs = LazySignatures(std::move(s.sigs[kSelfRevs]));
    b.other_revs = std::move(s.sigs[kOtherRevs]);
    return b;
  }

  static CertAssembler from_cert(Cert&& c) {
    CertAssembler b(packet::Key{}, Identity{c.fingerprint_, types::KeyID::from_fingerprint(c.fingerprint_)});
    b.primary = stage(c.primary_);
    for (auto& x : c.user_ids_) {
      b.uids.push_back(stage(x));
    }
    for (auto& x : c.user_attrs_) {
      b.uas.push_back(stage(x));
    }
    for (auto& x : c.subkeys_) {
      b.subkeys.push_back(stage(x));
    }
    for (auto& x : c.unknowns_) {
      b.unknowns.push_back(stage(x));
    }
    b.bad = std::move(c.bad_);
    return b;
  }

  void append(CertAssembler&& o) {
    append_lists(primary.sigs, o.primary.sigs);
    auto move_all = [](auto& dst, auto& src) {
      dst.insert(dst.end(), std::make_move_iterator(src.begin()), std::make_move_iterator(src.end()));
    };
    move_all(uids, o.uids);
    move_all(uas, o.uas);
    move_all(subkeys, o.subkeys);
    move_all(unknowns, o.unknowns);
    move_all(bad, o.bad);
  }

  // Sorts and folds components, sorts and deduplicates every signature list, pre-screens.
  Cert finish() {
    canonical_components(uids);
    canonical_components(uas);
    canonical_components(subkeys);
    canonical_components(unknowns);
    const packet::Key& pk = primary.component;
    auto screen = [&]<ComponentKind K, class C>(Staged<C>& s) {
      for (auto& list : s.sigs) {
        list = canonical_sigs(std::move(list));
      }
      prescreen<K>(s, pk, bad);
    };
    screen.template operator()<ComponentKind::Primary>(primary);
    for (auto& s : uids) {
      screen.template operator()<ComponentKind::UserID>(s);
    }
    for (auto& s : uas) {
      screen.template operator()<ComponentKind::UserAttribute>(s);
    }
    for (auto& s : subkeys) {
      screen.template operator()<ComponentKind::Subkey>(s);
    }
    for (auto& s : unknowns) {
      screen.template operator()<ComponentKind::Unknown>(s);
    }
    bad = canonical_bad(std::move(bad));

    Cert c(packet::Key{}, identity.fp);
    c.primary_ = unstage<ComponentKind::Primary>(primary);
    for (auto& s : uids) {
      c.user_ids_.push_back(unstage<ComponentKind::UserID>(s));
    }
    for (auto& s : uas) {
      c.user_attrs_.push_back(unstage<ComponentKind::UserAttribute>(s));
    }
    for (auto& s : subkeys) {
      c.subkeys_.push_back(unstage<ComponentKind::Subkey>(s));
    }
    for (auto& s : unknowns) {
      c.unknowns_.push_back(unstage<ComponentKind::Unknown>(s));
    }
    c.bad_ = std::move(bad);
    return c;
  }

  // A run of packets that passed the grammar: the first is the primary key.
  static Result<CertAssembler> from_run(std::vector<packet::Packet> run) {
    PV_CHECK(!run.empty(), "certificate run without packets");
    packet::Packet& first = run.front();
    packet::Key* pk = first.get_mut<packet::Key>();
    if (pk == nullptr) {
      const auto* u = first.get<packet::UnknownPacket>();
      return std::unexpected(Error::malformed_cert("Primary key does not parse: " +
                                                   (u != nullptr ? u->error.display() : first.tag().display())));
    }
    auto fp = packet::key_fingerprint(*pk);
    if (!fp) {
      return std::unexpected(std::move(fp).error().context("Primary key has no fingerprint"));
    }
    Identity id{*fp, types::KeyID::from_fingerprint(*fp)};
    CertAssembler b(std::move(*pk), std::move(id));
    if (first.tag() == types::Tag::PublicKey) {
      // A public key packet states that the key has no secret (RFC 9580 §5.5.1.1).
      b.primary.component.secret.reset();
    }
    PV_TRY(b.add_loose(std::span(run).subspan(1), /*strict=*/false));
    return b;
  }

  // Adds packets after the primary key: components, and signatures for the component before
  // them. With `strict`, packets that are no part of a certificate fail (insertion); otherwise
  // the grammar has already vouched for them.
  Status add_loose(std::span<packet::Packet> packets, bool strict) {
    Lists* current = &primary.sigs;
    for (packet::Packet& p : packets) {
      const auto token = token_for(p);
      if (!token) {
        if (strict) {
          return std::unexpected(Error::malformed_cert("A certificate cannot not include a " + p.tag().display()));
        }
        continue;
      }
      switch (*token) {
        case CertToken::Trust: break;  // local to the keyring that wrote it
        case CertToken::Signature:
          if (auto* s = p.get_mut<packet::Signature>()) {
            const ListIndex l = list_for(*s, identity);
            // Direct key signatures and key revocations are over the primary key alone (RFC 9580
            // §5.2.1), wherever they stand: a revocation certificate appended to a certificate
            // revokes it.
            const bool primary_only = s->type == types::SignatureType::DirectKey || s->type == types::SignatureType::KeyRevocation;
            (primary_only ? primary.sigs : *current)[l].push_back(std::move(*s));
          } else {
            bad.push_back(std::move(p));
          }
          break;
        case CertToken::UserID:
          if (auto* u = p.get_mut<packet::UserID>()) {
            uids.push_back(Staged<packet::UserID>{std::move(*u), {}});
            current = &uids.back().sigs;
          } else {
            current = add_unknown(p);
          }
          break;
        case CertToken::UserAttribute:
          if (auto* u = p.get_mut<packet::UserAttribute>()) {
            uas.push_back(Staged<packet::UserAttribute>{std::move(*u), {}});
            current = &uas.back().sigs;
          } else {
            current = add_unknown(p);
          }
          break;
        case CertToken::PublicSubkey:
        case CertToken::SecretSubkey:
          if (auto* k = p.get_mut<packet::Key>()) {
            packet::Key key = std::move(*k);
            if (*token == CertToken::PublicSubkey) {
              key.secret.reset();
            }
            subkeys.push_back(Staged<packet::Key>{std::move(key), {}});
            current = &subkeys.back().sigs;
          } else {
            current = add_unknown(p);
          }
          break;
        case CertToken::PublicKey:
        case CertToken::SecretKey:
          if (!strict) {
            return std::unexpected(Error::malformed_cert("Unexpected primary key inside a certificate"));
          } else {
            PV_TRY(add_primary_again(p, *token));
            current = &primary.sigs;
          }
          break;
        case CertToken::Unknown: current = add_unknown(p); break;
      }
    }
    return ok();
  }

 private:
  Lists* add_unknown(packet::Packet& p) {
    if (auto* up = p.get_mut<packet::UnknownPacket>()) {
      unknowns.push_back(Staged<packet::UnknownPacket>{std::move(*up), {}});
    } else {
      // Only packets that did not parse or carry unknown tags come here from a parser; keep the
      // octets of anything else all the same.
      packet::Bytes body;
      (void)serialize::serialize_body(p, body);  // an unwritable body is kept empty
      unknowns.push_back(Staged<packet::UnknownPacket>{
          packet::UnknownPacket{p.tag(), Error::malformed_packet("Not a certificate component"), std::move(body)}, {}});
    }
    return &unknowns.back().sigs;
  }

  Status add_primary_again(packet::Packet& p, CertToken token) {
    packet::Key* k = p.get_mut<packet::Key>();
    if (k == nullptr) {
      return std::unexpected(Error::malformed_cert("Primary key does not parse"));
    }
    PV_TRY_ASSIGN(auto fp, packet::key_fingerprint(*k));
    if (fp != identity.fp) {
      return std::unexpected(Error::invalid_argument("Primary key mismatch"));
    }
    if (token == CertToken::SecretKey && k->secret.has_value()) {
      primary.component = std::move(*k);
      secret_primary_inserted = true;
    }
    return ok();
  }
};

Cert::Cert(packet::Key primary, types::Fingerprint fp) : primary_(std::move(primary)), fingerprint_(std::move(fp)) {}

Result<Cert> Cert::from_run(std::vector<packet::Packet> run) {
  PV_TRY_ASSIGN(CertAssembler b, CertAssembler::from_run(std::move(run)));
  return b.finish();
}

types::KeyID Cert::keyid() const { return types::KeyID::from_fingerprint(fingerprint_); }

bool Cert::has_secret_keys() const {
  if (primary_.component.secret.has_value()) {
    return true;
  }
  return std::any_of(subkeys_.begin(), subkeys_.end(),
                     [](const SubkeyBundle& b) { return b.component.secret.has_value(); });
}

void Cert::canonicalize() { *this = CertAssembler::from_cert(std::move(*this)).finish(); }

Status Cert::merge(Cert other, bool keep_secrets) {
  if (fingerprint_ != other.fingerprint_) {
    return std::unexpected(Error::invalid_argument("Primary key mismatch"));
  }
  if (!keep_secrets) {
    other.primary_.component.secret.reset();
    for (auto& s : other.subkeys_) {
      s.component.secret.reset();
    }
  }
  CertAssembler mine = CertAssembler::from_cert(std::move(*this));
  CertAssembler theirs = CertAssembler::from_cert(std::move(other));
  if (theirs.primary.component.secret.has_value()) {
    mine.primary.component = std::move(theirs.primary.component);
  }
  mine.append(std::move(theirs));
  *this = mine.finish();
  return ok();
}

Status Cert::merge_public_parts(Cert other) { return merge(std::move(other), false); }
Status Cert::merge_all_parts(Cert other) { return merge(std::move(other), true); }

Status Cert::insert_packets(std::vector<packet::Packet> packets) {
  // Signatures before any component in `packets` belong to the primary key.
  CertAssembler add(packet::Key{}, Identity{fingerprint_, keyid()});
  add.primary.component = primary_.component;
  PV_TRY(add.add_loose(packets, /*strict=*/true));
  CertAssembler mine = CertAssembler::from_cert(std::move(*this));
  if (add.secret_primary_inserted) {
    mine.primary.component = std::move(add.primary.component);
  }
  mine.append(std::move(add));
  *this = mine.finish();
  return ok();
}

void Cert::verify_lazy_signatures() const {
  const packet::Key& pk = primary_key();
  primary_.verify_all(pk);
  for (const auto& b : user_ids_) {
    b.verify_all(pk);
  }
  for (const auto& b : user_attrs_) {
    b.verify_all(pk);
  }
  for (const auto& b : subkeys_) {
    b.verify_all(pk);
  }
  for (const auto& b : unknowns_) {
    b.verify_all(pk);
  }
}

}  // namespace pypelvane::cert
