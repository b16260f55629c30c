// The streaming writer stack: OpenPGP messages produced into a sink without holding them in
// memory. A message is a stack of stages, each writing into the one below it; the caller writes
// into the top and finalises the stack, which finishes the stages from the top down, each
// emitting what it still owes (signatures, the last partial-body chunk, the armor footer).
//
//   VecSink out;
//   Message m = Message::create(out);
//   m = Armorer::build(std::move(m), armor::Kind::Message);
//   PV_TRY_ASSIGN(m, Signer::Builder(std::move(m), key_pair).build());   // stream/signer.h
//   PV_TRY_ASSIGN(m, LiteralWriter::build(std::move(m)));
//   PV_TRY(m.write(data));
//   PV_TRY(std::move(m).finalize());
//
// Stages accept all of what they are given or fail: the write variants of a byte writer are one
// operation here. A stack belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "openpgp/armor/armor.h"
#include "openpgp/types/error.h"
#include "openpgp/types/identifiers.h"
#include "openpgp/types/profile.h"
#include "openpgp/types/sink.h"
#include "openpgp/types/time.h"

namespace pypelvane::stream {

// What every stage carries: its level in the stack (the root is 0, every stage above its inner
// stage's level + 1) and what kind of stage it is, for the stages that look for each other.
struct Cookie {
  struct Nothing {
    friend bool operator==(const Nothing&, const Nothing&) = default;
  };
  struct Signer {
    friend bool operator==(const Signer&, const Signer&) = default;
  };
  // An armoring stage; `set_profile` is put here by a stage above that has chosen the profile
  // of the message, and handed to the armor writer at the next non-empty write.
  struct Armorer {
    std::optional<types::Profile> set_profile;
    friend bool operator==(const Armorer&, const Armorer&) = default;
  };
  // An encrypting stage: RFC9580 for SEIPD v2, RFC4880 for SEIPD v1.
  struct Encryptor {
    types::Profile profile;
    friend bool operator==(const Encryptor&, const Encryptor&) = default;
  };
  using Private = std::variant<Nothing, Signer, Armorer, Encryptor>;

  std::size_t level = 0;
  Private private_ = Nothing{};

  friend bool operator==(const Cookie&, const Cookie&) = default;
};

class WriterStage {
 public:
  WriterStage(const WriterStage&) = delete;
  WriterStage& operator=(const WriterStage&) = delete;
  virtual ~WriterStage() = default;

