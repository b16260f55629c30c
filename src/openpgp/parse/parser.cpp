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

namespace pypelvane {

// --- message grammar ----------------------------------------------------------------------------

namespace {

// Parser frames of the message recognizer: what the innermost open rule waits for.
enum Frame : std::uint8_t {
  kMessage,        // the start of a Message
  kEsks,           // more ESKs or the encrypted data
  kOpsSig,         // the SIG closing "OPS Message SIG" (after its Message)
  kPop,            // the POP closing a container (after its Message)
  kSeip1Content,   // the Message inside SEIPv1 data
  kSeip1Mdc,       // the MDC after the Message of SEIPv1 data
  kSeip1Opaque,    // MDC or POP after opaque SEIPv1 content
};

const char* token_name(Token t) {
  switch (t) {
    case Token::Literal: return "LITERAL";
    case Token::CompressedData: return "COMPRESSED_DATA";
    case Token::SKESK: return "SKESK";
    case Token::PKESK: return "PKESK";
    case Token::SEIPv1: return "SEIPv1";
    case Token::SEIPv2: return "SEIPv2";
    case Token::MDC: return "MDC";
    case Token::AED: return "AED";
    case Token::OPS: return "OPS";
    case Token::SIG: return "SIG";
    case Token::Pop: return "POP";
    case Token::OpaqueContent: return "OPAQUE_CONTENT";
  }
  return "?";
}

const char* expected_tokens(std::uint8_t frame) {
  switch (frame) {
    case kMessage:
    case kSeip1Content:
      return "LITERAL, COMPRESSED_DATA, SKESK, PKESK, SEIPv1, SEIPv2, AED, OPS, SIG, OPAQUE_CONTENT";
    case kEsks: return "SKESK, PKESK, SEIPv1, SEIPv2, AED";
    case kOpsSig: return "SIG";
    case kPop: return "POP";
    case kSeip1Mdc: return "MDC";
    case kSeip1Opaque: return "MDC, POP";
    default: return "";
  }
}

std::string path_text(const std::vector<std::size_t>& path) {
  std::string s = "[";
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) {
      s += ", ";
    }
    s += fmt::dec(static_cast<std::uint64_t>(path[i]));
  }
  return s + "]";
}

}  // namespace

MessageValidator::MessageValidator() { stack_.push_back(kMessage); }

void MessageValidator::fail(std::string what) {
  if (!error_) {
    error_ = Error(ForeignError{std::move(what), nullptr, nullptr});
  }
}

void MessageValidator::push_token(Token t) {
  if (error_) {
    return;
  }
  ++position_;
  if (stack_.empty()) {
    fail(std::string("Extra token ") + token_name(t) + " at position " + fmt::dec(static_cast<std::uint64_t>(position_)));
    return;
  }
  auto complete_message = [&](bool opaque) {
    // A Message ended: the rule waiting for it moves on.
    stack_.pop_back();
    if (!stack_.empty() && stack_.back() == kSeip1Content) {
      stack_.back() = opaque ? kSeip1Opaque : kSeip1Mdc;
    }
  };
  auto start_container = [&](std::uint8_t after) {
    stack_.back() = after;
    stack_.push_back(kMessage);
  };
  const std::uint8_t frame = stack_.back();
  switch (frame) {
    case kMessage:
    case kEsks:
      switch (t) {
        case Token::Literal:
          if (frame == kMessage) {
            complete_message(false);
            return;
          }
          break;
        case Token::OpaqueContent:
          if (frame == kMessage) {
            complete_message(true);
            return;
          }
          break;
        case Token::CompressedData:
          if (frame == kMessage) {
            start_container(kPop);
            return;
          }
          break;
        case Token::SIG:
          if (frame == kMessage) {
            return;  // SignedMessage -> SIG Message: a Message still follows
          }
          break;
        case Token::OPS:
          if (frame == kMessage) {
            start_container(kOpsSig);
            return;
          }
          break;
        case Token::PKESK:
        case Token::SKESK: stack_.back() = kEsks; return;
        case Token::SEIPv1: start_container(kSeip1Content); return;
        case Token::SEIPv2:
        case Token::AED: start_container(kPop); return;
        default: break;
      }
      break;
    case kOpsSig:
      if (t == Token::SIG) {
        complete_message(false);
        return;
      }
      break;
    case kPop:
      if (t == Token::Pop) {
        complete_message(false);
        return;
      }
      break;
    case kSeip1Mdc:
    case kSeip1Opaque:
      if (t == Token::MDC) {
        stack_.back() = kPop;
        return;
      }
      if (t == Token::Pop && frame == kSeip1Opaque) {
        complete_message(false);
        return;
      }
      break;
    default: break;
  }
  fail(std::string("Unrecognized token ") + token_name(t) + " at position " +
       fmt::dec(static_cast<std::uint64_t>(position_)) + ", expected one of: " + expected_tokens(frame));
}

