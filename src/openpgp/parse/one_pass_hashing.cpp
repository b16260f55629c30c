// Hashing for one-pass signatures: the parser's hashing layers, one per level, and the hash
// contexts one-pass signatures ask them for.
#include "openpgp/parse/parser.h"

#include "buffered_reader/readers.h"
#include "openpgp/parse/hashed_reader.h"

namespace pypelvane::parse {

namespace {

// Bounds on what one level's one-pass signatures may ask for: every context hashes all of the
// signed data, and every group is kept until its signatures are read.
constexpr std::size_t kMaxSigGroups = 16;
constexpr std::size_t kMaxSigHashes = 32;

}  // namespace

// The hashing layer of the packets at `depth`: it belongs to the level of their container
// (depth - 1; -1 for the top level, with the input layers) and sits above that container's
// content layers and below the packets' body layers.
Reader* PacketParser::hashing_layer(std::size_t depth) const {
  const int level = static_cast<int>(depth) - 1;
  for (Reader* r = top_.get(); r != nullptr; r = r->inner_mut()) {
    const int l = r->cookie_ref().level;
    if (l < level) {
      break;
    }
    if (l == level && dynamic_cast<HashedReader<Cookie>*>(r) != nullptr) {
      return r;
    }
  }
  return nullptr;
}

// Inside a container that one-pass signatures of an enclosing level sign (OPS, COMPRESSED{...},
// SIG; the container may be encrypted data too): the packets at `depth` get a hashing layer of
// their own, without groups until one-pass signatures of this level come, so that literal data
// among them reaches the enclosing signatures' groups (HashedReader feeds them). The layer goes
// right above the container's content layers, before the first header of the level is read.
void PacketParser::open_enclosed_hashing_layer(std::size_t depth) {
  if (depth == 0 || hashing_layer(depth) != nullptr) {
    return;
  }
  bool enclosed = false;
  for (const Reader* r = top_.get(); r != nullptr && !enclosed; r = r->inner_ref()) {
    enclosed = dynamic_cast<const HashedReader<Cookie>*>(r) != nullptr && !r->cookie_ref().sig_groups.empty();
  }
  if (!enclosed) {
    return;
  }
  PV_CHECK(top_->cookie_ref().level < static_cast<int>(depth), "hashing layer above a body layer");
  Cookie c{static_cast<int>(depth) - 1};
  c.hashes_for = HashesFor::Signature;
  c.hashing = HashingState::Disabled;
  c.sig_groups_max_len = kMaxSigGroups;
  top_ = std::make_unique<HashedReader<Cookie>>(std::move(top_), std::move(c));
}

void PacketParser::set_hashing(std::size_t depth, HashingState state) {
  if (Reader* r = hashing_layer(depth)) {
    r->cookie_edit().hashing = state;
  }
}

void PacketParser::register_one_pass(std::size_t depth, const packet::OnePassSig& ops, std::span<const std::uint8_t> body) {
  Reader* layer = hashing_layer(depth);
  if (layer == nullptr) {
    // The first one-pass signature of this level: the hashing layer goes under its body layer,
    // which is read to its end already.
    bool rewrap = false;
    if (top_->cookie_ref().level == static_cast<int>(depth)) {
      const auto* lim = dynamic_cast<const br::Limitor<Cookie>*>(top_.get());
      if (lim == nullptr || lim->limit() != 0) {
        return;  // a partial body or a truncated one: not hashed, its signature finds no context
      }
      top_ = br::unwrap_inner(std::move(top_));
      rewrap = true;
    }
    Cookie c{static_cast<int>(depth) - 1};
    c.hashes_for = HashesFor::Signature;
    c.hashing = HashingState::Disabled;
    c.sig_groups_max_len = kMaxSigGroups;
    c.sig_groups.emplace_back();
    auto hashed = std::make_unique<HashedReader<Cookie>>(std::move(top_), std::move(c));
    layer = hashed.get();
    top_ = std::move(hashed);
    if (rewrap) {
      top_ = std::make_unique<br::Limitor<Cookie>>(std::move(top_), 0, Cookie{static_cast<int>(depth)});
    }
  }
  Cookie& c = layer->cookie_edit();
  if (c.sig_groups.empty() || (c.sig_groups_last_seen && c.sig_groups.size() < c.sig_groups_max_len)) {
    if (!c.sig_groups.empty()) {
      // A nested signed message starts here: the group before it signs this packet too. Its body
      // went by before the group existed, so it waits with the header.
      c.hash_stash.assign(header_bytes_.begin(), header_bytes_.end());
      c.hash_stash.insert(c.hash_stash.end(), body.begin(), body.end());
    }
    c.sig_groups.emplace_back();
  }
  c.sig_groups_last_seen = ops.last != 0;
  SigGroup& group = c.sig_groups.back();
  group.ops_count += 1;

  const HashMode mode = hash_mode_for(ops.type);
  const std::vector<std::uint8_t> salt(ops.salt.begin(), ops.salt.end());
  // Literal data is fed to the contexts of every level that encloses it: the bound holds for
  // all levels together.
  std::size_t held = 0;
  for (const Reader* r = top_.get(); r != nullptr; r = r->inner_ref()) {
    if (dynamic_cast<const HashedReader<Cookie>*>(r) != nullptr) {
      for (const SigGroup& g : r->cookie_ref().sig_groups) {
        held += g.hashes.size();
      }
    }
  }
  if (group.find(ops.hash_algo, mode, salt) != nullptr || held >= kMaxSigHashes) {
    return;
  }
  auto ctx = crypto::hash::context(ops.hash_algo);
  if (!ctx) {
    return;  // an algorithm we cannot compute: its signature finds no context
  }
  ctx->set_signature_version(ops.version == 6 ? 6 : 4);
  ctx->update(salt);  // version 6 signatures hash their salt first
  group.hashes.push_back(SigHash{ops.hash_algo, salt, std::move(*ctx), sig::DocumentHashing(mode)});
}

const std::vector<SigGroup>* PacketParser::signature_groups() const {
  if (packet_ == std::nullopt) {
    return nullptr;
  }
  const Reader* r = hashing_layer(depth());
  return r != nullptr ? &r->cookie_ref().sig_groups : nullptr;
}

Result<crypto::hash::Context> PacketParser::signature_hash(const packet::Signature& sig) {
  const auto none = [] { return std::unexpected(Error::invalid_operation("No hash context for signature")); };
  Reader* layer = packet_ ? hashing_layer(depth()) : nullptr;
  if (layer == nullptr || layer->cookie_ref().sig_groups.empty()) {
    return none();
  }
  auto& groups = layer->cookie_edit().sig_groups;
  SigGroup& group = groups.back();
  std::span<const std::uint8_t> salt;
  if (sig.version == 6) {
    salt = sig.salt;
  }
  std::optional<crypto::hash::Context> found;
  if (const SigHash* h = group.find(sig.hash_algo, hash_mode_for(sig.type), salt)) {
    found = h->ctx;
  }
  if (group.ops_count > 0) {
    --group.ops_count;
  }
  if (group.ops_count == 0) {
    groups.pop_back();
  }
  if (!found) {
    return none();
  }
  return std::move(*found);
}

}  // namespace pypelvane::parse