  // Writes all of `data` or fails.
  virtual Status write(std::span<const std::uint8_t> data) = 0;
  Status write_text(std::string_view text) {
    return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // Passes on what can be passed on without changing the output (no stage emits a chunk or a
  // block early); by default the stage below is flushed.
  virtual Status flush();

  // Finishes this stage, consuming it: writes what it still owes and returns the stage below
  // (nullptr for the root). Called exactly once, by Message::finalize or the stage above.
  virtual Result<std::unique_ptr<WriterStage>> finish_stage() = 0;

  // Removes the stage below without finishing anything, and installs one. Only the Signer
  // supports them (the LiteralWriter detaches it so that the literal framing is not hashed); the
  // cleartext line filters refuse with InvalidOperation; on other stages calling them is a bug.
  virtual Result<std::unique_ptr<WriterStage>> detach_inner();
  virtual void attach_inner(std::unique_ptr<WriterStage> inner);

  // The stage's name ("Armorer", "PartialBodyFilter", ...).
  virtual std::string_view name() const = 0;
  // The stack from this stage down, one "level name" entry per stage: "2 Signer / 1 Armorer / 0 Generic".
  std::string describe() const;

  WriterStage* inner() { return inner_.get(); }
  const WriterStage* inner() const { return inner_.get(); }
  const Cookie& cookie() const { return cookie_; }
  Cookie& cookie_mut() { return cookie_; }
  Cookie replace_cookie(Cookie c) { return std::exchange(cookie_, std::move(c)); }
  // Octets written into this stage so far.
  std::uint64_t position() const { return position_; }

 protected:
  // Level: the inner stage's + 1, or 0 without one.
  WriterStage(std::unique_ptr<WriterStage> inner, Cookie::Private kind);

  // Writes into the stage below; the I/O error "Inner writer was taken" when it is gone.
  Status write_inner(std::span<const std::uint8_t> data);
  Status write_inner_text(std::string_view text) {
    return write_inner({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // The stage below, taken out (the I/O error above when it is gone).
  Result<std::unique_ptr<WriterStage>> take_inner();

  std::unique_ptr<WriterStage> inner_;
  Cookie cookie_;
  std::uint64_t position_ = 0;
};

// The I/O error of a stage whose inner stage has been taken.
Error inner_taken();

// Puts `p` into the cookie of the first Armorer at or below `stage` (the stage building on top of
// it has chosen the message's profile: only v6 signers, or SEIPD v2). Nothing without an Armorer.
void request_armor_profile(WriterStage* stage, types::Profile p);

// A Sink over a stage, for the writers that write into a Sink (packets, armor). The stage must
// outlive it.
class StageSink final : public types::Sink {
 public:
  explicit StageSink(WriterStage& stage) : stage_(&stage) {}
  Status write(std::span<const std::uint8_t> data) override { return stage_->write(data); }
  Status flush() override { return stage_->flush(); }

 private:
  WriterStage* stage_;
};

// The handle of a stack: its top stage. Builders take a Message and return the new top.
class Message {
 public:
  // The root stage (Generic) over `sink`, which must outlive the message.
  static Message create(types::Sink& sink);
  explicit Message(std::unique_ptr<WriterStage> top);

  Status write(std::span<const std::uint8_t> data) { return top().write(data); }
  Status write_text(std::string_view text) { return top().write_text(text); }
  Status flush() { return top().flush(); }

  // Finishes every stage from the top down. The first error ends finalisation and is returned;
  // the stages below the failing one are dropped unfinished (what was written stays written).
  Status finalize() &&;

  WriterStage& top();
  std::unique_ptr<WriterStage> into_stage() && { return std::move(top_); }

 private:
  std::unique_ptr<WriterStage> top_;
};

// The root: writes straight into its sink and counts octets.
class Generic final : public WriterStage {
 public:
  explicit Generic(types::Sink& sink) : WriterStage(nullptr, Cookie::Nothing{}), sink_(&sink) {}
  Status write(std::span<const std::uint8_t> data) override;
  Status flush() override { return sink_->flush(); }
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  std::string_view name() const override { return "Generic"; }

 private:
  types::Sink* sink_;
};

// ASCII armor (armor::Writer) over the stage below, without headers. On every non-empty write a
// profile that a stage above put into the cookie is handed to the armor writer (RFC9580: no
// checksum line); the writer keeps the first one it gets. Finishing writes the footer, or nothing
// at all when nothing was written.
class Armorer final : public WriterStage {
 public:
  static Message build(Message inner, armor::Kind kind);

  Status write(std::span<const std::uint8_t> data) override;
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  std::string_view name() const override { return "Armorer"; }

  Armorer(std::unique_ptr<WriterStage> inner, armor::Kind kind);

 private:
  StageSink sink_;
  armor::Writer writer_;
};

// Writes a packet body in partial-body chunks (RFC 9580 §4.2.1.4). Data is buffered up to
// kBufferThreshold octets; while more is pending, the largest power of two not above the pending
// amount (at most kMaxChunk) goes out as a partial chunk, so every chunk but the last holds at
// least 4 MiB. Finishing writes the rest with a full length: a body of at most 4 MiB has no
// partial lengths at all.
class PartialBodyFilter final : public WriterStage {
 public:
  static constexpr std::size_t kBufferThreshold = std::size_t{4} << 20;
  static constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

  static Message build(Message inner);
  explicit PartialBodyFilter(std::unique_ptr<WriterStage> inner);

  Status write(std::span<const std::uint8_t> data) override;
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  std::string_view name() const override { return "PartialBodyFilter"; }

  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::vector<std::uint8_t> buffer_;
};

// The header fields of a literal data packet (RFC 9580 §5.9). The default is what signing uses:
// binary, no file name, no date.
struct LiteralTemplate {
  types::DataFormat format = types::DataFormat::Binary;
  std::vector<std::uint8_t> filename;  // cut to 255 octets
  std::optional<SystemTime> date;      // none: 0
};

// A literal data packet around everything written into it. When the stage below is a Signer,
// the Signer is taken out of the stack while the packet is written and only hashes the content,
// so that signatures cover the literal data alone; finishing puts it back on top of the stage
// below and returns it, and its signatures follow the literal packet.
class LiteralWriter final : public WriterStage {
 public:
  // InvalidArgument "time {:?} is not representable in OpenPGP" for a date outside 32 bits;
  // errors of the stage below.
  static Result<Message> build(Message inner, const LiteralTemplate& tmpl = {});

  Status write(std::span<const std::uint8_t> data) override;
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  std::string_view name() const override { return "LiteralWriter"; }

  // `body`: the PartialBodyFilter of the packet; `signature_writer`: the detached Signer, if any.
  LiteralWriter(std::unique_ptr<WriterStage> body, std::unique_ptr<WriterStage> signature_writer);

 private:
  std::unique_ptr<WriterStage> signature_writer_;
};

// Compresses everything written into it into the stage below: Uncompressed passes it through,
// Zip is raw DEFLATE (RFC 1951), Zlib the zlib format (RFC 1950). Finishing ends the compressed
// stream.
class Compressor final : public WriterStage {
 public:
  // UnsupportedCompressionAlgorithm for BZip2 and every other algorithm.
  static Result<Message> build(Message inner, types::CompressionAlgorithm algo, int level = 6);

  Status write(std::span<const std::uint8_t> data) override;
  Result<std::unique_ptr<WriterStage>> finish_stage() override;
  std::string_view name() const override { return "Compressor"; }

  ~Compressor() override;

  struct Deflate;

 private:
  Compressor(std::unique_ptr<WriterStage> inner, types::CompressionAlgorithm algo, std::unique_ptr<Deflate> deflate);
  Status run(std::span<const std::uint8_t> data, bool finish);

  types::CompressionAlgorithm algo_;
  std::unique_ptr<Deflate> deflate_;  // none for Uncompressed
};

}  // namespace pypelvane::stream
