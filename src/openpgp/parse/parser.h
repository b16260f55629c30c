// The streaming packet parser (RFC 9580 §4 and §10): one packet at a time, descending into
// containers on request, keeping every packet it cannot understand as an unknown packet,
// resynchronising after garbage, and checking the packet sequence against the message grammar.
//
//   PV_TRY_ASSIGN(auto pp, PacketParser::from_bytes(data));
//   while (!pp.at_eof()) {
//     // inspect pp.packet(), read its body through pp.reader() ...
//     PV_TRY_ASSIGN(Packet done, pp.next());     // or pp.recurse() to enter a container
//   }
//   pp.message_verdict();                         // whether the packets formed a message
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "buffered_reader/buffered_reader.h"
#include "openpgp/crypto/seipd.h"
#include "openpgp/packet/header.h"
#include "openpgp/packet/packet.h"
#include "openpgp/parse/inflate.h"
#include "openpgp/parse/sig_groups.h"

namespace pypelvane::parse {

struct PacketParserSettings {
  std::uint8_t max_recursion_depth = 16;
  std::uint32_t max_packet_size = 1048576;
  // Keep the unread part of a body in the packet when moving on (the packet pile sets it).
  bool buffer_unread_content = false;
  // Record where each packet's fields lie (PacketParser::map()).
  bool map = false;
  // Set up hashing for one-pass signatures automatically (used by the verifier).
  bool automatic_hashing = true;
  // Read cleartext-signed messages as one-pass signatures, literal text and signatures when the
  // input is armored (certificate loading turns it off).
  bool cleartext_signatures = true;
  // Bounds on decompression, for the input as a whole (all compressed packets, nested or not).
  // The most octets the input may decompress to while its content is kept in memory: always with
  // buffer_unread_content, otherwise once bound_decompressed_size() is called. A message of
  // 512 MiB fits; a reader that streams the content on is not bounded by it.
  std::uint64_t max_decompressed_size = std::uint64_t{1} << 30;
  // The most octets decompression may produce per compressed octet read, checked once it has
  // produced more than 1 MiB. Text and typical files compress 2 to 20 times and DEFLATE cannot
  // pass about 1032 times, but compression nested in compression multiplies its layers' ratios.
  std::uint32_t max_decompression_ratio = 100;
};

enum class ArmorDetection : std::uint8_t { Automatic, Always, Never };

// What a hashing layer computes, and whether it is hashing right now. The parser turns a
// hashing layer Enabled for the content of literal data, Notarized (every group but the newest)
// for the bodies of one-pass signatures and signatures, so that a signature over a nested signed
// message covers the inner one's packets, and Disabled for everything else. Literal data read
// through an Enabled layer also goes to the groups of the hashing layers of enclosing levels: the
// one-pass signatures around a container sign the literal data inside it.
enum class HashesFor : std::uint8_t { Nothing, MDC, Signature, CleartextSignature };
enum class HashingState : std::uint8_t { Enabled, Notarized, Disabled };

// The parser's annotation of each of its reader layers.
struct Cookie {
  // The recursion depth the layer belongs to; -1 for the input layers. Body layers belong to
  // their packet's depth, content layers (decompression, decryption) to their container's, and
  // the hashing layer of the packets at depth d to d - 1, so that it lives as long as their
  // container's content.
  int level = -1;
  HashesFor hashes_for = HashesFor::Nothing;
  HashingState hashing = HashingState::Enabled;
  // Hashing layers: the hash contexts the one-pass signatures of one level asked for, one group
  // per nesting of one-pass signatures (oldest first). A one-pass signature whose last flag is
  // set closes its group: the next one starts a new group.
  std::vector<SigGroup> sig_groups{};
  std::size_t sig_groups_max_len = 0;  // the most groups held at once
  bool sig_groups_last_seen = false;
  // A one-pass signature that opens a nested group (the one before it had its last flag set) is
  // part of what the enclosing group signs: its octets wait here until the layer feeds them to
  // the group before the newest one.
  std::vector<std::uint8_t> hash_stash{};
  bool fake_eof = false;
  bool csf_transformation = false;
};

using Reader = br::BufferedReader<Cookie>;

// Where the fields of a packet lie: offsets from the packet's first header octet.
struct PacketMap {
  struct Field {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
  };
  std::vector<Field> fields;
};

// Grammar tokens of an OpenPGP message.
enum class Token : std::uint8_t {
  Literal,
  CompressedData,
  SKESK,
  PKESK,
  SEIPv1,
  SEIPv2,
  MDC,
  AED,
  OPS,
  SIG,
  Pop,
  OpaqueContent,
};

// An incremental recognizer of the message grammar (RFC 9580 §10.3).
class MessageValidator {
 public:
  MessageValidator();

