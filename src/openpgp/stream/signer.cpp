/*
 * Builds a signing stage that hashes message data as it passes and emits the signatures when the
 * stack is finished. The builder settles one hash algorithm for all signers, prepares a hash
 * context for each of them and writes whatever must precede the data. In cleartext mode text flows
 * through TrailingWSFilter, then Signer, then DashEscapeFilter, so the hash covers lines already
 * stripped but not yet escaped. Stages finish from the top down, because the filter above may
 * still hold octets and the signatures must follow the last of the data.
 */
#include "openpgp/stream/signer.h"

#include <algorithm>

#include "openpgp/armor/armor.h"
#include "openpgp/crypto/random.h"
#include "openpgp/packet/key.h"
#include "openpgp/serialize/serialize.h"

namespace pypelvane::stream {

namespace hash = crypto::hash;

namespace {

// The preference order before the signers narrow it.
const types::HashAlgorithm kDefaultHashes[] = {types::HashAlgorithm::SHA512, types::HashAlgorithm::SHA384, types::HashAlgorithm::SHA256,
                                        types::HashAlgorithm::SHA224, types::HashAlgorithm::SHA1,   types::HashAlgorithm::RipeMD,
                                        types::HashAlgorithm::MD5};

}  // namespace

// --- building ---------------------------------------------------------------------------------

Signer::Builder::Builder(Message inner, sig::KeySigner& signer)
    : inner_(std::move(inner)), acceptable_(std::begin(kDefaultHashes), std::end(kDefaultHashes)) {
  // Going through add_signer narrows the default list for the first signer too, and means build()
  // has at least one signer to work with.
  add_signer(signer);
}

// Keeps the intersection of what the signers so far accept. Erasing in place preserves the
// preference order: if one signer takes SHA512 and SHA256 and the next only SHA256, the list
// shrinks to SHA256. Only the pointer is stored, so the signer must stay alive until the
// signatures are made.
Signer::Builder& Signer::Builder::add_signer(sig::KeySigner& signer) {
  const auto accepted = signer.accepted_hashes();
  std::erase_if(acceptable_, [&](types::HashAlgorithm h) { return std::ranges::find(accepted, h) == accepted.end(); });
  signers_.push_back(&signer);
  return *this;
}

Result<Message> Signer::Builder::build() && {
  // An explicitly chosen hash gets no exemption: it must have survived the narrowing by every
  // signer. Past this check the list is not empty, which front() below relies on.
  if (acceptable_.empty() || (hash_ && std::ranges::find(acceptable_, *hash_) == acceptable_.end())) {
    return std::unexpected(Error::no_acceptable_hash());
  }
  const types::HashAlgorithm algo = hash_ ? *hash_ : acceptable_.front();
  std::optional<types::Timestamp> time;
  if (time_) {
    PV_TRY_ASSIGN(time, types::Timestamp::from_system_time(*time_));
  }
  // The stack below is consumed from here on. The hash choice and the time conversion come first,
  // so their errors arise before any stage is touched.
  std::unique_ptr<WriterStage> below = std::move(inner_).into_stage();

  // Signatures made only by v6 keys: the armor of the message has no checksum (RFC 9580 §6.1).
  const bool all_v6 = std::ranges::all_of(signers_, [](const sig::KeySigner* s) { return s->public_key().version == 6; });
  if (all_v6) {
    request_armor_profile(below.get(), types::Profile::RFC9580);
  }

  if (mode_ == Mode::Cleartext) {
    template_.type = types::SignatureType::Text;
  }
  const auto doc_mode = template_.type == types::SignatureType::Text || mode_ == Mode::Cleartext
                            ? sig::DocumentHashing::Mode::Text
                            : sig::DocumentHashing::Mode::Binary;
  // The two lists get one element per signer in the same order. All contexts are created before
  // the first output, so an unsupported hash fails without leaving half a prologue behind.
  std::vector<Entry> entries;
  std::vector<Hashing> hashes;
  for (sig::KeySigner* s : signers_) {
    const std::uint8_t version = s->public_key().version;
    PV_TRY_ASSIGN(auto ctx, hash::context(algo));
    ctx.set_signature_version(version);
    std::vector<std::uint8_t> salt;
    if (version == 6) {
      // RFC 9580 §5.2.3: the salt is hashed first, and its size is the hash's.
      const auto size = hash::v6_salt_size(algo);
      if (!size) {
        return std::unexpected(Error::unsupported_hash_algorithm(algo));
      }
      salt = crypto::random_vector(*size);
      ctx.update(salt);
    }
    // The salt is copied here and moved on the next line, so this order matters. finish_stage()
    // uses the copy to find the context that was seeded with it.
    entries.push_back({s, algo, salt});
    hashes.push_back({sig::DocumentHashing(doc_mode), std::move(ctx), std::move(salt)});
  }

  if (mode_ == Mode::Inline) {
    StageSink sink(*below);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const packet::Key& key = entries[i].signer->public_key();
      PV_TRY_ASSIGN(const types::Fingerprint fp, packet::key_fingerprint(key));
      packet::OnePassSig ops;
      ops.version = key.version == 6 ? 6 : 3;
      ops.type = template_.type;
      ops.hash_algo = algo;
      ops.pk_algo = key.pk_algo;
      if (key.version == 6) {
        ops.salt = entries[i].salt;
        ops.issuer = fp;
      } else {
        ops.issuer = types::KeyID::from_fingerprint(fp);
      }
      // Only the final one-pass packet is marked as last, telling a reader that the signed data
      // comes next. With two signers the flags are 0, then 1.
      ops.last = i + 1 == entries.size() ? 1 : 0;
      PV_TRY(serialize::serialize(packet::Packet(types::Tag::OnePassSig, std::move(ops)), sink));
    }
  } else if (mode_ == Mode::Cleartext) {
    std::vector<types::HashAlgorithm> used;
    for (const Entry& e : entries) {
      used.push_back(e.hash);
    }
    std::ranges::sort(used, [](types::HashAlgorithm a, types::HashAlgorithm b) { return a.octet() < b.octet(); });
    // unique() drops only adjacent duplicates, hence the sort before it. Every entry carries the
    // same algorithm here, so two signers still yield a single Hash line.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    std::string header = "-----BEGIN PGP SIGNED MESSAGE-----\n";
    for (types::HashAlgorithm h : used) {
      const std::optional<std::string_view> name = armor::hash_header_name(h);
      if (!name) {
        return std::unexpected(Error::unsupported_hash_algorithm(h));
      }
      header += "Hash: ";
      header += *name;
      header += '\n';
    }
    header += '\n';
    // The header goes out before the escaping filter is put on top. Passing through it, the
    // leading dashes of the BEGIN line would be escaped as if they were text.
    PV_TRY(below->write_text(header));
    below = std::make_unique<DashEscapeFilter>(std::move(below));
  }

