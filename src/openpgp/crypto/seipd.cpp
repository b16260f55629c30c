/*
 * Encrypts and decrypts protected data as a stream, with output appended to the caller's vector.
 * Version 1 runs plaintext through a running hash and CFB together, and its decryptor holds back
 * the last 22 octets because only the end of the stream shows that they are the trailer. Version 2
 * cuts plaintext into chunks whose nonces carry a running index; a last tag binds the total
 * length. Both version 2 sides must advance the chunk and octet counters identically, and in each
 * class create comes first, then any number of updates, then one finish.
 */
#include "openpgp/crypto/seipd.h"

#include <algorithm>

#include "openpgp/crypto/random.h"
#include "openpgp/types/endian.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::crypto {

namespace {

Status check_key_size(types::SymmetricAlgorithm algo, std::span<const std::uint8_t> key) {
  PV_TRY_ASSIGN(const std::size_t ks, key_size(algo));
  if (key.size() != ks) {
    return std::unexpected(
        Error::invalid_operation("Bad key size: " + fmt::dec(key.size()) + " expected: " + fmt::dec(ks)));
  }
  return ok();
}

// Joins the schedule's IV and the chunk index as 8 big-endian octets. The index keeps nonces
// distinct under one message key, and a chunk moved to another position fails to authenticate.
std::vector<std::uint8_t> chunk_nonce(const Seipd2Schedule& s, std::uint64_t index) {
  std::vector<std::uint8_t> nonce(s.iv.size() + 8);
  std::copy(s.iv.begin(), s.iv.end(), nonce.begin());
  store_be(nonce.data() + s.iv.size(), index);
  return nonce;
}

// Associated data of the final tag: the schedule's info octets, then the plaintext length from
// offset 5 as 8 big-endian octets. For 100 octets of plaintext the last octet is 0x64 and the
// seven before it are zero.
std::array<std::uint8_t, 13> final_ad(const Seipd2Schedule& s, std::uint64_t total) {
  std::array<std::uint8_t, 13> ad{};
  std::copy(s.info.begin(), s.info.end(), ad.begin());
  store_be(ad.data() + 5, total);
  return ad;
}

}  // namespace

// --- version 1 ------------------------------------------------------------------------------------

Seipd1Encryptor::Seipd1Encryptor(Cfb cfb, std::vector<std::uint8_t> prefix)
    : cfb_(std::move(cfb)), mdc_(hash::plain_sha1()), prefix_(std::move(prefix)) {}

Result<Seipd1Encryptor> Seipd1Encryptor::create(types::SymmetricAlgorithm algo, std::span<const std::uint8_t> key) {
  PV_TRY(check_key_size(algo, key));
  PV_TRY_ASSIGN(const std::size_t bs, block_size(algo));
  PV_TRY_ASSIGN(Cfb cfb, Cfb::encryptor(algo, key));
  // The last two octets repeat the two before them. With 16-octet blocks the prefix has 18 octets,
  // where 16 and 17 copy 14 and 15.
  std::vector<std::uint8_t> prefix = random_vector(bs + 2);
  prefix[bs] = prefix[bs - 2];
  prefix[bs + 1] = prefix[bs - 1];
  return Seipd1Encryptor(std::move(cfb), std::move(prefix));
}

// Hashes the plaintext, then encrypts it onto the end of out. The resize may move the buffer, so
// the write position is kept as an offset and plaintext must not view into out.
void Seipd1Encryptor::emit(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  mdc_.update(plaintext);
  const std::size_t at = out.size();
  out.resize(at + plaintext.size());
  cfb_.update(plaintext, std::span(out).subspan(at));
}

void Seipd1Encryptor::update(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  // An empty prefix_ means it is already written, so later calls go straight to the plaintext.
  if (!prefix_.empty()) {
    emit(prefix_, out);
    prefix_.clear();
  }
  emit(plaintext, out);
}

