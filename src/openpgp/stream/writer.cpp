/*
 * Turns bytes written at the top of a stack of stages into an OpenPGP stream in a sink. Each stage
 * owns the one below through inner_, so a write travels down by nested calls and is framed,
 * armored or compressed on the way. Finishing runs in the same direction: a stage emits its tail
 * into the stage below, then gives up ownership of it, and Message::finalize repeats this until
 * the root returns null. Stages also talk sideways through their cookies, which is how a Signer is
 * recognised and how an armor profile reaches the Armorer.
 */
#include "openpgp/stream/writer.h"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "openpgp/packet/header.h"
#include "openpgp/types/invariant.h"

namespace pypelvane::stream {

// --- the stage framework ----------------------------------------------------------------------

WriterStage::WriterStage(std::unique_ptr<WriterStage> inner, Cookie::Private kind) : inner_(std::move(inner)) {
  cookie_.level = inner_ ? inner_->cookie().level + 1 : 0;
  cookie_.private_ = std::move(kind);
}

Status WriterStage::flush() { return inner_ ? inner_->flush() : ok(); }

Result<std::unique_ptr<WriterStage>> WriterStage::detach_inner() { invariant_failed("Only implemented by Signer"); }

void WriterStage::attach_inner(std::unique_ptr<WriterStage>) { invariant_failed("Only implemented by Signer"); }

std::string WriterStage::describe() const {
  std::string out;
  for (const WriterStage* s = this; s != nullptr; s = s->inner()) {
    if (!out.empty()) {
      out += " / ";
    }
    out += std::to_string(s->cookie().level);
    out += ' ';
    out += s->name();
  }
  return out;
}

Error inner_taken() { return Error::io(IoErrorKind::Other, "Inner writer was taken"); }

// Only the nearest Armorer is told. The request just waits in its cookie, so a second request
// before the next non-empty write replaces the first.
void request_armor_profile(WriterStage* stage, types::Profile p) {
  for (WriterStage* s = stage; s != nullptr; s = s->inner()) {
    if (auto* a = std::get_if<Cookie::Armorer>(&s->cookie_mut().private_)) {
      a->set_profile = p;
      return;
    }
  }
}

Status WriterStage::write_inner(std::span<const std::uint8_t> data) {
  if (!inner_) {
    return std::unexpected(inner_taken());
  }
  return inner_->write(data);
}

// Leaves inner_ null, so a later write_inner or take_inner on this stage returns the inner_taken
// error instead of dereferencing nothing.
Result<std::unique_ptr<WriterStage>> WriterStage::take_inner() {
  if (!inner_) {
    return std::unexpected(inner_taken());
  }
  return std::move(inner_);
}

// --- Message ----------------------------------------------------------------------------------

Message Message::create(types::Sink& sink) { return Message(std::make_unique<Generic>(sink)); }

Message::Message(std::unique_ptr<WriterStage> top) : top_(std::move(top)) {
  PV_CHECK(top_ != nullptr, "a message has a top stage");
}

WriterStage& Message::top() {
  PV_CHECK(top_ != nullptr, "the message was consumed");
  return *top_;
}

Status Message::finalize() && {
  // Moving top_ out first means the message counts as consumed even when a stage fails: later
  // calls to top() then hit its check.
  std::unique_ptr<WriterStage> stage = std::move(top_);
  while (stage) {
    PV_TRY_ASSIGN(auto below, stage->finish_stage());
    stage = std::move(below);
  }
  return ok();
}

// --- the root ---------------------------------------------------------------------------------

Status Generic::write(std::span<const std::uint8_t> data) {
  // As in the other stages, position_ advances only after the write below has succeeded, so a
  // failed write is not counted.
  PV_TRY(sink_->write(data));
  position_ += data.size();
  return ok();
}

Result<std::unique_ptr<WriterStage>> Generic::finish_stage() {
  PV_TRY(sink_->flush());
  return std::unique_ptr<WriterStage>();
}

// --- Armorer ----------------------------------------------------------------------------------

Armorer::Armorer(std::unique_ptr<WriterStage> inner, armor::Kind kind)
    : WriterStage(std::move(inner), Cookie::Armorer{}), sink_(*inner_), writer_(sink_, kind) {}

Message Armorer::build(Message inner, armor::Kind kind) {
  return Message(std::make_unique<Armorer>(std::move(inner).into_stage(), kind));
}

Status Armorer::write(std::span<const std::uint8_t> data) {
  // An empty write returns before the cookie is read, so a pending profile request stays there for
  // the first real data.
  if (data.empty()) {
    return ok();
  }
  if (auto* a = std::get_if<Cookie::Armorer>(&cookie_.private_); a != nullptr && a->set_profile) {
    writer_.set_profile(*a->set_profile);
    a->set_profile.reset();
  }
  PV_TRY(writer_.write(data));
  position_ += data.size();
  return ok();
}

Result<std::unique_ptr<WriterStage>> Armorer::finish_stage() {
  // The footer goes through sink_, which points at the stage below, so it must be written while
  // this stage still owns that stage.
  PV_TRY(writer_.finalize());
  return take_inner();
}

// --- PartialBodyFilter ------------------------------------------------------------------------

PartialBodyFilter::PartialBodyFilter(std::unique_ptr<WriterStage> inner)
    : WriterStage(std::move(inner), Cookie::Nothing{}) {}

Message PartialBodyFilter::build(Message inner) {
  return Message(std::make_unique<PartialBodyFilter>(std::move(inner).into_stage()));
}

// Invariant between calls: buffer_ holds at most kBufferThreshold octets. Example: with 3 MiB
// buffered and 10 MiB arriving, 13 MiB are pending, so an 8 MiB chunk takes the 3 buffered and 5
// new; the 5 MiB left give a 4 MiB chunk, and 1 MiB stays buffered.
Status PartialBodyFilter::write(std::span<const std::uint8_t> data) {
  const std::size_t n = data.size();
  while (buffer_.size() + data.size() > kBufferThreshold) {
    // Partial lengths can only express powers of two, hence bit_floor. The cap of 2^30 also keeps
    // the cast to 32 bits lossless.
    const std::size_t chunk = std::bit_floor(std::min(buffer_.size() + data.size(), kMaxChunk));
    PV_TRY_ASSIGN(const packet::LengthOctets length, packet::encode_new_length(packet::BodyLength::partial(static_cast<std::uint32_t>(chunk))));
    PV_TRY(write_inner(length.span()));
    // A chunk is at least as large as the threshold and the buffer never exceeds it, so the first
    // chunk empties the buffer and later ones come straight from data.
    const std::size_t from_buffer = std::min(chunk, buffer_.size());
    if (from_buffer > 0) {
      PV_TRY(write_inner({buffer_.data(), from_buffer}));
      buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(from_buffer));
    }
    const std::size_t from_data = chunk - from_buffer;
    PV_TRY(write_inner(data.first(from_data)));
    data = data.subspan(from_data);
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
  position_ += n;
  return ok();
}

Result<std::unique_ptr<WriterStage>> PartialBodyFilter::finish_stage() {
  std::vector<std::uint8_t> length;
  // A partial chunk must be followed by another length, so this is written even for an empty
  // buffer: a single 8 MiB write leaves as one partial chunk and ends here with a full length of
  // 0.
  PV_TRY(packet::write_new_length(packet::BodyLength::full(static_cast<std::uint32_t>(buffer_.size())), length));
  PV_TRY(write_inner(length));
  PV_TRY(write_inner(buffer_));
  std::vector<std::uint8_t>().swap(buffer_);
  return take_inner();
}

// --- LiteralWriter ----------------------------------------------------------------------------

LiteralWriter::LiteralWriter(std::unique_ptr<WriterStage> body, std::unique_ptr<WriterStage> signature_writer)
    : WriterStage(std::move(body), Cookie::Nothing{}), signature_writer_(std::move(signature_writer)) {}

Result<Message> LiteralWriter::build(Message inner, const LiteralTemplate& tmpl) {
  std::uint32_t date = 0;
  if (tmpl.date) {
    // Converted before anything is written, so an unrepresentable date fails without leaving half
    // a packet below.
    PV_TRY_ASSIGN(const types::Timestamp t, types::Timestamp::from_system_time(*tmpl.date));
    date = t.secs();
  }
  std::unique_ptr<WriterStage> below = std::move(inner).into_stage();
  std::unique_ptr<WriterStage> signature_writer;
  if (std::holds_alternative<Cookie::Signer>(below->cookie().private_)) {
    PV_TRY_ASSIGN(auto signer_inner, below->detach_inner());
    signature_writer = std::move(below);
    below = std::move(signer_inner);
  }
  const std::uint8_t ctb = packet::CTB::new_format_for(types::Tag::Literal).octet();
  // The tag octet goes directly to the stage below, because the filter frames only the body and
  // its first length must follow the tag.
  PV_TRY(below->write({&ctb, 1}));
  auto body = std::make_unique<PartialBodyFilter>(std::move(below));

  // The name length is stored in one octet, so a longer name would not fit the field.
  const std::size_t name_len = std::min<std::size_t>(tmpl.filename.size(), 255);
  std::vector<std::uint8_t> header;
  // Six fixed octets: format, name length and a four-octet date. A five-octet name gives a header
  // of 11.
  header.reserve(6 + name_len);
  packet::ByteWriter(header)
      .u8(tmpl.format.octet())
      .u8(static_cast<std::uint8_t>(name_len))
      .bytes(std::span(tmpl.filename).first(name_len))
      .be32(date);
  // These fields are part of the packet body, so they pass through the filter and count towards
  // its chunks, but they bypass the detached Signer.
  PV_TRY(body->write(header));
  return Message(std::make_unique<LiteralWriter>(std::move(body), std::move(signature_writer)));
}

Status LiteralWriter::write(std::span<const std::uint8_t> data) {
  PV_TRY(write_inner(data));
  if (signature_writer_) {
    PV_TRY(signature_writer_->write(data));
  }
  position_ += data.size();
  return ok();
}

Result<std::unique_ptr<WriterStage>> LiteralWriter::finish_stage() {
  PV_TRY_ASSIGN(auto body, take_inner());
  PV_TRY_ASSIGN(auto below, body->finish_stage());
  if (!signature_writer_) {
    return below;
  }
  // The Signer is reattached only after the body's last length is out, and is returned unfinished,
  // so the finalize loop finishes it next.
  signature_writer_->attach_inner(std::move(below));
  return std::move(signature_writer_);
}

// --- Compressor -------------------------------------------------------------------------------

struct Compressor::Deflate {
  // Zeroed fields select zlib's default allocators. After initialisation zlib's state points back
  // at this struct, so it must keep its address; moving the owning unique_ptr does not disturb it.
  z_stream zs{};
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(std::size_t{1} << 16);
  ~Deflate() { deflateEnd(&zs); }
};

namespace {

Error compression_failed(int rc) {
  return Error(ForeignError{"compression failed (zlib error " + std::to_string(rc) + ")", nullptr, nullptr});
}

}  // namespace

Compressor::Compressor(std::unique_ptr<WriterStage> inner, types::CompressionAlgorithm algo, std::unique_ptr<Deflate> deflate)
    : WriterStage(std::move(inner), Cookie::Nothing{}), algo_(algo), deflate_(std::move(deflate)) {}

// Defined here because destroying the unique_ptr needs the complete Deflate type.
Compressor::~Compressor() = default;

Result<Message> Compressor::build(Message inner, types::CompressionAlgorithm algo, int level) {
  std::unique_ptr<Deflate> deflate;
  if (algo == types::CompressionAlgorithm::Zip || algo == types::CompressionAlgorithm::Zlib) {
    deflate = std::make_unique<Deflate>();
    // Negative window bits select raw DEFLATE for ZIP; positive ones the zlib format.
    const int window_bits = algo == types::CompressionAlgorithm::Zip ? -15 : 15;
    const int rc = deflateInit2(&deflate->zs, level, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK) {
      // deflateEnd on a stream that failed to initialise is harmless (Z_STREAM_ERROR).
      return std::unexpected(rc == Z_STREAM_ERROR
                                 ? Error::invalid_argument("compression level " + std::to_string(level) + " out of range")
                                 : compression_failed(rc));
    }
  } else if (algo != types::CompressionAlgorithm::Uncompressed) {
    return std::unexpected(Error::unsupported_compression_algorithm(algo));
  }
  // The constructor is private, so make_unique could not call it. A null deflate marks
  // pass-through for write and finish_stage.
  return Message(std::unique_ptr<WriterStage>(new Compressor(std::move(inner).into_stage(), algo, std::move(deflate))));
}

Status Compressor::run(std::span<const std::uint8_t> data, bool finish) {
  z_stream& zs = deflate_->zs;
  constexpr std::size_t kMaxIn = std::numeric_limits<uInt>::max();
  // The body runs at least once, so finishing with empty input still reaches deflate.
  do {
    // avail_in is a uInt, which can be narrower than size_t, so larger input is fed in slices.
    const std::size_t take = std::min(data.size(), kMaxIn);
    zs.next_in = const_cast<Bytef*>(data.data());
    zs.avail_in = static_cast<uInt>(take);
    // Z_FINISH is reserved for the final slice, since it ends the stream and no input may follow
    // it.
    const bool last = finish && take == data.size();
    int rc = Z_OK;
    do {
      zs.next_out = deflate_->out.data();
      zs.avail_out = static_cast<uInt>(deflate_->out.size());
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is not a failure here: it can simply mean that the previous call filled the
      // output exactly and nothing was left to do.
      if (rc == Z_STREAM_ERROR) {
        return std::unexpected(compression_failed(rc));
      }
      const std::size_t produced = deflate_->out.size() - zs.avail_out;
      if (produced > 0) {
        PV_TRY(write_inner({deflate_->out.data(), produced}));
      }
    } while (zs.avail_out == 0 || (last && rc != Z_STREAM_END));
    data = data.subspan(take);
  } while (!data.empty());
  return ok();
}

Status Compressor::write(std::span<const std::uint8_t> data) {
  if (!data.empty()) {
    PV_TRY(deflate_ ? run(data, false) : write_inner(data));
  }
  // Counts octets before compression, not those passed below.
  position_ += data.size();
  return ok();
}

Result<std::unique_ptr<WriterStage>> Compressor::finish_stage() {
  if (deflate_) {
    PV_TRY(run({}, true));
  }
  return take_inner();
}

}  // namespace pypelvane::stream