  void push_token(Token t);
  // Feeds a packet seen at `path`; packets that cannot be part of a message invalidate it.
  void push(types::Tag tag, std::optional<std::uint8_t> seip_version, const std::vector<std::size_t>& path);
  // Moves to level `depth`, emitting one POP token for each level left.
  void pop_to(std::size_t depth);
  void finish();

  // Complete message (only meaningful after finish), a valid prefix so far, or an error.
  bool is_message() const;
  bool is_valid_prefix() const;
  const std::optional<Error>& error() const { return error_; }

 private:
  struct Frame;
  void fail(std::string what);
  std::vector<std::uint8_t> stack_;
  std::size_t depth_ = 0;
  bool finished_ = false;
  bool complete_ = false;
  std::optional<Error> error_;
  std::size_t position_ = 0;
};

class PacketParser {
 public:
  PacketParser(PacketParser&&) noexcept;
  PacketParser& operator=(PacketParser&&) noexcept;
  ~PacketParser();

  // Builds a parser and parses the first packet. Input that does not start with a packet
  // header fails at once with the header error. `data` is borrowed: it must outlive the parser.
  static Result<PacketParser> from_bytes(std::span<const std::uint8_t> data, PacketParserSettings settings = {},
                                         ArmorDetection armor = ArmorDetection::Automatic);
  static Result<PacketParser> from_file(const std::string& path, PacketParserSettings settings = {},
                                        ArmorDetection armor = ArmorDetection::Automatic);
  static Result<PacketParser> from_reader(std::unique_ptr<Reader> input, PacketParserSettings settings = {},
                                          ArmorDetection armor = ArmorDetection::Automatic);

  // Whether the input is a cleartext-signed message, read as the packets it stands for.
  bool is_cleartext() const { return cleartext_; }
  // True once the input is exhausted; packet() is then unavailable.
  bool at_eof() const { return !packet_.has_value(); }
  const packet::Packet& packet() const { return *packet_; }
  packet::Packet& packet_mut() { return *packet_; }
  // Index of the packet at each nesting level; depth = path().size() - 1.
  const std::vector<std::size_t>& path() const { return path_; }
  std::size_t depth() const { return path_.size() - 1; }
  const std::vector<std::uint8_t>& header_bytes() const { return header_bytes_; }
  // Reads the current packet's body (for literal data and containers).
  Reader& reader() { return *top_; }
  void mark_content_read() { content_was_read_ = true; }

  // Finishes the current packet and parses the next one at the same or a shallower depth;
  // returns the finished packet.
  Result<packet::Packet> next();
  // Enters the current packet when it is a container whose content can be parsed (compressed
  // data, decrypted encrypted data) and the depth allows it; otherwise like next().
  Result<packet::Packet> recurse();

  // Decrypts the current encrypted packet (SEIPD version 1 or 2) with a session key so that
  // recurse() parses its content; the decrypting reader layer streams (version 2 keeps one chunk
  // and releases only authenticated plaintext). `algo` is needed for version 1; version 2 names
  // its own. Errors: InvalidOperation "Packet not encrypted.", "Packet's content has already been
  // read.", "Trying to decrypt a SEIPDv1 packet: no symmetric algorithm given", "Bad key size: {}
  // expected: {}"; UnsupportedSymmetricAlgorithm / UnsupportedAEADAlgorithm; InvalidSessionKey
  // "Decryption failed" (version 1 quick check) or the AEAD authentication error of the first
  // chunk (version 2). A failed attempt leaves the packet as it was, so another key can be tried.
  // The MDC packet inside version 1 data gets the digest of what preceded it as its
  // computed_digest; comparing the two is the caller's (a mismatch is ManipulatedMessage).
  // A version 1 body of at most `authenticate_whole_up_to` octets (0: none) is instead decrypted
  // whole and authenticated before any of it is parsed, without the quick check: a wrong key and a
  // damaged body then fail alike, with ManipulatedMessage.
  // `quick_check` Ignore opens streaming version 1 data whatever its quick check says.
  Status decrypt_body(std::optional<types::SymmetricAlgorithm> algo, std::span<const std::uint8_t> session_key,
                      std::size_t authenticate_whole_up_to = 0,
                      crypto::QuickCheck quick_check = crypto::QuickCheck::Require);
  // Whether the innermost encrypted data being parsed is version 1 data that was authenticated
  // whole (false for streaming version 1 data and for version 2 data).
  bool encrypted_authenticated() const;
  // For a failure inside version 1 encrypted data that streams: reads the rest of every such
  // container being parsed and checks its modification detection code. True when all of them are
  // authentic, so the failure is the sender's and not a manipulation; false otherwise, and when
  // no such container is being parsed any more (it was left before its code was checked).
  Result<bool> authenticate_encrypted();