void Seipd1Encryptor::finish(std::vector<std::uint8_t>& out) {
  // Writes the prefix even when no plaintext ever came, so an empty message still has one.
  update({}, out);
  std::array<std::uint8_t, kMdcPacketSize> mdc{};
  mdc[0] = kMdcHeader[0];
  mdc[1] = kMdcHeader[1];
  // The digest covers the prefix, the plaintext and these two header octets, but not itself.
  mdc_.update(kMdcHeader);
  (void)mdc_.digest_into(std::span(mdc).subspan(2));
  const std::size_t at = out.size();
  out.resize(at + mdc.size());
  cfb_.update(mdc, std::span(out).subspan(at));
}

Seipd1Decryptor::Seipd1Decryptor(Cfb cfb, hash::Context mdc) : cfb_(std::move(cfb)), mdc_(std::move(mdc)) {}

Result<std::size_t> Seipd1Decryptor::prefix_size(types::SymmetricAlgorithm algo) {
  PV_TRY_ASSIGN(const std::size_t bs, block_size(algo));
  return bs + 2;
}

Result<Seipd1Decryptor> Seipd1Decryptor::create(std::optional<types::SymmetricAlgorithm> algo,
                                                std::span<const std::uint8_t> key,
                                                std::span<const std::uint8_t> prefix, QuickCheck quick_check) {
  if (!algo) {
    return std::unexpected(Error::invalid_operation("Trying to decrypt a SEIPDv1 packet: no symmetric algorithm given"));
  }
  PV_TRY(check_key_size(*algo, key));
  PV_TRY_ASSIGN(const std::size_t ps, prefix_size(*algo));
  PV_TRY_ASSIGN(Cfb cfb, Cfb::decryptor(*algo, key));
  if (prefix.size() < ps) {
    return std::unexpected(Error::invalid_session_key("Decryption failed"));
  }
  std::vector<std::uint8_t> plain(ps);
  cfb.update(prefix.first(ps), plain);
  // For 16-octet blocks ps is 18, so this compares octet 17 with 15 and 16 with 14. It runs before
  // any authentication.
  if (quick_check == QuickCheck::Require && (plain[ps - 1] != plain[ps - 3] || plain[ps - 2] != plain[ps - 4])) {
    return std::unexpected(Error::invalid_session_key("Decryption failed"));
  }
  // The hash starts with the decrypted prefix, as the encryptor's does; without it no digest would
  // match.
  hash::Context mdc = hash::plain_sha1();
  mdc.update(plain);
  return Seipd1Decryptor(std::move(cfb), std::move(mdc));
}

std::array<std::uint8_t, 20> Seipd1Decryptor::digest() const {
  // Finalizing works on a copy, so mdc_ can take more data afterwards.
  hash::Context copy = mdc_;
  std::array<std::uint8_t, 20> d{};
  (void)copy.digest_into(d);
  return d;
}

void Seipd1Decryptor::update(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
  const std::size_t old_tail = tail_.size();
  tail_.resize(old_tail + ciphertext.size());
  cfb_.update(ciphertext, std::span(tail_).subspan(old_tail));
  // Keeps the newest 22 octets and releases the rest. With 22 held and 10 arriving, 32 are present
  // and the oldest 10 are hashed and appended to out; with 22 or fewer nothing leaves.
  if (tail_.size() > kMdcPacketSize) {
    const std::size_t release = tail_.size() - kMdcPacketSize;
    const std::span<const std::uint8_t> plain(tail_.data(), release);
    mdc_.update(plain);
    out.insert(out.end(), plain.begin(), plain.end());
    tail_.erase(tail_.begin(), tail_.begin() + static_cast<std::ptrdiff_t>(release));
  }
}

Status Seipd1Decryptor::finish() {
  // A tail shorter than 22 octets means the stream ended too early to hold the trailer.
  if (tail_.size() != kMdcPacketSize || tail_[0] != kMdcHeader[0] || tail_[1] != kMdcHeader[1]) {
    return std::unexpected(Error::manipulated_message());
  }
  // The header octets stayed in the tail, so update has not hashed them yet; they go in before the
  // digest is taken.
  mdc_.update(std::span(tail_).first(2));
  const auto computed = digest();
  if (!types::constant_time_equal(computed, std::span(tail_).subspan(2))) {
    return std::unexpected(Error::manipulated_message());
  }
  tail_.clear();
  return ok();
}