  std::unique_ptr<WriterStage> signer(
      new Signer(std::move(below), mode_, std::move(template_), std::move(entries), std::move(hashes), time));
  if (mode_ == Mode::Cleartext) {
    return Message(std::make_unique<TrailingWSFilter>(std::move(signer)));
  }
  return Message(std::move(signer));
}

Signer::Signer(std::unique_ptr<WriterStage> inner, Mode mode, sig::SignatureBuilder tmpl, std::vector<Entry> signers,
               std::vector<Hashing> hashes, std::optional<types::Timestamp> time)
    : WriterStage(std::move(inner), Cookie::Signer{}),
      mode_(mode),
      template_(std::move(tmpl)),
      signers_(std::move(signers)),
      hashes_(std::move(hashes)),
      time_(time) {}

// --- writing ----------------------------------------------------------------------------------

Status Signer::write(std::span<const std::uint8_t> data) {
  // Detached, or taken out of the stack by the LiteralWriter: the data is only hashed.
  if (inner_ && mode_ != Mode::Detached) {
    // Data is passed on before it is hashed, so a failed write returns with the hash contexts and
    // the position unchanged.
    PV_TRY(inner_->write(data));
  }
  for (Hashing& h : hashes_) {
    h.mode.update(h.ctx, data);
  }
  position_ += data.size();
  return ok();
}

Status Signer::flush() {
  if (inner_ && mode_ != Mode::Detached) {
    return inner_->flush();
  }
  return ok();
}

