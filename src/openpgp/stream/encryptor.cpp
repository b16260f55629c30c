/*
 * Turns a message writer into one that encrypts: plaintext written to the resulting stage comes
 * out below it as an encrypted container preceded by packets that carry its session key. The
 * builder gathers recipients, passwords and an optional session key, picks container version 1 or
 * 2, and writes everything that must stand before the ciphertext. The stage it returns then passes
 * each write through a cipher layer and a partial-length body filter to the original sink.
 * Finishing the stage is required, since only then does the cipher layer emit its closing octets
 * and the body end.
 */
#include "openpgp/stream/encryptor.h"

#include <algorithm>
#include <array>

#include "openpgp/crypto/aead.h"
#include "openpgp/crypto/random.h"
#include "openpgp/crypto/symmetric.h"
#include "openpgp/keys/session.h"
#include "openpgp/packet/header.h"
#include "openpgp/packet/key.h"
#include "openpgp/packet/s2k.h"
#include "openpgp/serialize/serialize.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::stream {

namespace {

// The SEIPD v2 salt (RFC 9580 §5.13.2).
constexpr std::size_t kSaltSize = 32;
// The S2K of every SKESK: iterated and salted SHA256 over 65011712 octets (coded count 255).
constexpr std::uint8_t kS2kCount = 255;

types::Features fallback_features(const packet::Key& key) {
  // RFC 9580 §5.2.3.32: a version 6 key without a Features subpacket implies SEIPD v2; nothing
  // is implied for older keys beyond SEIPD v1.
  types::Features f;
  // Set for version 6 keys too, so the result is never empty.
  f.set(types::Features::kSeipdV1);
  if (key.version == 6) {
    f.set(types::Features::kSeipdV2);
  }
  return f;
}

// Whether the first octet of `f` announces SEIPD v2.
bool announces_v2(const types::Features& f) { return !f.octets().empty() && (f.octets()[0] & 0x08) != 0; }

// Draws a fresh salt on every call, so two SKESKs made from the same password still derive
// different keys.
packet::S2K password_s2k() {
  std::array<std::uint8_t, 8> salt{};
  const auto r = crypto::random_vector(salt.size());
  std::copy(r.begin(), r.end(), salt.begin());
  return packet::S2K::iterated(types::HashAlgorithm::SHA256, salt, packet::S2K::decode_count(kS2kCount));
}

// Serializes the whole packet in memory first, so a packet that cannot be serialized leaves
// nothing of itself in the output.
Status write_packet(WriterStage& below, packet::Packet p) {
  std::vector<std::uint8_t> octets;
  PV_TRY(serialize::serialize(p, octets));
  return below.write(octets);
}

}  // namespace

// The fallback reads the member key_, because the parameter has been moved from by then; key_ must
// therefore stay declared before features_. Only the public part is kept, which is all that
// encrypting needs.
MessageRecipient::MessageRecipient(packet::Key key, std::optional<types::Features> features)
    : key_(std::move(key)), features_(features ? std::move(*features) : fallback_features(key_)) {
  key_.secret.reset();
}

Result<types::Fingerprint> MessageRecipient::fingerprint() const { return packet::key_fingerprint(key_); }

Encryptor::Builder::Builder(Message inner, std::vector<MessageRecipient> recipients)
    : inner_(std::move(inner)), recipients_(std::move(recipients)) {}

Encryptor::Builder& Encryptor::Builder::add_password(std::span<const std::uint8_t> password) {
  passwords_.push_back(crypto::SealedBytes::seal(password));
  return *this;
}

Encryptor::Builder& Encryptor::Builder::add_password(crypto::SealedBytes password) {
  passwords_.push_back(std::move(password));
  return *this;
}

Encryptor::Encryptor(std::unique_ptr<WriterStage> body, types::Profile profile, Layer layer)
    : WriterStage(std::move(body), Cookie::Encryptor{profile}), layer_(std::move(layer)) {}