// --- version 2 ------------------------------------------------------------------------------------

Seipd2Encryptor::Seipd2Encryptor(Aead aead, Seipd2Schedule schedule, std::size_t chunk_size)
    : aead_(std::move(aead)), schedule_(std::move(schedule)), chunk_size_(chunk_size), chunk_(chunk_size) {}

Result<Seipd2Encryptor> Seipd2Encryptor::create(const Seipd2Params& p, std::span<const std::uint8_t> session_key) {
  PV_TRY_ASSIGN(Seipd2Schedule s, seipd2_schedule(session_key, p.cipher, p.mode, p.chunk_size_octet, p.salt));
  PV_TRY_ASSIGN(Aead aead, Aead::create(p.cipher, p.mode, s.message_key.span()));
  // The size octet is an exponent: 0 gives chunks of 64 octets, 6 gives 4096.
  return Seipd2Encryptor(std::move(aead), std::move(s), std::size_t{1} << (p.chunk_size_octet + 6));
}

Status Seipd2Encryptor::seal_chunk(std::vector<std::uint8_t>& out) {
  const auto nonce = chunk_nonce(schedule_, chunks_);
  const std::size_t at = out.size();
  out.resize(at + fill_ + kAeadTagSize);
  // The nonce uses the index before it is incremented, so the first chunk is number 0.
  PV_TRY(aead_.encrypt(nonce, schedule_.info, chunk_.span().first(fill_), std::span(out).subspan(at)));
  total_ += fill_;
  ++chunks_;
  // Clears the used plaintext at once; the buffer itself is reused for the next chunk.
  types::secure_wipe(chunk_.data(), fill_);
  fill_ = 0;
  return ok();
}

Status Seipd2Encryptor::update(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out) {
  while (!plaintext.empty()) {
    const std::size_t take = std::min(plaintext.size(), chunk_size_ - fill_);
    std::copy(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(take), chunk_.data() + fill_);
    fill_ += take;
    plaintext = plaintext.subspan(take);
    // A chunk is sealed as soon as it fills, so after a successful update fill_ is below
    // chunk_size_ and finish never writes an empty chunk.
    if (fill_ == chunk_size_) {
      PV_TRY(seal_chunk(out));
    }
  }
  return ok();
}

Status Seipd2Encryptor::finish(std::vector<std::uint8_t>& out) {
  if (fill_ > 0) {
    PV_TRY(seal_chunk(out));
  }
  // The final tag takes the index after the last chunk. An empty message is just this tag, with
  // index 0 and total 0.
  const auto nonce = chunk_nonce(schedule_, chunks_);
  const auto ad = final_ad(schedule_, total_);
  const std::size_t at = out.size();
  out.resize(at + kAeadTagSize);
  return aead_.encrypt(nonce, ad, {}, std::span(out).subspan(at));
}

Seipd2Decryptor::Seipd2Decryptor(Aead aead, Seipd2Schedule schedule, std::size_t chunk_size)
    : aead_(std::move(aead)), schedule_(std::move(schedule)), chunk_size_(chunk_size) {}

Result<Seipd2Decryptor> Seipd2Decryptor::create(const Seipd2Params& p, std::span<const std::uint8_t> session_key) {
  PV_TRY_ASSIGN(Seipd2Schedule s, seipd2_schedule(session_key, p.cipher, p.mode, p.chunk_size_octet, p.salt));
  PV_TRY_ASSIGN(Aead aead, Aead::create(p.cipher, p.mode, s.message_key.span()));
  return Seipd2Decryptor(std::move(aead), std::move(s), std::size_t{1} << (p.chunk_size_octet + 6));
}

