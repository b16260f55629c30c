// The signing stage of the writer stack: inline-signed messages (one-pass signatures, the data,
// the signatures), detached signatures, and cleartext-signed text (RFC 9580 §7).
//
//   Message m = Message::create(out);
//   m = Armorer::build(std::move(m), armor::Kind::Signature);
//   PV_TRY_ASSIGN(m, Signer::Builder(std::move(m), key_pair).detached().build());
//   PV_TRY(m.write(data));
//   PV_TRY(std::move(m).finalize());      // the signature goes out here
//
// The data is hashed as it passes; nothing of it is kept. The key signers are borrowed: they must
// outlive the message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/crypto/hash.h"
#include "openpgp/stream/writer.h"
#include "openpgp/sig/hashing.h"
#include "openpgp/sig/signing.h"
#include "openpgp/types/time.h"

namespace pypelvane::stream {

class Signer final : public WriterStage {
 public:
  enum class Mode : std::uint8_t { Inline, Detached, Cleartext };

  class Builder {
   public:
    // The acceptable hash algorithms start as SHA512, SHA384, SHA256, SHA224, SHA1, RipeMD, MD5
    // and are narrowed to what every signer accepts.
    Builder(Message inner, sig::KeySigner& signer);
    Builder& add_signer(sig::KeySigner& signer);
    Builder& detached() { mode_ = Mode::Detached; return *this; }
    Builder& cleartext() { mode_ = Mode::Cleartext; return *this; }
    // The hash algorithm every signature uses (default: the first acceptable one).
    Builder& hash_algo(types::HashAlgorithm h) { hash_ = h; return *this; }
    // The creation time of every signature (default: the time each one is made).
    Builder& creation_time(SystemTime t) { time_ = t; return *this; }
    // The fields every signature starts from (default: an empty builder of type Binary).
    Builder& signature_template(sig::SignatureBuilder t) { template_ = std::move(t); return *this; }

    // Chooses the hash, creates the contexts (v6: with a fresh salt), and writes the one-pass
    // signatures (inline) or the cleartext header (cleartext). NoAcceptableHash when the signers
    // share no acceptable hash or the chosen one is not acceptable; UnsupportedHashAlgorithm for a
    // v6 signer and a hash without a v6 salt size; "time {:?} is not representable in OpenPGP"
    // for a creation time outside 32 bits; errors of the stage below. In cleartext mode the
    // returned top is a TrailingWSFilter over the Signer.
    Result<Message> build() &&;

   private:
    Message inner_;
    std::vector<sig::KeySigner*> signers_;
    std::vector<types::HashAlgorithm> acceptable_;
    Mode mode_ = Mode::Inline;
    std::optional<types::HashAlgorithm> hash_;
    std::optional<SystemTime> time_;
    sig::SignatureBuilder template_{types::SignatureType::Binary};
  };

  Status write(std::span<const std::uint8_t> data) override;
  Status flush() override;
  // Writes the signatures, last signer first, so that each one-pass signature is matched by the
  // innermost signature (cleartext: after the text and a line feed, in an armored block that
  // always has a checksum line). The failure of one signature ends the finish; the ones already
  // written stay in the output.
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  Result<std::unique_ptr<WriterStage>> detach_inner() override;
  void attach_inner(std::unique_ptr<WriterStage> inner) override;
  std::string_view name() const override { return "Signer"; }

 private:
  struct Entry {
    sig::KeySigner* signer;
    types::HashAlgorithm hash;
    std::vector<std::uint8_t> salt;  // v6; empty for v4
  };
  struct Hashing {
    sig::DocumentHashing mode;
    crypto::hash::Context ctx;
    std::vector<std::uint8_t> salt;
  };

  Signer(std::unique_ptr<WriterStage> inner, Mode mode, sig::SignatureBuilder tmpl, std::vector<Entry> signers,
         std::vector<Hashing> hashes, std::optional<types::Timestamp> time);

  Mode mode_;
  sig::SignatureBuilder template_;
  std::vector<Entry> signers_;
  std::vector<Hashing> hashes_;
  std::optional<types::Timestamp> time_;
};

// Dash escaping of cleartext-signed text (RFC 9580 §7.2): a line that begins with "-" or
// "From " is written with "- " in front. Holds at most the first five octets of a line.
class DashEscapeFilter final : public WriterStage {
 public:
  explicit DashEscapeFilter(std::unique_ptr<WriterStage> inner);
  Status write(std::span<const std::uint8_t> data) override;
  // Writes an unfinished last line (escaped the same way) without adding a line feed.
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  // InvalidOperation "Cannot pop DashEscapeFilter".
  Result<std::unique_ptr<WriterStage>> detach_inner() override;
  std::string_view name() const override { return "DashEscapeFilter"; }

 private:
  bool at_line_start_ = true;
  std::vector<std::uint8_t> head_;  // the undecided start of a line (under five octets)
};

// Removes spaces and tabs at the end of every line (before the CR of a CR LF ending), as the
// cleartext framework hashes lines without them (RFC 9580 §7.1). Holds only the trailing
// whitespace it has not yet seen the end of.
class TrailingWSFilter final : public WriterStage {
 public:
  explicit TrailingWSFilter(std::unique_ptr<WriterStage> inner);
  Status write(std::span<const std::uint8_t> data) override;
  // Strips the trailing whitespace of an unfinished last line and writes it without an ending.
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  // InvalidOperation "Cannot pop TrailingWSFilter".
  Result<std::unique_ptr<WriterStage>> detach_inner() override;
  std::string_view name() const override { return "TrailingWSFilter"; }

 private:
  // Spaces and tabs, then possibly one CR: what may still turn out to be the end of a line.
  std::vector<std::uint8_t> pending_;
  std::vector<std::uint8_t> out_;
};

}  // namespace pypelvane::stream
