// Splitting a packet stream into certificates.
#include <algorithm>
#include <optional>

#include "openpgp/cert/cert.h"
#include "openpgp/cert/grammar.h"
#include "openpgp/parse/parser.h"

namespace pypelvane::cert {

// Cuts a packet stream into runs, where a primary key packet ends the run before it, and turns the
// runs into certificates one at a time. Bytes, files and packet lists all come in through pull();
// next() gathers a run, run_to_cert() checks its grammar and builds the certificate, and the
// filters may then drop it. What was read too early, a key or an input error, waits here for the
// following call. The Cert constructors at the end take the same path but accept exactly one
// result.
struct CertSplitter::Source {
  // Declared before the parser so that it is destroyed after it.
  std::shared_ptr<std::vector<std::uint8_t>> owned;  // what the parser reads, for from_bytes
  std::optional<parse::PacketParser> parser;
  std::vector<packet::Packet> packets;  // for from_packets
  std::size_t pos = 0;
  std::optional<packet::Packet> lookahead;  // the primary key that starts the next run
  std::optional<Error> pending;     // an input error, reported after the run before it
  // Set once the input has ended or failed; a run gathered up to the end is still delivered.
  bool done = false;

  // The next packet, nullopt at the end of the input.
  Result<std::optional<packet::Packet>> pull() {
    if (parser) {
      if (parser->at_eof()) {
        return std::optional<packet::Packet>();
      }
      PV_TRY_ASSIGN(packet::Packet p, parser->next());
      return std::optional<packet::Packet>(std::move(p));
    }
    if (pos < packets.size()) {
      // Moves the packet out, so the list can be walked only once.
      return std::optional<packet::Packet>(std::move(packets[pos++]));
    }
    return std::optional<packet::Packet>();
  }
};

namespace {

parse::PacketParserSettings splitter_settings() {
  parse::PacketParserSettings s = parse::PacketPile::parser_settings();
  // A certificate is never a cleartext-signed message.
  s.cleartext_signatures = false;
  return s;
}

// Subkeys have tags of their own and therefore stay in the run of their primary key.
bool starts_cert(const packet::Packet& p) { return p.tag() == types::Tag::PublicKey || p.tag() == types::Tag::SecretKey; }

}  // namespace

CertSplitter::CertSplitter(std::unique_ptr<Source> src) : src_(std::move(src)) {}
CertSplitter::CertSplitter(CertSplitter&&) noexcept = default;
CertSplitter& CertSplitter::operator=(CertSplitter&&) noexcept = default;
// Defined here because deleting a Source needs its complete type.
CertSplitter::~CertSplitter() = default;

Result<CertSplitter> CertSplitter::from_bytes(std::span<const std::uint8_t> data) {
  auto src = std::make_unique<Source>();
  // A copy, so the caller's span need not outlive this call; on the heap, it stays put when the
  // splitter is moved.
  src->owned = std::make_shared<std::vector<std::uint8_t>>(data.begin(), data.end());
  PV_TRY_ASSIGN(auto pp, parse::PacketParser::from_bytes(*src->owned, splitter_settings()));
  src->parser.emplace(std::move(pp));
  return CertSplitter(std::move(src));
}

Result<CertSplitter> CertSplitter::from_file(const std::string& path) {
  auto src = std::make_unique<Source>();
  PV_TRY_ASSIGN(auto pp, parse::PacketParser::from_file(path, splitter_settings()));
  src->parser.emplace(std::move(pp));
  return CertSplitter(std::move(src));
}

CertSplitter CertSplitter::from_packets(std::vector<packet::Packet> packets) {
  auto src = std::make_unique<Source>();
  src->packets = std::move(packets);
  return CertSplitter(std::move(src));
}

void CertSplitter::add_filter(Filter f) { filters_.push_back(std::move(f)); }

namespace {

Result<Cert> run_to_cert(std::vector<packet::Packet> run, Result<Cert> (*from_run)(std::vector<packet::Packet>)) {
  std::vector<CertToken> tokens;
  tokens.reserve(run.size());
  for (const auto& p : run) {
    const auto t = token_for(p);
    if (!t) {
      auto list = std::make_shared<packet::PacketList>();
      // This empties the vector being looped over, so the function has to return right after it.
      list->packets = std::move(run);
      return std::unexpected(Error::unsupported_cert("Packet sequence includes non-Cert packets.", std::move(list)));
    }
    tokens.push_back(*t);
  }
  PV_TRY(parse_cert_tokens(tokens));
  return from_run(std::move(run));
}

}  // namespace

// An error for one run does not end the iteration, so later certificates still come out; an input
// error does end it.
std::optional<Result<Cert>> CertSplitter::next() {
  Source& s = *src_;
  while (!s.done) {
    std::vector<packet::Packet> run;
    if (s.lookahead) {
      run.push_back(std::move(*s.lookahead));
      s.lookahead.reset();
    }
    if (s.pending) {
      s.done = true;
      Error e = std::move(*s.pending);
      s.pending.reset();
      return Result<Cert>(std::unexpected(std::move(e)));
    }
    for (;;) {
      auto p = s.pull();
      if (!p) {
        if (run.empty()) {
          s.done = true;
          return Result<Cert>(std::unexpected(std::move(p).error()));
        }
        // The packets read before the error still form a run, which is judged first; the next call
        // reports the error.
        s.pending = std::move(p).error();
        break;
      }
      if (!p->has_value()) {
        s.done = true;
        break;
      }
      // Marker and padding packets carry nothing and must be ignored by a receiver (RFC 9580
      // §5.8, §5.14); padding may be placed in a transferable key to hide its size.
      if ((*p)->tag() == types::Tag::Marker || (*p)->tag() == types::Tag::Padding) {
        continue;
      }
      if (starts_cert(**p) && !run.empty()) {
        // For key, user ID, signature, key, user ID, the first run has three packets; the second
        // key waits here and opens the next run.
        s.lookahead = std::move(**p);
        break;
      }
      run.push_back(std::move(**p));
    }
    // Reached with no packets when the input is empty or held only marker and padding packets.
    if (run.empty()) {
      return std::nullopt;
    }
    // The run ends here; more input may follow (lookahead, pending).
    if (s.lookahead || s.pending) {
      s.done = false;
    }
    Result<Cert> c = run_to_cert(std::move(run), &Cert::from_run);
    // Filters see only certificates that were built; errors bypass them and reach the caller.
    if (c && !std::all_of(filters_.begin(), filters_.end(), [&](const Filter& f) { return f(*c); })) {
      continue;
    }
    return c;
  }
  if (s.pending) {
    Error e = std::move(*s.pending);
    s.pending.reset();
    return Result<Cert>(std::unexpected(std::move(e)));
  }
  return std::nullopt;
}

namespace {

Result<Cert> exactly_one(Result<CertSplitter> split) {
  if (!split) {
    return std::unexpected(std::move(split).error());
  }
  auto first = split->next();
  if (!first) {
    return std::unexpected(Error::malformed_cert("No data"));
  }
  // Any second result counts, even an error.
  if (split->next()) {
    return std::unexpected(Error::malformed_cert("Additional packets found, is this a keyring?"));
  }
  return std::move(*first);
}

}  // namespace

Result<Cert> Cert::from_packets(std::vector<packet::Packet> packets) {
  return exactly_one(CertSplitter::from_packets(std::move(packets)));
}

Result<Cert> Cert::from_bytes(std::span<const std::uint8_t> data) { return exactly_one(CertSplitter::from_bytes(data)); }

Result<Cert> Cert::from_file(const std::string& path) { return exactly_one(CertSplitter::from_file(path)); }

}  // namespace pypelvane::cert