// Consumes the builder. The argument checks come before the first write, but a failure further
// down, say at the second recipient's PKESK, leaves the earlier packets already written below.
Result<Message> Encryptor::Builder::build() && {
  if (recipients_.empty() && passwords_.empty() && !session_key_) {
    return std::unexpected(Error::invalid_operation("Neither recipients, passwords, nor session key given"));
  }

  // RFC 9580 §5.13: v2 only when every recipient supports it; passwords do not count.
  std::optional<types::AEADAlgorithm> mode = aead_;
  // A mode set by the caller wins without looking at features. The emptiness test matters because
  // all_of is true for an empty list: a message with passwords only would otherwise switch to
  // version 2. One version 4 key on fallback features among version 6 keys is enough to keep
  // version 1.
  if (!mode && !recipients_.empty() &&
      std::ranges::all_of(recipients_, [](const MessageRecipient& r) { return announces_v2(r.features()); })) {
    mode = types::AEADAlgorithm::OCB;
  }

  PV_TRY_ASSIGN(const std::size_t key_size, crypto::key_size(sym_));
  if (mode) {
    // Refused before anything is written rather than when the layer is keyed.
    PV_TRY(crypto::check_aead_pair(sym_, *mode));
  }
  types::SecretBytes session_key;
  if (session_key_) {
    if (session_key_->size() != key_size) {
      return std::unexpected(Error::invalid_operation(sym_.display() + " requires a " + fmt::dec(key_size * 8) +
                                                      " bit key, but session key has " +
                                                      fmt::dec(session_key_->size())));
    }
    session_key = std::move(*session_key_);
    session_key_.reset();
  } else {
    PV_TRY_ASSIGN(session_key, keys::generate_session_key(sym_));
  }

  std::unique_ptr<WriterStage> below = std::move(inner_).into_stage();
  std::vector<std::uint8_t> salt;
  if (mode) {
    request_armor_profile(below.get(), types::Profile::RFC9580);
    salt = crypto::random_vector(kSaltSize);
  }

  // v2: PKESK v6 naming the fingerprint; v1: PKESK v3 with the cipher inside, naming the key ID.
  const std::optional<types::SymmetricAlgorithm> pkesk_algo = mode ? std::nullopt : std::optional(sym_);
  for (const MessageRecipient& r : recipients_) {
    PV_TRY_ASSIGN(packet::PKESK p, keys::make_pkesk(r.key(), pkesk_algo, session_key.span()));
    PV_TRY(write_packet(*below, packet::Packet(types::Tag::PKESK, std::move(p))));
  }
  // Each password wraps the same session key as the PKESKs, so any one of them opens the message.
  // The unsealed copy lives for one iteration only.
  for (const crypto::SealedBytes& password : passwords_) {
    const packet::S2K s2k = password_s2k();
    const types::SecretBytes plain = password.unseal();
    PV_TRY_ASSIGN(packet::SKESK s, mode ? keys::encrypt_with_password(sym_, *mode, s2k, plain.span(), session_key.span())
                                : keys::encrypt_with_password(sym_, s2k, plain.span(), sym_, session_key.span()));
    PV_TRY(write_packet(*below, packet::Packet(types::Tag::SKESK, std::move(s))));
  }

  // Only the tag octet is written directly; the length is left to the filter, as the size of the
  // body is not known yet.
  const std::uint8_t ctb = packet::CTB::new_format_for(types::Tag::SEIP).octet();
  PV_TRY(below->write({&ctb, 1}));
  auto body = std::make_unique<PartialBodyFilter>(std::move(below));

  if (mode) {
    // These 36 octets (4 fields and the 32 octet salt) go to the body unencrypted. The layer below
    // must be created with the same values, since a reader derives the message key from what the
    // header says.
    std::vector<std::uint8_t> header = {2, sym_.octet(), mode->octet(), kChunkSizeOctet};
    header.insert(header.end(), salt.begin(), salt.end());
    PV_TRY(body->write(header));
    PV_TRY_ASSIGN(crypto::Seipd2Encryptor layer,
                  crypto::Seipd2Encryptor::create({sym_, *mode, kChunkSizeOctet, salt}, session_key.span()));
    session_key = types::SecretBytes();  // the layer holds the derived message key and IV
    return Message(std::unique_ptr<WriterStage>(new Encryptor(std::move(body), types::Profile::RFC9580, std::move(layer))));
  }

  const std::uint8_t version = 1;
  PV_TRY(body->write({&version, 1}));
  PV_TRY_ASSIGN(crypto::Seipd1Encryptor layer, crypto::Seipd1Encryptor::create(sym_, session_key.span()));
  session_key = types::SecretBytes();  // the layer holds the keyed cipher
  // The quick-check prefix (block size random octets, the last two repeated), encrypted and
  // hashed into the modification detection code like the data.
  std::vector<std::uint8_t> prefix;
  // With no data, the update yields just the prefix. It goes straight to the body, so position_
  // does not count it.
  layer.update({}, prefix);
  PV_TRY(body->write(prefix));
  return Message(std::unique_ptr<WriterStage>(new Encryptor(std::move(body), types::Profile::RFC4880, std::move(layer))));
}

// Encrypts in slices of at most kSlice octets, which bounds how much plaintext one round adds to
// out_: kSlice + 1 octets take two rounds, the second with a single octet. position_ counts
// plaintext and advances before anything is written, so it is not rolled back on failure.
Status Encryptor::write(std::span<const std::uint8_t> data) {
  position_ += data.size();
  while (!data.empty()) {
    const auto piece = data.first(std::min(kSlice, data.size()));
    data = data.subspan(piece.size());
    out_.clear();
    if (auto* v1 = std::get_if<crypto::Seipd1Encryptor>(&layer_)) {
      v1->update(piece, out_);
    } else {
      PV_TRY(std::get<crypto::Seipd2Encryptor>(layer_).update(piece, out_));
    }
    PV_TRY(write_inner(out_));
  }
  return ok();
}

Result<std::unique_ptr<WriterStage>> Encryptor::finish_stage() {
  out_.clear();
  if (auto* v1 = std::get_if<crypto::Seipd1Encryptor>(&layer_)) {
    v1->finish(out_);
  } else {
    PV_TRY(std::get<crypto::Seipd2Encryptor>(layer_).finish(out_));
  }
  // The closing octets have to go out while the body is still attached; after take_inner there is
  // nothing to write to.
  PV_TRY(write_inner(out_));
  // Swapping with an empty vector releases the capacity, which clear would keep.
  std::vector<std::uint8_t>().swap(out_);
  PV_TRY_ASSIGN(auto body, take_inner());
  // Ends the partial-length body and hands on the stage this yields, so the caller can continue
  // from there.
  return body->finish_stage();
}

}  // namespace pypelvane::stream
