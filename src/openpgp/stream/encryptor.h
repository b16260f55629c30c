// The encrypting stage of the writer stack: session key packets for every recipient key and
// password, then a SEIPD packet (RFC 9580 §5.13) around everything written above it.
//
//   Message m = Message::create(out);
//   m = Armorer::build(std::move(m), armor::Kind::Message);
//   PV_TRY_ASSIGN(m, Encryptor::Builder(std::move(m), {MessageRecipient(subkey, features)})
//                        .add_password(password)
//                        .build());
//   PV_TRY_ASSIGN(m, LiteralWriter::build(std::move(m)));
//   PV_TRY(m.write(data));
//   PV_TRY(std::move(m).finalize());   // the MDC or the final tag, the last chunk, the footer
//
// The format follows the recipients: SEIPD v2 (AES-256, OCB, 4096-octet chunks) when every one of
// them announces it, SEIPD v1 (CFB with a modification detection code) otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "openpgp/crypto/sealed.h"
#include "openpgp/crypto/seipd.h"
#include "openpgp/packet/packet.h"
#include "openpgp/stream/writer.h"
#include "openpgp/types/bitfield.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fingerprint.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/secret.h"

namespace pypelvane::stream {

// One key to encrypt to, with the features its certificate announces for it.
class MessageRecipient {
 public:
  // `key` must be an encryption key (only its public part is kept). `features`: what the
  // certificate announces; none when it announces nothing, which counts as SEIPD v1 and v2 for a
  // version 6 key and as SEIPD v1 alone for an older one (RFC 9580 §5.2.3.32: only version 6 keys
  // imply support for v2).
  explicit MessageRecipient(packet::Key key, std::optional<types::Features> features = std::nullopt);

  const packet::Key& key() const { return key_; }
  // The handle a version 6 PKESK names.
  Result<types::Fingerprint> fingerprint() const;
  // The features the choice of format uses (the fallback applied).
  const types::Features& features() const { return features_; }

 private:
  packet::Key key_;
  types::Features features_;
};

class Encryptor final : public WriterStage {
 public:
  // The chunk size octet of the v2 data written here: 2^(6+6) = 4096-octet chunks.
  static constexpr std::uint8_t kChunkSizeOctet = 6;
  // Plaintext encrypted and passed on at a time, so that a write of any size holds at most this
  // much ciphertext besides what the framing below buffers.
  static constexpr std::size_t kSlice = std::size_t{1} << 16;

  class Builder {
   public:
    // `recipients` may be empty when passwords or a session key are given.
    Builder(Message inner, std::vector<MessageRecipient> recipients);
    // Passwords, each getting an SKESK, in the order added. Kept sealed.
    Builder& add_password(std::span<const std::uint8_t> password);
    Builder& add_password(crypto::SealedBytes password);
    // The cipher of the data (default AES256).
    Builder& symmetric_algo(types::SymmetricAlgorithm a) { sym_ = a; return *this; }
    // An AEAD mode: the data is then SEIPD v2 with it, whatever the recipients announce.
    Builder& aead_algo(types::AEADAlgorithm a) { aead_ = a; return *this; }
    // A session key of the caller's (default: a fresh one of the cipher's key size).
    Builder& session_key(types::SecretBytes key) { session_key_ = std::move(key); return *this; }

    // Chooses the format, writes one PKESK per recipient and one SKESK per password (S2K:
    // iterated and salted SHA256, 65011712 octets) into the stage below, opens the SEIPD packet
    // and returns the encrypting stage on top. SEIPD v2 asks the Armorer below for the RFC9580
    // profile (no armor checksum). The session key is wiped once the encrypting layer is keyed.
    // Errors, before anything is written: InvalidOperation "Neither recipients, passwords, nor
    // session key given"; UnsupportedSymmetricAlgorithm; InvalidOperation "{} requires a {} bit
    // key, but session key has {}"; the cipher and mode errors of an AEAD choice. Then the errors
    // of the session key packets (the packets already written stay) and of the stage below.
    Result<Message> build() &&;

   private:
    Message inner_;
    std::vector<MessageRecipient> recipients_;
    std::vector<crypto::SealedBytes> passwords_;
    types::SymmetricAlgorithm sym_ = types::SymmetricAlgorithm::AES256;
    std::optional<types::AEADAlgorithm> aead_;
    std::optional<types::SecretBytes> session_key_;
  };

  // Encrypts `data` in slices of at most kSlice octets, passing each slice's ciphertext on.
  Status write(std::span<const std::uint8_t> data) override;
  // v1: the encrypted modification detection code packet; v2: the last chunk and the final tag.
  // Then the last partial-body chunk; returns the stage below the SEIPD packet.
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  std::string_view name() const override { return "Encryptor"; }

 private:
  using Layer = std::variant<crypto::Seipd1Encryptor, crypto::Seipd2Encryptor>;
  Encryptor(std::unique_ptr<WriterStage> body, types::Profile profile, Layer layer);

  Layer layer_;
  std::vector<std::uint8_t> out_;  // the ciphertext of one slice
};

}  // namespace pypelvane::stream