// Between this call and attach_inner() the stage has no inner one: write() then only hashes and
// flush() does nothing. The inner stage must be back before finish_stage(), which otherwise fails
// in the inline and detached modes.
Result<std::unique_ptr<WriterStage>> Signer::detach_inner() { return take_inner(); }

void Signer::attach_inner(std::unique_ptr<WriterStage> inner) { inner_ = std::move(inner); }

Result<std::unique_ptr<WriterStage>> Signer::finish_stage() {
  if (mode_ == Mode::Cleartext) {
    // The escaping filter is finished first because it may still hold the start of an unfinished
    // line. The line feed then goes straight to the stage below it, past the hash contexts, so it
    // separates the text from the signature block without being signed.
    PV_TRY_ASSIGN(auto escape, take_inner());
    PV_TRY_ASSIGN(auto below, escape->finish_stage());
    PV_TRY(below->write_text("\n"));
    // A block of its own at level 0 that no stage hands a profile: it always has a checksum.
    auto block = std::make_unique<Armorer>(std::move(below), armor::Kind::Signature);
    block->replace_cookie(Cookie{0, Cookie::Nothing{}});
    inner_ = std::move(block);
  }
  if (!inner_) {
    return std::unexpected(inner_taken());
  }
  StageSink sink(*inner_);
  for (auto e = signers_.rbegin(); e != signers_.rend(); ++e) {
    const bool v6 = e->signer->public_key().version == 6;
    // A version 6 signer finds its own context by its random salt. Other signers take the first
    // unsalted context with their hash, so two version 4 signers using SHA512 both resolve to the
    // same one.
    const auto h = std::ranges::find_if(hashes_, [&](const Hashing& x) {
      return v6 ? x.salt == e->salt : x.salt.empty() && x.ctx.algorithm() == e->hash;
    });
    if (h == hashes_.end()) {
      return std::unexpected(Error::invalid_operation("no hash context for a signer"));
    }
    // Each signature starts from a fresh copy of the template, so one signer's salt does not carry
    // over to the next. Without a fixed time, now() is read per signature and the times may
    // differ.
    sig::SignatureBuilder b = template_;
    b.hash_algo = e->hash;
    b.salt = e->salt;
    b.set_creation_time(time_ ? *time_ : types::Timestamp::now());
    PV_TRY_ASSIGN(packet::Signature s, sig::sign_with_context(std::move(b), *e->signer, h->ctx));
    PV_TRY(serialize::serialize(packet::Packet(types::Tag::Signature, std::move(s)), sink));
  }
  // In cleartext mode this is the new armor block, not the original stage; finishing it is left to
  // the caller.
  return take_inner();
}

// --- DashEscapeFilter -------------------------------------------------------------------------

namespace {

constexpr std::uint8_t kFrom[] = {'F', 'r', 'o', 'm', ' '};

// Whether a line starting with `head` is escaped; nullopt while that is not yet known.
std::optional<bool> escape_decision(std::span<const std::uint8_t> head) {
  if (head.empty()) {
    return std::nullopt;
  }
  if (head[0] == '-') {
    return true;
  }
  // Compares only as many octets as have arrived. "Fro" matches so far and stays undecided, "Fra"
  // differs at the third octet and is settled as unescaped, and "From " with its space is escaped.
  const std::size_t n = std::min(head.size(), std::size(kFrom));
  if (!std::equal(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(n), kFrom)) {
    return false;
  }
  if (n == std::size(kFrom)) {
    return true;
  }
  return head.back() == '\n' ? std::optional<bool>(false) : std::nullopt;
}

}  // namespace

DashEscapeFilter::DashEscapeFilter(std::unique_ptr<WriterStage> inner)
    : WriterStage(std::move(inner), Cookie::Nothing{}) {}