// Finds the next piece from sizes alone. With 64-octet chunks the lookahead is 96, and 100 octets
// of plaintext make 80 + 52 + 16 = 148 octets: 148 gives 80, the remaining 68 give 52, and the
// last 16 are the final tag.
Result<std::size_t> Seipd2Decryptor::next_step(std::size_t available) const {
  if (done_) {
    // Nothing may follow the final tag.
    if (available == 0) {
      return 0;
    }
    return std::unexpected(Error::manipulated_message());
  }
  if (available >= lookahead()) {
    return chunk_size_ + kAeadTagSize;
  }
  // Fewer than a lookahead: this is the rest, a last chunk (if any) and the final tag.
  if (available < kAeadTagSize) {
    return std::unexpected(Error::manipulated_message());
  }
  if (available == kAeadTagSize) {
    return available;
  }
  const std::size_t chunk = available - kAeadTagSize;
  // The piece includes its own tag, so it must exceed 16 octets; an empty chunk is refused.
  if (chunk <= kAeadTagSize) {
    return std::unexpected(Error::manipulated_message());
  }
  return chunk;
}

Status Seipd2Decryptor::open_chunk(std::span<const std::uint8_t> chunk_and_tag, std::span<std::uint8_t> out) {
  if (done_ || chunk_and_tag.size() <= kAeadTagSize || chunk_and_tag.size() > chunk_size_ + kAeadTagSize) {
    return std::unexpected(Error::manipulated_message());
  }
  const auto nonce = chunk_nonce(schedule_, chunks_);
  // The counters below move only after authentication succeeds. Since total_ grows by out.size(),
  // out must be exactly 16 octets shorter than the input.
  PV_TRY(aead_.decrypt(nonce, schedule_.info, chunk_and_tag, out));
  ++chunks_;
  total_ += out.size();
  return ok();
}

Status Seipd2Decryptor::check_final_tag(std::span<const std::uint8_t> tag) {
  if (done_ || tag.size() != kAeadTagSize) {
    return std::unexpected(Error::manipulated_message());
  }
  const auto nonce = chunk_nonce(schedule_, chunks_);
  // Binding the chunk count and total length makes a stream cut at a chunk boundary fail here.
  const auto ad = final_ad(schedule_, total_);
  std::array<std::uint8_t, 0> none{};
  PV_TRY(aead_.decrypt(nonce, ad, tag, none));
  done_ = true;
  return ok();
}

Status Seipd2Decryptor::drain(bool at_end, std::vector<std::uint8_t>& out) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t available = pending_.size() - pos;
    // Below a full lookahead, the octets held might be a short last chunk and the final tag, which
    // only the end of input can settle.
    if (!at_end && available < lookahead()) {
      break;
    }
    PV_TRY_ASSIGN(const std::size_t step, next_step(available));
    if (step == 0) {
      break;
    }
    const auto piece = std::span(pending_).subspan(pos, step);
    // Exactly 16 octets can be left only at the end, since the lookahead is always larger.
    if (available == kAeadTagSize) {
      PV_TRY(check_final_tag(piece));
    } else {
      // Plaintext goes to a temporary buffer first, so out receives it only once the chunk has
      // authenticated.
      types::SecretBytes plain(step - kAeadTagSize);
      PV_TRY(open_chunk(piece, plain.span()));
      out.insert(out.end(), plain.span().begin(), plain.span().end());
    }
    pos += step;
  }
  // Consumed octets are removed in one go after the loop, not once per chunk.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
  return ok();
}

Status Seipd2Decryptor::update(std::span<const std::uint8_t> ciphertext, std::vector<std::uint8_t>& out) {
  // Take in no more than fills one lookahead: then a chunk is taken, so at most one chunk with
  // two tags is ever held.
  while (!ciphertext.empty()) {
    const std::size_t room = pending_.size() < lookahead() ? lookahead() - pending_.size() : 1;
    const std::size_t take = std::min(ciphertext.size(), room);
    pending_.insert(pending_.end(), ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(take));
    ciphertext = ciphertext.subspan(take);
    PV_TRY(drain(false, out));
  }
  return ok();
}

Status Seipd2Decryptor::finish(std::vector<std::uint8_t>& out) {
  PV_TRY(drain(true, out));
  // Without a verified final tag the message counts as truncated, whatever chunks were already
  // opened.
  if (!done_) {
    return std::unexpected(Error::manipulated_message());
  }
  return ok();
}

}  // namespace pypelvane::crypto