void MessageValidator::push(Tag tag, std::optional<std::uint8_t> seip_version, const std::vector<std::size_t>& path) {
  if (error_) {
    return;
  }
  pop_to(path.size() - 1);
  using K = Tag::Kind;
  switch (tag.kind()) {
    case K::Literal: push_token(Token::Literal); return;
    case K::CompressedData: push_token(Token::CompressedData); return;
    case K::SKESK: push_token(Token::SKESK); return;
    case K::PKESK: push_token(Token::PKESK); return;
    case K::MDC: push_token(Token::MDC); return;
    case K::AED: push_token(Token::AED); return;
    case K::OnePassSig: push_token(Token::OPS); return;
    case K::Signature: push_token(Token::SIG); return;
    case K::SEIP:
      if (seip_version == 1) {
        push_token(Token::SEIPv1);
        return;
      }
      if (seip_version == 2) {
        push_token(Token::SEIPv2);
        return;
      }
      break;
    case K::Marker:
    case K::Padding: return;
    case K::Unknown:
    case K::Private:
      if (tag.octet() >= 40 && tag.octet() <= 63) {
        return;
      }
      break;
    default: break;
  }
  error_ = Error::malformed_message("Invalid OpenPGP message: " + tag.display() + " packet (at " + path_text(path) +
                                    ") not expected");
}

void MessageValidator::pop_to(std::size_t depth) {
  while (depth_ > depth) {
    push_token(Token::Pop);
    --depth_;
  }
  depth_ = depth;
}

void MessageValidator::finish() {
  if (finished_) {
    return;
  }
  pop_to(0);
  finished_ = true;
  if (!error_ && !stack_.empty()) {
    fail("Unexpected end of the message at position " + fmt::dec(static_cast<std::uint64_t>(position_)) +
         ", expected one of: " + expected_tokens(stack_.back()));
  }
}

bool MessageValidator::is_message() const { return finished_ && !error_ && stack_.empty(); }
bool MessageValidator::is_valid_prefix() const { return !error_; }

// --- parser -------------------------------------------------------------------------------------