// Alternates between two states: at a line start it collects octets in head_ until the decision
// falls, and inside a line it copies through the next line feed. The state survives between calls,
// so a line start split over several writes is judged as a whole. The position counts input
// octets, without the added "- ".
Status DashEscapeFilter::write(std::span<const std::uint8_t> data) {
  position_ += data.size();
  while (!data.empty()) {
    if (!at_line_start_) {
      const auto lf = std::ranges::find(data, '\n');
      const bool found = lf != data.end();
      const auto n = static_cast<std::size_t>(lf - data.begin()) + (found ? 1 : 0);
      PV_TRY(write_inner(data.first(n)));
      data = data.subspan(n);
      at_line_start_ = found;
      continue;
    }
    while (!data.empty() && !escape_decision(head_)) {
      head_.push_back(data.front());
      data = data.subspan(1);
    }
    const std::optional<bool> escape = escape_decision(head_);
    if (!escape) {
      return ok();  // the line start is still undecided: wait for more
    }
    if (*escape) {
      PV_TRY(write_inner_text("- "));
    }
    PV_TRY(write_inner(head_));
    // An empty line is decided by its line feed alone, so the next octet again begins a line. This
    // must be read before head_ is cleared.
    at_line_start_ = head_.back() == '\n';
    head_.clear();
  }
  return ok();
}

Result<std::unique_ptr<WriterStage>> DashEscapeFilter::finish_stage() {
  if (!head_.empty()) {
    // A head still undecided at the end counts as unescaped: a last line of just "From", without
    // the space, goes out unchanged.
    if (escape_decision(head_).value_or(false)) {
      PV_TRY(write_inner_text("- "));
    }
    PV_TRY(write_inner(head_));
    head_.clear();
  }
  return take_inner();
}

Result<std::unique_ptr<WriterStage>> DashEscapeFilter::detach_inner() {
  return std::unexpected(Error::invalid_operation("Cannot pop DashEscapeFilter"));
}

// --- TrailingWSFilter -------------------------------------------------------------------------

TrailingWSFilter::TrailingWSFilter(std::unique_ptr<WriterStage> inner)
    : WriterStage(std::move(inner), Cookie::Nothing{}) {}

// Whitespace waits in pending_ until the next octet shows whether it ends the line. "a \t"
// followed by a line feed becomes "a" and the line feed, while in "a b" the space is released by
// the "b". What is pending at the end of a call carries over to the next.
Status TrailingWSFilter::write(std::span<const std::uint8_t> data) {
  constexpr std::size_t kFlushAt = std::size_t{1} << 16;
  position_ += data.size();
  const auto pending_ends_in_cr = [&] { return !pending_.empty() && pending_.back() == '\r'; };
  for (const std::uint8_t b : data) {
    if (b == '\n') {
      // The pending spaces and tabs end the line: they go; a CR before the LF stays.
      if (pending_ends_in_cr()) {
        out_.push_back('\r');
      }
      out_.push_back('\n');
      pending_.clear();
    } else if (b == ' ' || b == '\t' || b == '\r') {
      // A CR not followed by LF is content, and so is the whitespace before it.
      if (pending_ends_in_cr()) {
        // Releasing the old run keeps at most one CR in pending_, as its last octet. For CR CR LF
        // the first CR goes out as content and the second stays as part of the line ending.
        out_.insert(out_.end(), pending_.begin(), pending_.end());
        pending_.clear();
      }
      pending_.push_back(b);
    } else {
      out_.insert(out_.end(), pending_.begin(), pending_.end());
      pending_.clear();
      out_.push_back(b);
    }
    if (out_.size() >= kFlushAt) {
      PV_TRY(write_inner(out_));
      out_.clear();
    }
  }
  if (!out_.empty()) {
    PV_TRY(write_inner(out_));
    out_.clear();
  }
  return ok();
}

Result<std::unique_ptr<WriterStage>> TrailingWSFilter::finish_stage() {
  // An unfinished line ending in CR keeps it and the whitespace before it (it is content).
  if (!pending_.empty() && pending_.back() == '\r') {
    // This still passes through the stage below, so the Signer hashes it before its own finish
    // makes the signatures.
    PV_TRY(write_inner(pending_));
  }
  pending_.clear();
  return take_inner();
}

Result<std::unique_ptr<WriterStage>> TrailingWSFilter::detach_inner() {
  return std::unexpected(Error::invalid_operation("Cannot pop TrailingWSFilter"));
}

}  // namespace pypelvane::stream
