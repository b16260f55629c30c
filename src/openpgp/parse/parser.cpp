// The packet parser proper: finding and framing each packet, reading its body or the fields
// before its content, and moving between packets and levels. The message grammar, the hashing
// for one-pass signatures and the packet pile live beside it (grammar.cpp, one_pass_hashing.cpp,
// packet_pile.cpp).
#include "openpgp/parse/parser.h"

#include "buffered_reader/readers.h"
#include "openpgp/armor/reader.h"
#include "openpgp/parse/cleartext.h"
#include "openpgp/parse/decrypt.h"
#include "openpgp/parse/framing.h"
#include "openpgp/parse/hashed_reader.h"
#include "openpgp/parse/inflate.h"
#include "openpgp/parse/partial_body.h"
#include "openpgp/types/fmt.h"

namespace pypelvane::parse {

// --- parser -------------------------------------------------------------------------------------

namespace {

// The length of the octets before the content of a data packet, given its first octets.
Result<std::size_t> data_prefix_len(types::Tag tag, br::Bytes ahead) {
  if (ahead.empty()) {
    return std::unexpected(Error::unexpected_eof("EOF"));
  }
  switch (tag.kind()) {
    case types::Tag::Kind::Literal:
      if (ahead.size() < 2) {
        return std::unexpected(Error::unexpected_eof("EOF"));
      }
      return 6 + std::size_t{ahead[1]};
    case types::Tag::Kind::CompressedData: return 1;
    case types::Tag::Kind::SEIP: return ahead[0] == 2 ? 36 : 1;
    default: return 0;
  }
}

template <class T>
void set_body(packet::Packet& p, packet::ContainerBody body) {
  if (auto* x = p.get_mut<T>()) {
    x->body = std::move(body);
  }
}

}  // namespace

PacketParser::PacketParser(std::unique_ptr<Reader> input, PacketParserSettings settings)
    : top_(std::move(input)),
      settings_(settings),
      budget_(std::make_shared<DecompressionBudget>(settings.max_decompressed_size, settings.max_decompression_ratio,
                                                    settings.buffer_unread_content)) {}
PacketParser::PacketParser(PacketParser&&) noexcept = default;
PacketParser& PacketParser::operator=(PacketParser&&) noexcept = default;
PacketParser::~PacketParser() = default;

Result<PacketParser> PacketParser::from_bytes(std::span<const std::uint8_t> data, PacketParserSettings settings,
                                              ArmorDetection armor) {
  return from_reader(std::make_unique<br::Memory<Cookie>>(data), settings, armor);
}

Result<PacketParser> PacketParser::from_file(const std::string& path, PacketParserSettings settings,
                                             ArmorDetection armor) {
  auto file = br::File<Cookie>::open(path);
  if (!file) {
    return std::unexpected(std::move(file).error());
  }
  return from_reader(std::move(*file), settings, armor);
}

Result<PacketParser> PacketParser::from_reader(std::unique_ptr<Reader> input, PacketParserSettings settings,
                                               ArmorDetection armor) {
  bool armored = armor == ArmorDetection::Always;
  bool cleartext = false;
  if (armor == ArmorDetection::Automatic) {
    // Binary input starts with a header that reads and suits its tag; anything else is text.
    PV_TRY_ASSIGN(const br::Bytes ahead, input->data(16));
    armored = !ahead.empty() && !packet::starts_with_valid_header(ahead);
  }
  if (armored) {
    auto dearmored = std::make_unique<armor::Reader<Cookie>>(
        std::move(input), armor::ReaderMode::very_tolerant(), settings.cleartext_signatures, Cookie{});
    if (settings.cleartext_signatures) {
      PV_TRY(dearmored->initialize());
    }
    if (dearmored->is_cleartext()) {
      // A cleartext-signed message is read as the packets it stands for.
      PV_TRY_ASSIGN(auto packets, cleartext_packets(*dearmored));
      input = br::Memory<Cookie>::owning(std::move(packets));
      cleartext = true;
    } else {
      input = std::move(dearmored);
    }
  }
  PacketParser pp(std::move(input), settings);
  pp.cleartext_ = cleartext;
  PV_TRY(pp.start());
  return pp;
}

Status PacketParser::start() {
  path_ = {0};
  PV_TRY_ASSIGN(const bool eof, top_->at_eof());
  if (eof) {
    validator_.finish();
    return ok();
  }
  return parse_packet(0);
}

Status PacketParser::parse_packet(std::size_t depth) {
  if (pending_error_) {
    Error e = std::move(*pending_error_);
    pending_error_.reset();
    return std::unexpected(std::move(e));
  }
  open_enclosed_hashing_layer(depth);
  // Whatever the packet is, its header is not signed data.
  set_hashing(depth, HashingState::Disabled);
  map_.reset();
  PV_TRY_ASSIGN(const HeaderScan scan, find_header());
  first_packet_ = false;
  content_was_read_ = false;
  processed_ = false;

  if (path_.size() < depth + 1) {
    path_.resize(depth + 1, 0);
  } else {
    path_.resize(depth + 1);
  }
  if (!scan.header) {
    return read_junk(depth, scan.skip);
  }

  const packet::Header& header = *scan.header;
  {
    PV_TRY_ASSIGN(const br::Bytes hdr, top_->data_consume_strict(scan.header_len));
    header_bytes_.assign(hdr.begin(), hdr.begin() + static_cast<std::ptrdiff_t>(scan.header_len));
  }
  push_body_layer(depth, header);

  const types::Tag tag = header.ctb.tag;
  Status check = packet::check_header(header, true);
  if (check && !packet::is_data_packet(tag) && header.length.value() > settings_.max_packet_size) {
    check = std::unexpected(Error::packet_too_large(tag, header.length.value(), settings_.max_packet_size));
  }
  std::optional<std::uint8_t> seip_version;
  if (!check) {
    PV_TRY(read_refused(tag, scan.header_len, std::move(check).error()));
  } else if (!packet::is_data_packet(tag)) {
    PV_TRY(read_whole_packet(depth, tag, scan.header_len));
  } else if (tag == types::Tag::SED || tag == types::Tag::AED) {
    PV_TRY_ASSIGN(auto body, read_whole_body());
    packet_.emplace(tag, packet::UnknownPacket{tag, Error::unsupported_packet_type(tag), std::move(body)});
  } else {
    PV_TRY_ASSIGN(seip_version, read_data_fields(depth, tag, scan.header_len));
  }
  validator_.push(tag, seip_version, path_);
  return ok();
}

// Finds the next header, skipping garbage (RFC 9580 leaves resynchronisation to
// implementations; we accept a header after junk only when its body looks plausible).
Result<PacketParser::HeaderScan> PacketParser::find_header() {
  constexpr std::size_t kMaxJunk = 32768;
  HeaderScan scan;
  std::size_t& skip = scan.skip;
  std::optional<Error> first_error;
  for (;;) {
    PV_TRY_ASSIGN(const br::Bytes ahead, top_->data(skip + 64));
    if (ahead.size() <= skip) {
      break;  // the input ended while scanning: the rest is junk
    }
    br::Memory<> window(ahead.subspan(skip));
    auto h = parse_header(window);
    if (h) {
      const std::size_t hlen = window.position();
      if (skip == 0) {
        scan.header = *h;
        scan.header_len = hlen;
        break;
      }
      auto want = detail::plausibility_prelude(*h);
      if (want) {
        PV_TRY_ASSIGN(const br::Bytes more, top_->data(skip + hlen + *want));
        if (plausible_body_start(*h, more.subspan(std::min(more.size(), skip + hlen)))) {
          break;  // the junk before this header becomes a packet of its own
        }
      }
    } else {
      if (!first_error) {
        first_error = std::move(h).error();
      }
      if (first_packet_) {
        return std::unexpected(std::move(*first_error));
      }
    }
    // No packet starts here. Every such offset counts towards the bound, a header that reads but
    // has an implausible body as much as one that does not read.
    if (skip > kMaxJunk) {
      pending_error_ = std::move(first_error);
      break;
    }
    ++skip;
  }
  return scan;
}

// Junk: an unknown packet of the `skip` octets before the next header (or the end).
Status PacketParser::read_junk(std::size_t depth, std::size_t skip) {
  header_bytes_.clear();
  auto junk = top_->data_consume_strict(skip);
  if (!junk) {
    return std::unexpected(std::move(junk).error());
  }
  std::vector<std::uint8_t> body(junk->begin(), junk->begin() + static_cast<std::ptrdiff_t>(skip));
  packet_.emplace(types::Tag::Reserved,
                  packet::UnknownPacket{types::Tag::Reserved, Error::malformed_packet("Skipped " + fmt::dec(static_cast<std::uint64_t>(skip)) + " bytes of junk"),
                                std::move(body)});
  content_was_read_ = true;
  validator_.push(types::Tag::Reserved, std::nullopt, path_);
  // A layer of length 0 keeps the level bookkeeping uniform.
  top_ = std::make_unique<br::Limitor<Cookie>>(std::move(top_), 0, Cookie{static_cast<int>(depth)});
  return ok();
}

// Bounds the body by the header's length: a limit, a partial body decoder, or nothing for an
// indeterminate length.
void PacketParser::push_body_layer(std::size_t depth, const packet::Header& header) {
  const Cookie layer_cookie{static_cast<int>(depth)};
  const types::Tag tag = header.ctb.tag;
  switch (header.length.kind()) {
    case packet::BodyLength::Kind::Full:
      top_ = std::make_unique<br::Limitor<Cookie>>(std::move(top_), header.length.value(), layer_cookie);
      break;
    case packet::BodyLength::Kind::Partial: {
      // Chunk headers inside literal data are not part of what a signature covers.
      BufferedReaderPartialBodyFilter<Cookie>::HashingHook hook;
      if (tag == types::Tag::Literal) {
        hook = [level = static_cast<int>(depth) - 1](Reader& below, bool enabled) {
          for (Reader* r = &below; r != nullptr && r->cookie_ref().level >= level; r = r->inner_mut()) {
            if (r->cookie_ref().level == level && dynamic_cast<HashedReader<Cookie>*>(r) != nullptr) {
              r->cookie_edit().hashing = enabled ? HashingState::Enabled : HashingState::Disabled;
            }
          }
        };
      }
      top_ = std::make_unique<BufferedReaderPartialBodyFilter<Cookie>>(std::move(top_), header.length.value(),
                                                                       tag != types::Tag::Literal, layer_cookie,
                                                                       std::move(hook));
      break;
    }
    case packet::BodyLength::Kind::Indeterminate:
      // The body runs to the end of the enclosing input: no layer of its own.
      break;
  }
}

Result<std::vector<std::uint8_t>> PacketParser::read_whole_body() {
  PV_TRY_ASSIGN(const br::Bytes all, top_->data_all());
  std::vector<std::uint8_t> body(all.begin(), all.end());
  top_->consume(all.size());
  content_was_read_ = true;
  return body;
}

// A packet whose header check_header refused: an unknown packet of its whole body.
Status PacketParser::read_refused(types::Tag tag, std::size_t header_len, Error why) {
  PV_TRY_ASSIGN(auto body, read_whole_body());
  if (settings_.map) {
    PV_TRY(record_map(header_len, body.size(), packet::Packet(tag, packet::UnknownPacket{tag, Error::malformed_packet(""), {}})));
  }
  packet_.emplace(tag, packet::UnknownPacket{tag, std::move(why), std::move(body)});
  return ok();
}

// A packet other than a data packet: its body is read whole and parsed.
Status PacketParser::read_whole_packet(std::size_t depth, types::Tag tag, std::size_t header_len) {
  // The modification detection code compares with the digest of what was decrypted before its
  // body: the innermost version 1 decrypting layer has it.
  std::optional<std::array<std::uint8_t, 20>> mdc_digest;
  if (tag == types::Tag::MDC) {
    for (const Reader* r = top_.get(); r != nullptr; r = r->inner_ref()) {
      if (const auto* d = dynamic_cast<const Seipd1Reader<Cookie>*>(r)) {
        mdc_digest = d->digest();
        break;
      }
    }
  }
  if ((tag == types::Tag::OnePassSig || tag == types::Tag::Signature) && !cleartext_) {
    set_hashing(depth, HashingState::Notarized);
  }
  PV_TRY_ASSIGN(auto body, read_whole_body());
  packet_.emplace(packet::parse_body(tag, body));
  if (auto* mdc = packet_->get_mut<packet::MDC>(); mdc != nullptr) {
    mdc->computed_digest = mdc_digest;
  }
  if (settings_.map) {
    PV_TRY(record_map(header_len, body.size(), *packet_));
  }
  if (const auto* ops = packet_->get<packet::OnePassSig>(); ops != nullptr && settings_.automatic_hashing) {
    register_one_pass(depth, *ops, body);
  }
  return ok();
}

// A data packet: the fields before the content are parsed, the content streams. Returns the
// version of a SEIP packet, for the grammar.
Result<std::optional<std::uint8_t>> PacketParser::read_data_fields(std::size_t depth, types::Tag tag,
                                                                  std::size_t header_len) {
  std::optional<std::uint8_t> seip_version;
  PV_TRY_ASSIGN(const br::Bytes ahead, top_->data(64));
  auto prefix_len = data_prefix_len(tag, ahead);
  std::optional<br::Bytes> prefix;
  if (prefix_len) {
    auto p = top_->data_strict(*prefix_len);
    if (p) {
      prefix = p->first(*prefix_len);
    }
  }
  packet::Packet parsed = prefix ? packet::parse_body(tag, *prefix) : packet::Packet(tag, packet::UnknownPacket{tag, Error::unexpected_eof("EOF"), {}});
  if (parsed.is_unknown()) {
    PV_TRY_ASSIGN(auto body, read_whole_body());
    parsed = packet::Packet(tag, packet::UnknownPacket{tag, std::move(parsed.get_mut<packet::UnknownPacket>()->error), std::move(body)});
  } else {
    top_->consume(*prefix_len);
    if (const auto* seip = parsed.get<packet::SEIP>()) {
      seip_version = seip->version;
    }
    if (tag == types::Tag::Literal) {
      // The content that follows is what one-pass signatures of this level sign.
      set_hashing(depth, HashingState::Enabled);
    }
  }
  if (settings_.map) {
    PV_TRY(record_map(header_len, parsed.is_unknown() ? 0 : *prefix_len, parsed));
  }
  packet_.emplace(std::move(parsed));
  return seip_version;
}

// --- packet map ---------------------------------------------------------------------------------

Status PacketParser::record_map(std::size_t header_len, std::size_t fields_len, const packet::Packet& p) {
  PacketMap m;
  auto add = [&](std::string name, std::size_t offset, std::size_t length) -> Status {
    if (offset > UINT32_MAX || length > UINT32_MAX - offset) {
      return std::unexpected(Error::invalid_argument("offsets in packet headers cannot exceed u32"));
    }
    m.fields.push_back({std::move(name), static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
    return ok();
  };
  PV_TRY(add("CTB", 0, 1));
  PV_TRY(add("length", 1, header_len - 1));
  std::size_t at = header_len;
  if (const auto* lit = p.get<packet::Literal>()) {
    PV_TRY(add("format", at, 1));
    PV_TRY(add("filename_len", at + 1, 1));
    PV_TRY(add("filename", at + 2, lit->filename.size()));
    PV_TRY(add("date", at + 2 + lit->filename.size(), 4));
    at += fields_len;
    PV_TRY(add("content", at, 0));
  } else if (p.get<packet::CompressedData>() != nullptr) {
    PV_TRY(add("algo", at, 1));
    PV_TRY(add("content", at + 1, 0));
  } else if (const auto* seip = p.get<packet::SEIP>()) {
    PV_TRY(add("version", at, 1));
    if (seip->version == 2) {
      PV_TRY(add("sym_algo", at + 1, 1));
      PV_TRY(add("aead_algo", at + 2, 1));
      PV_TRY(add("chunk_size", at + 3, 1));
      PV_TRY(add("salt", at + 4, 32));
    }
    PV_TRY(add("content", at + fields_len, 0));
  } else {
    PV_TRY(add("body", at, fields_len));
  }
  map_ = std::move(m);
  return ok();
}

bool PacketParser::can_descend() const {
  if (!packet_ || depth() >= settings_.max_recursion_depth || content_was_read_) {
    return false;
  }
  if (const auto* c = packet_->get<packet::CompressedData>()) {
    using K = types::CompressionAlgorithm::Kind;
    const auto k = c->algo.kind();
    return k == K::Uncompressed || k == K::Zip || k == K::Zlib;
  }
  return packet_->get<packet::SEIP>() != nullptr && processed_;
}

Status PacketParser::pop_levels(std::size_t min_level) {
  while (top_->cookie_ref().level >= static_cast<int>(min_level)) {
    bool truncated = false;
    if (auto* lim = dynamic_cast<br::Limitor<Cookie>*>(top_.get())) {
      PV_TRY(top_->skip_rest());
      truncated = lim->limit() > 0;
    } else if (auto* partial = dynamic_cast<BufferedReaderPartialBodyFilter<Cookie>*>(top_.get())) {
      PV_TRY(top_->skip_rest());
      truncated = partial->truncated();
    } else if (dynamic_cast<Seipd2Reader<Cookie>*>(top_.get()) != nullptr) {
      // Leaving encrypted data authenticates the rest of it, final tag included.
      PV_TRY(top_->skip_rest());
    } else if (auto* inflate = dynamic_cast<Inflate<Cookie>*>(top_.get())) {
      auto drained = top_->skip_rest();
      if (!drained && inflate->over_budget()) {
        return std::unexpected(std::move(drained).error());
      }
      if (!drained || inflate->truncated()) {
        return std::unexpected(Error::malformed_packet("Container is truncated"));
      }
    }
    if (truncated) {
      return std::unexpected(Error::malformed_packet("Truncated packet"));
    }
    top_ = br::unwrap_inner(std::move(top_));
  }
  return ok();
}

Status PacketParser::finish_packet(std::size_t depth) {
  if (!content_was_read_) {
    if (!settings_.buffer_unread_content) {
      PV_TRY(top_->skip_rest());
    } else {
      // Read chunk by chunk: a reader over memory hands over the whole rest at once, and one that
      // produces its data (a decompressor, a file read piecewise) never holds more than a chunk
      // besides what was kept.
      std::vector<std::uint8_t> bytes;
      for (;;) {
        PV_TRY_ASSIGN(const br::Bytes chunk, top_->data(br::default_buf_size()));
        if (chunk.empty()) {
          break;
        }
        bytes.insert(bytes.end(), chunk.begin(), chunk.end());
        top_->consume(chunk.size());
      }
      auto& p = *packet_;
      if (p.get<packet::Literal>() != nullptr) {
        set_body<packet::Literal>(p, packet::ContainerBody::unprocessed(std::move(bytes)));
      } else if (p.get<packet::CompressedData>() != nullptr) {
        set_body<packet::CompressedData>(p, packet::ContainerBody::unprocessed(std::move(bytes)));
      } else {
        set_body<packet::SEIP>(p, processed_ ? packet::ContainerBody::processed(std::move(bytes))
                                     : packet::ContainerBody::unprocessed(std::move(bytes)));
      }
    }
    content_was_read_ = true;
  }
  return pop_levels(depth);
}

Result<packet::Packet> PacketParser::advance(bool descend) {
  PV_CHECK(packet_.has_value(), "advance past the end of the input");
  std::size_t depth = this->depth();
  std::size_t next_depth = depth;
  if (descend && can_descend()) {
    const Cookie content_cookie{static_cast<int>(depth)};
    if (const auto* c = packet_->get<packet::CompressedData>()) {
      if (c->algo != types::CompressionAlgorithm::Uncompressed) {
        top_ = std::make_unique<Inflate<Cookie>>(std::move(top_), c->algo == types::CompressionAlgorithm::Zlib, budget_,
                                                 content_cookie);
      }
      set_body<packet::CompressedData>(*packet_, packet::ContainerBody::structured({}));
    } else {
      set_body<packet::SEIP>(*packet_, packet::ContainerBody::structured({}));
    }
    content_was_read_ = true;
    next_depth = depth + 1;
    path_.push_back(static_cast<std::size_t>(-1));  // the first child gets index 0
    validator_.pop_to(next_depth);                  // enters the container's level
  } else {
    // Containers not entered have opaque content; so has the AEAD packet, which is not parsed.
    const bool container = packet_->get<packet::CompressedData>() != nullptr || packet_->get<packet::SEIP>() != nullptr ||
                           packet_->tag() == types::Tag::AED;
    PV_TRY(finish_packet(depth));
    if (container) {
      // A container that was not entered has opaque content.
      validator_.pop_to(depth + 1);
      validator_.push_token(Token::OpaqueContent);
      validator_.pop_to(depth);
    }
  }
  packet::Packet done = std::move(*packet_);
  packet_.reset();

  for (;;) {
    PV_TRY_ASSIGN(const bool eof, top_->at_eof());
    if (!eof) {
      break;
    }
    if (next_depth == 0) {
      validator_.finish();
      return done;
    }
    // The container at next_depth - 1 has no more content.
    PV_TRY(pop_levels(next_depth - 1));
    --next_depth;
    path_.resize(next_depth + 1);
  }
  path_.resize(next_depth + 1);
  path_[next_depth] += 1;
  validator_.pop_to(next_depth);
  PV_TRY(parse_packet(next_depth));
  return done;
}

Result<packet::Packet> PacketParser::next() { return advance(false); }
Result<packet::Packet> PacketParser::recurse() { return advance(true); }

Status PacketParser::decrypt_body(std::optional<types::SymmetricAlgorithm> algo, std::span<const std::uint8_t> session_key,
                                  std::size_t authenticate_whole_up_to, crypto::QuickCheck quick_check) {
  const packet::SEIP* seip = packet_ ? packet_->get<packet::SEIP>() : nullptr;
  if (seip == nullptr) {
    return std::unexpected(Error::invalid_operation("Packet not encrypted."));
  }
  if (content_was_read_ || processed_) {
    return std::unexpected(Error::invalid_operation("Packet's content has already been read."));
  }
  const Cookie content_cookie{static_cast<int>(depth())};
  if (seip->version == 1) {
    if (!algo) {
      return std::unexpected(
          Error::invalid_operation("Trying to decrypt a SEIPDv1 packet: no symmetric algorithm given"));
    }
    PV_TRY_ASSIGN(const std::size_t prefix_size, crypto::Seipd1Decryptor::prefix_size(*algo));
    if (authenticate_whole_up_to > 0) {
      // Only looked at, like the prefix below: a failed attempt leaves the body for the next key.
      PV_TRY_ASSIGN(const br::Bytes whole, top_->data(authenticate_whole_up_to + 1));
      if (whole.size() <= authenticate_whole_up_to) {
        PV_TRY_ASSIGN(top_, Seipd1Reader<Cookie>::authenticated(top_, *algo, session_key, whole.size(), content_cookie));
        processed_ = true;
        return ok();
      }
    }
    // Only looked at: a failed attempt leaves the body for the next session key to try.
    PV_TRY_ASSIGN(const br::Bytes prefix, top_->data(prefix_size));
    PV_TRY_ASSIGN(auto dec, crypto::Seipd1Decryptor::create(algo, session_key, prefix, quick_check));
    top_->consume(prefix_size);
    top_ = std::make_unique<Seipd1Reader<Cookie>>(std::move(top_), std::move(dec), content_cookie);
  } else {
    // Version 2 names its cipher: an algorithm the caller has (from a version 3 PKESK) is not used.
    const crypto::Seipd2Params params{seip->sym_algo, seip->aead_algo, seip->chunk_size_octet, seip->salt};
    PV_TRY_ASSIGN(auto dec, crypto::Seipd2Decryptor::create(params, session_key));
    // Authenticate the first chunk now, so that a wrong session key fails here; the layer takes
    // nothing from the body unless the chunk authenticates, so a failed attempt can be retried.
    auto layer = std::make_unique<Seipd2Reader<Cookie>>(std::move(top_), std::move(dec), content_cookie);
    auto first = layer->data(1);
    if (!first) {
      top_ = layer->unwrap_inner();
      return std::unexpected(std::move(first).error());
    }
    top_ = std::move(layer);
  }
  processed_ = true;
  return ok();
}

bool PacketParser::encrypted_authenticated() const {
  for (const Reader* r = top_.get(); r != nullptr; r = r->inner_ref()) {
    if (const auto* v1 = dynamic_cast<const Seipd1Reader<Cookie>*>(r)) {
      return v1->is_authenticated();
    }
    if (dynamic_cast<const Seipd2Reader<Cookie>*>(r) != nullptr) {
      return false;
    }
  }
  return false;
}

Result<bool> PacketParser::authenticate_encrypted() {
  // Data left behind without its code checked is not authentic either.
  bool found = false;
  for (Reader* r = top_.get(); r != nullptr; r = r->inner_mut()) {
    if (auto* v1 = dynamic_cast<Seipd1Reader<Cookie>*>(r)) {
      found = true;
      PV_TRY_ASSIGN(const bool authentic, v1->authenticate_rest());
      if (!authentic) {
        return false;
      }
    }
  }
  return found;
}

}  // namespace pypelvane::parse