  // Applies max_decompressed_size from now on: for a reader that keeps the content it reads.
  void bound_decompressed_size() { budget_->bound_size(true); }
  // What decompression has produced and read so far.
  const DecompressionBudget& decompression() const { return *budget_; }

  // With the map setting: where the current packet's header fields and body lie ("CTB",
  // "length", then "body", or for data packets their leading fields and "content"). Null
  // otherwise.
  const PacketMap* map() const { return map_ ? &*map_ : nullptr; }

  // The hash context kept for `sig`, a signature packet read at the current depth after
  // one-pass-signed data: from the newest signature group of the hashing layer of this level,
  // the context for the signature's hash algorithm, mode (text for Text signatures, binary
  // otherwise) and salt, with everything the signature covers before its own fields fed. Each
  // call settles one one-pass signature of the group; a group whose one-pass signatures are all
  // settled is removed, so the signatures must be taken in the order they follow the data.
  // InvalidOperation "No hash context for signature" when no one-pass signature asked for such
  // a context (or the layer or group is missing).
  Result<crypto::hash::Context> signature_hash(const packet::Signature& sig);
  // The signature groups of the hashing layer of the current level, or null without one.
  const std::vector<SigGroup>* signature_groups() const;

  // The grammar verdict (final once at_eof()).
  const MessageValidator& message_verdict() const { return validator_; }

 private:
  PacketParser(std::unique_ptr<Reader> input, PacketParserSettings settings);
  Status start();
  Result<packet::Packet> advance(bool descend);
  Status finish_packet(std::size_t depth);
  // The phases of reading one packet: parse_packet finds the header (find_header, read_junk for
  // garbage before it), bounds the body (push_body_layer) and reads it by the packet's kind.
  struct HeaderScan {
    std::optional<packet::Header> header;  // none: junk up to the end, or up to a plausible header
    std::size_t header_len = 0;
    std::size_t skip = 0;  // octets of junk before the header
  };
  Status parse_packet(std::size_t depth);
  Result<HeaderScan> find_header();
  Status read_junk(std::size_t depth, std::size_t skip);
  void push_body_layer(std::size_t depth, const packet::Header& header);
  Result<std::vector<std::uint8_t>> read_whole_body();
  Status read_refused(types::Tag tag, std::size_t header_len, Error why);
  Status read_whole_packet(std::size_t depth, types::Tag tag, std::size_t header_len);
  Result<std::optional<std::uint8_t>> read_data_fields(std::size_t depth, types::Tag tag, std::size_t header_len);
  bool can_descend() const;
  Status pop_levels(std::size_t min_level);
  Reader* hashing_layer(std::size_t depth) const;
  void set_hashing(std::size_t depth, HashingState state);
  void open_enclosed_hashing_layer(std::size_t depth);
  void register_one_pass(std::size_t depth, const packet::OnePassSig& ops, std::span<const std::uint8_t> body);
  Status record_map(std::size_t header_len, std::size_t fields_len, const packet::Packet& p);

  std::unique_ptr<Reader> top_;
  PacketParserSettings settings_;
  std::shared_ptr<DecompressionBudget> budget_;
  std::optional<packet::Packet> packet_;
  std::vector<std::size_t> path_;
  std::vector<std::uint8_t> header_bytes_;
  std::optional<PacketMap> map_;
  std::optional<Error> pending_error_;
  bool first_packet_ = true;
  bool cleartext_ = false;
  bool content_was_read_ = false;
  bool processed_ = false;
  MessageValidator validator_;
};

// A parsed packet tree: the top-level packets, containers holding their children.
class PacketPile {
 public:
  PacketPile() = default;
  explicit PacketPile(std::vector<packet::Packet> top) : top_(std::move(top)) {}

  // The parser settings a pile is read with: the defaults, keeping every body.
  static PacketParserSettings parser_settings();
  static Result<PacketPile> from_bytes(std::span<const std::uint8_t> data);
  static Result<PacketPile> from_file(const std::string& path);
  // Reads every packet the parser delivers, descending into containers.
  static Result<PacketPile> from_parser(Result<PacketParser> parser);
  // The same, handing each top-level packet (with its contents) to `sink` as soon as it is
  // complete instead of keeping it; stops at the first error, the sink's included.
  static Status for_each(Result<PacketParser> parser, const std::function<Status(packet::Packet)>& sink);

  const std::vector<packet::Packet>& children() const { return top_; }
  // Every packet in depth-first pre-order (containers before their contents), pointing into the
  // pile.
  std::vector<const packet::Packet*> descendants() const;
  // Depth-first pre-order copy of every packet.
  std::vector<packet::Packet> flatten() const;
  // The packet at `path`, or null.
  const packet::Packet* path_ref(std::span<const std::size_t> path) const;

 private:
  std::vector<packet::Packet> top_;
};

}  // namespace pypelvane::parse