namespace {

// The length of the octets before the content of a data packet, given its first octets.
Result<std::size_t> data_prefix_len(Tag tag, br::Bytes ahead) {
  if (ahead.empty()) {
    return std::unexpected(Error::unexpected_eof("EOF"));
  }
  switch (tag.kind()) {
    case Tag::Kind::Literal:
      if (ahead.size() < 2) {
        return std::unexpected(Error::unexpected_eof("EOF"));
      }
      return 6 + std::size_t{ahead[1]};
    case Tag::Kind::CompressedData: return 1;
    case Tag::Kind::SEIP: return ahead[0] == 2 ? 36 : 1;
    default: return 0;
  }
}

template <class T>
void set_body(Packet& p, ContainerBody body) {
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
    armored = !ahead.empty() && !starts_with_valid_header(ahead);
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
  // Find a header, skipping garbage (RFC 9580 leaves resynchronisation to implementations; we
  // accept a header after junk only when its body looks plausible).
  constexpr std::size_t kMaxJunk = 32768;
  std::size_t skip = 0;
  std::optional<Error> first_error;
  std::optional<Header> header;
  std::size_t header_len = 0;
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
        header = *h;
        header_len = hlen;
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
  first_packet_ = false;
  content_was_read_ = false;
  processed_ = false;

  if (path_.size() < depth + 1) {
    path_.resize(depth + 1, 0);
  } else {
    path_.resize(depth + 1);
  }
  const Cookie layer_cookie{static_cast<int>(depth)};

  if (!header) {
    // Junk: an unknown packet of the skipped octets.
    header_bytes_.clear();
    auto junk = top_->data_consume_strict(skip);
    if (!junk) {
      return std::unexpected(std::move(junk).error());
    }
    std::vector<std::uint8_t> body(junk->begin(), junk->begin() + static_cast<std::ptrdiff_t>(skip));
    packet_.emplace(Tag::Reserved,
                    UnknownPacket{Tag::Reserved, Error::malformed_packet("Skipped " + fmt::dec(static_cast<std::uint64_t>(skip)) + " bytes of junk"),
                                  std::move(body)});
    content_was_read_ = true;
    validator_.push(Tag::Reserved, std::nullopt, path_);
    // A layer of length 0 keeps the level bookkeeping uniform.
    top_ = std::make_unique<br::Limitor<Cookie>>(std::move(top_), 0, layer_cookie);
    return ok();
  }

  {
    PV_TRY_ASSIGN(const br::Bytes hdr, top_->data_consume_strict(header_len));
    header_bytes_.assign(hdr.begin(), hdr.begin() + static_cast<std::ptrdiff_t>(header_len));
  }
  const Tag tag = header->ctb.tag;
  switch (header->length.kind()) {
    case BodyLength::Kind::Full:
      top_ = std::make_unique<br::Limitor<Cookie>>(std::move(top_), header->length.value(), layer_cookie);
      break;
    case BodyLength::Kind::Partial: {
      // Chunk headers inside literal data are not part of what a signature covers.
      BufferedReaderPartialBodyFilter<Cookie>::HashingHook hook;
      if (tag == Tag::Literal) {
        hook = [level = static_cast<int>(depth) - 1](Reader& below, bool enabled) {
          for (Reader* r = &below; r != nullptr && r->cookie_ref().level >= level; r = r->inner_mut()) {
            if (r->cookie_ref().level == level && dynamic_cast<HashedReader<Cookie>*>(r) != nullptr) {
              r->cookie_edit().hashing = enabled ? HashingState::Enabled : HashingState::Disabled;
            }
          }
        };
      }
      top_ = std::make_unique<BufferedReaderPartialBodyFilter<Cookie>>(std::move(top_), header->length.value(),
                                                                       tag != Tag::Literal, layer_cookie,
                                                                       std::move(hook));
      break;
    }
    case BodyLength::Kind::Indeterminate:
      // The body runs to the end of the enclosing input: no layer of its own.
      break;
  }

  Status check = check_header(*header, true);
  if (check && !is_data_packet(tag) && header->length.value() > settings_.max_packet_size) {
    check = std::unexpected(Error::packet_too_large(tag, header->length.value(), settings_.max_packet_size));
  }
  auto read_whole_body = [&]() -> Result<std::vector<std::uint8_t>> {
    PV_TRY_ASSIGN(const br::Bytes all, top_->data_all());
    std::vector<std::uint8_t> body(all.begin(), all.end());
    top_->consume(all.size());
    content_was_read_ = true;
    return body;
  };

  std::optional<std::uint8_t> seip_version;
  if (!check) {
    PV_TRY_ASSIGN(auto body, read_whole_body());
    if (settings_.map) {
      PV_TRY(record_map(header_len, body.size(), Packet(tag, UnknownPacket{tag, Error::malformed_packet(""), {}})));
    }
    packet_.emplace(tag, UnknownPacket{tag, std::move(check).error(), std::move(body)});
  } else if (!is_data_packet(tag)) {
    // The modification detection code compares with the digest of what was decrypted before its
    // body: the innermost version 1 decrypting layer has it.
    std::optional<std::array<std::uint8_t, 20>> mdc_digest;
    if (tag == Tag::MDC) {
      for (const Reader* r = top_.get(); r != nullptr; r = r->inner_ref()) {
        if (const auto* d = dynamic_cast<const Seipd1Reader<Cookie>*>(r)) {
          mdc_digest = d->digest();
          break;
        }
      }
    }
    if ((tag == Tag::OnePassSig || tag == Tag::Signature) && !cleartext_) {
      set_hashing(depth, HashingState::Notarized);
    }
    PV_TRY_ASSIGN(auto body, read_whole_body());
    packet_.emplace(parse_body(tag, body));
    if (auto* mdc = packet_->get_mut<MDC>(); mdc != nullptr) {
      mdc->computed_digest = mdc_digest;
    }
    if (settings_.map) {
      PV_TRY(record_map(header_len, body.size(), *packet_));
    }
    if (const auto* ops = packet_->get<OnePassSig>(); ops != nullptr && settings_.automatic_hashing) {
      register_one_pass(depth, *ops, body);
    }
  } else if (tag == Tag::SED || tag == Tag::AED) {
    PV_TRY_ASSIGN(auto body, read_whole_body());
    packet_.emplace(tag, UnknownPacket{tag, Error::unsupported_packet_type(tag), std::move(body)});
  } else {
    // Data packets: parse the fields before the content; the content streams.
    PV_TRY_ASSIGN(const br::Bytes ahead, top_->data(64));
    auto prefix_len = data_prefix_len(tag, ahead);
    std::optional<br::Bytes> prefix;
    if (prefix_len) {
      auto p = top_->data_strict(*prefix_len);
      if (p) {
        prefix = p->first(*prefix_len);
      }
    }
    Packet parsed = prefix ? parse_body(tag, *prefix) : Packet(tag, UnknownPacket{tag, Error::unexpected_eof("EOF"), {}});
    if (parsed.is_unknown()) {
      PV_TRY_ASSIGN(auto body, read_whole_body());
      parsed = Packet(tag, UnknownPacket{tag, std::move(parsed.get_mut<UnknownPacket>()->error), std::move(body)});
    } else {
      top_->consume(*prefix_len);
      if (const auto* seip = parsed.get<SEIP>()) {
        seip_version = seip->version;
      }
      if (tag == Tag::Literal) {
        // The content that follows is what one-pass signatures of this level sign.
        set_hashing(depth, HashingState::Enabled);
      }
    }
    if (settings_.map) {
      PV_TRY(record_map(header_len, parsed.is_unknown() ? 0 : *prefix_len, parsed));
    }
    packet_.emplace(std::move(parsed));
  }
  validator_.push(tag, seip_version, path_);
  return ok();
}

// --- hashing for one-pass signatures --------------------------------------------------------------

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

void PacketParser::register_one_pass(std::size_t depth, const OnePassSig& ops, std::span<const std::uint8_t> body) {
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

Result<crypto::hash::Context> PacketParser::signature_hash(const Signature& sig) {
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

// --- packet map ---------------------------------------------------------------------------------

Status PacketParser::record_map(std::size_t header_len, std::size_t fields_len, const Packet& p) {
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
  if (const auto* lit = p.get<Literal>()) {
    PV_TRY(add("format", at, 1));
    PV_TRY(add("filename_len", at + 1, 1));
    PV_TRY(add("filename", at + 2, lit->filename.size()));
    PV_TRY(add("date", at + 2 + lit->filename.size(), 4));
    at += fields_len;
    PV_TRY(add("content", at, 0));
  } else if (p.get<CompressedData>() != nullptr) {
    PV_TRY(add("algo", at, 1));
    PV_TRY(add("content", at + 1, 0));
  } else if (const auto* seip = p.get<SEIP>()) {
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
  if (const auto* c = packet_->get<CompressedData>()) {
    using K = CompressionAlgorithm::Kind;
    const auto k = c->algo.kind();
    return k == K::Uncompressed || k == K::Zip || k == K::Zlib;
  }
  return packet_->get<SEIP>() != nullptr && processed_;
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
      if (p.get<Literal>() != nullptr) {
        set_body<Literal>(p, ContainerBody::unprocessed(std::move(bytes)));
      } else if (p.get<CompressedData>() != nullptr) {
        set_body<CompressedData>(p, ContainerBody::unprocessed(std::move(bytes)));
      } else {
        set_body<SEIP>(p, processed_ ? ContainerBody::processed(std::move(bytes))
                                     : ContainerBody::unprocessed(std::move(bytes)));
      }
    }
    content_was_read_ = true;
  }
  return pop_levels(depth);
}

Result<Packet> PacketParser::advance(bool descend) {
  PV_CHECK(packet_.has_value(), "advance past the end of the input");
  std::size_t depth = this->depth();
  std::size_t next_depth = depth;
  if (descend && can_descend()) {
    const Cookie content_cookie{static_cast<int>(depth)};
    if (const auto* c = packet_->get<CompressedData>()) {
      if (c->algo != CompressionAlgorithm::Uncompressed) {
        top_ = std::make_unique<Inflate<Cookie>>(std::move(top_), c->algo == CompressionAlgorithm::Zlib, budget_,
                                                 content_cookie);
      }
      set_body<CompressedData>(*packet_, ContainerBody::structured({}));
    } else {
      set_body<SEIP>(*packet_, ContainerBody::structured({}));
    }
    content_was_read_ = true;
    next_depth = depth + 1;
    path_.push_back(static_cast<std::size_t>(-1));  // the first child gets index 0
    validator_.pop_to(next_depth);                  // enters the container's level
  } else {
    // Containers not entered have opaque content; so has the AEAD packet, which is not parsed.
    const bool container = packet_->get<CompressedData>() != nullptr || packet_->get<SEIP>() != nullptr ||
                           packet_->tag() == Tag::AED;
    PV_TRY(finish_packet(depth));
    if (container) {
      // A container that was not entered has opaque content.
      validator_.pop_to(depth + 1);
      validator_.push_token(Token::OpaqueContent);
      validator_.pop_to(depth);
    }
  }
  Packet done = std::move(*packet_);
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

Result<Packet> PacketParser::next() { return advance(false); }
Result<Packet> PacketParser::recurse() { return advance(true); }

Status PacketParser::decrypt_body(std::optional<SymmetricAlgorithm> algo, std::span<const std::uint8_t> session_key,
                                  std::size_t authenticate_whole_up_to, crypto::QuickCheck quick_check) {
  const SEIP* seip = packet_ ? packet_->get<SEIP>() : nullptr;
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

// --- packet pile --------------------------------------------------------------------------------

PacketParserSettings PacketPile::parser_settings() {
  PacketParserSettings s;
  s.buffer_unread_content = true;
  return s;
}

Result<PacketPile> PacketPile::from_bytes(std::span<const std::uint8_t> data) {
  return from_parser(PacketParser::from_bytes(data, parser_settings()));
}

Result<PacketPile> PacketPile::from_file(const std::string& path) {
  return from_parser(PacketParser::from_file(path, parser_settings()));
}

namespace {

std::vector<Packet>* children_of(Packet& p) {
  if (auto* c = p.get_mut<CompressedData>()) {
    return &c->body.children_mut();
  }
  if (auto* s = p.get_mut<SEIP>()) {
    return &s->body.children_mut();
  }
  return nullptr;
}

}  // namespace

Status PacketPile::for_each(Result<PacketParser> parser, const std::function<Status(Packet)>& sink) {
  if (!parser) {
    return std::unexpected(std::move(parser).error());
  }
  PacketParser pp = std::move(*parser);
  if (!pp.at_eof() && pp.depth() != 0) {
    return std::unexpected(Error::invalid_argument("Expected top-level packet, but the parser is at level " +
                                                   fmt::dec(static_cast<std::uint64_t>(pp.depth()))));
  }
  // The top-level packet being read; packets below it go into its containers. Packets come in
  // depth-first order, so a packet's container is always the last one at the level above.
  std::optional<Packet> current;
  while (!pp.at_eof()) {
    const std::vector<std::size_t> path = pp.path();
    PV_TRY_ASSIGN(Packet p, pp.recurse());
    if (path.size() == 1) {
      if (current) {
        PV_TRY(sink(std::move(*current)));
      }
      current.emplace(std::move(p));
      continue;
    }
    std::vector<Packet>* siblings = current ? children_of(*current) : nullptr;
    for (std::size_t i = 1; siblings != nullptr && i + 1 < path.size(); ++i) {
      siblings = siblings->empty() ? nullptr : children_of(siblings->back());
    }
    if (siblings == nullptr) {
      return std::unexpected(Error::invalid_argument("Not a container packet"));
    }
    siblings->push_back(std::move(p));
  }
  if (current) {
    PV_TRY(sink(std::move(*current)));
  }
  return ok();
}

Result<PacketPile> PacketPile::from_parser(Result<PacketParser> parser) {
  PacketPile pile;
  PV_TRY(for_each(std::move(parser), [&](Packet p) -> Status {
    pile.top_.push_back(std::move(p));
    return ok();
  }));
  return pile;
}

std::vector<const Packet*> PacketPile::descendants() const {
  std::vector<const Packet*> out;
  auto walk = [&](auto&& self, const std::vector<Packet>& level) -> void {
    for (const auto& p : level) {
      out.push_back(&p);
      const ContainerBody* body = nullptr;
      if (const auto* c = p.get<CompressedData>()) {
        body = &c->body;
      } else if (const auto* s = p.get<SEIP>()) {
        body = &s->body;
      }
      if (body != nullptr && body->state() == ContainerBody::State::Structured) {
        self(self, body->children());
      }
    }
  };
  walk(walk, top_);
  return out;
}

std::vector<Packet> PacketPile::flatten() const {
  std::vector<Packet> out;
  for (const Packet* p : descendants()) {
    out.push_back(*p);
  }
  return out;
}

const Packet* PacketPile::path_ref(std::span<const std::size_t> path) const {
  const std::vector<Packet>* level = &top_;
  const Packet* p = nullptr;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] >= level->size()) {
      return nullptr;
    }
    p = &(*level)[path[i]];
    if (i + 1 < path.size()) {
      const ContainerBody* body = nullptr;
      if (const auto* c = p->get<CompressedData>()) {
        body = &c->body;
      } else if (const auto* s = p->get<SEIP>()) {
        body = &s->body;
      }
      if (body == nullptr) {
        return nullptr;
      }
      level = &body->children();
    }
  }
  return p;
}

}  // namespace pypelvane
