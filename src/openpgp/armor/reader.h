// Reading ASCII armor (RFC 9580 §6) and the Cleartext Signature Framework (RFC 9580 §7).
//
// `Reader` is a buffered reader layer: it finds an armored block in the text below it and hands
// out the decoded octets. It is forgiving: the block may sit inside other text, its lines may
// carry an e-mail quoting prefix ("> "), its header and footer lines may use any Unicode dash (or
// none), and a missing or wrong checksum is ignored. With the cleartext framework enabled, a
// cleartext-signed message is read whole when the reader initialises: cleartext() is then the
// signed text, and the reader hands out the octets of the signature block. The packet parser
// turns the two into one-pass signatures, a literal data packet and the signatures
// (parse/cleartext.h). The framework itself is read strictly (RFC 9580 §7), since its lines
// around the text are not signed: it starts only at the exact line "-----BEGIN PGP SIGNED
// MESSAGE-----", only "Hash" headers may precede the empty line before the text, and the text
// ends only at the exact line "-----BEGIN PGP SIGNATURE-----"; anything else there is refused
// with MalformedMessage (a look-alike first line is passed over as text).
//
//   auto src = std::make_unique<br::Memory<>>(text);
//   armor::Reader<> r(std::move(src), armor::ReaderMode::tolerant(armor::Kind::PublicKey));
//   PV_TRY_ASSIGN(auto octets, r.take_rest());
//   r.kind();  // Kind::PublicKey
//
// Reading initialises the reader (finds the header line and reads the header lines); errors are
// sticky: once a read has failed, every read that needs more octets fails the same way.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "buffered_reader/layer.h"
#include "openpgp/armor/armor.h"

namespace pypelvane::armor {

// How hard the reader looks for armored data.
struct ReaderMode {
  enum class Tolerance : std::uint8_t { Tolerant, VeryTolerant };

  Tolerance tolerance = Tolerance::Tolerant;
  std::optional<Kind> expected;  // Tolerant only: blocks of other kinds are skipped

  // Looks for an armor header line; with `expected`, only for one of that kind.
  static constexpr ReaderMode tolerant(std::optional<Kind> expected = std::nullopt) {
    return ReaderMode{Tolerance::Tolerant, expected};
  }
  // Like tolerant(), and also accepts base64 without any header line when it decodes to the
  // start of an OpenPGP packet.
  static constexpr ReaderMode very_tolerant() { return ReaderMode{Tolerance::VeryTolerant, std::nullopt}; }

  bool is_very_tolerant() const { return tolerance == Tolerance::VeryTolerant; }
  friend bool operator==(const ReaderMode&, const ReaderMode&) = default;
};

namespace detail {

// Classes of the base64 decoding table besides the values 0..63.
inline constexpr std::uint8_t kB64Space = 0x40;    // space, tab, CR, VT, FF
inline constexpr std::uint8_t kB64Newline = 0x41;  // LF
inline constexpr std::uint8_t kB64Pad = 0x42;      // '='
inline constexpr std::uint8_t kB64Other = 0xFF;

// Byte -> base64 value or class.
const std::array<std::uint8_t, 256>& base64_table();

inline bool is_space(std::uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == '\v' || b == '\f'; }
inline bool is_base64(std::uint8_t b) { return base64_table()[b] < 64; }
// The characters of a quoting prefix, and the line feed.
inline bool is_quote_or_space(std::uint8_t b) {
  return b == ' ' || b == '\t' || b == '\r' || b == '\n' || b == '\f' || b == '>' || b == '|' || b == ']' || b == '}';
}

// Whether `b` can start an armor header line: the first octet of a dash or 'B' and, when
// `very_tolerant`, the first base64 character of a packet header that may start a message,
// certificate or signature.
bool is_header_start(std::uint8_t b, bool very_tolerant);
// The sorted set behind is_header_start.
const std::vector<std::uint8_t>& header_start_set(bool very_tolerant);

// Length of the dash (any Unicode dash punctuation in UTF-8) at the front of `s`, or 0.
std::size_t dash_len(br::Bytes s);
// Length of the run of dashes at the front of `s`.
std::size_t skip_dashes(br::Bytes s);

// The labels of armor lines: the armor kinds plus the cleartext framework's "SIGNED MESSAGE".
enum class Label : std::uint8_t { Message, PublicKey, SecretKey, Signature, SignedMessage, File };

std::string_view label_text(Label l);
// The armor kind of a label (Signature for SignedMessage).
Kind label_kind(Label l);

struct ArmorLine {
  std::size_t len;  // octets matched
  Label label;
};

// Matches dashes, `keyword` ("BEGIN PGP " or "END PGP "), a label and dashes at the front of `s`.
std::optional<ArmorLine> match_armor_line(br::Bytes s, std::string_view keyword);

bool valid_utf8(br::Bytes s);

// Whether the base64 at the front of `s` (up to 32 characters; whitespace and, after line
// feeds, `prefix` skipped) decodes to a valid packet header.
bool headerless_start(br::Bytes s, std::string_view prefix);

// A growable octet buffer that, unlike std::vector, does not zero what it adds.
class OctetBuffer {
 public:
  std::size_t size() const { return len_; }
  const std::uint8_t* data() const { return data_.get(); }
  br::Bytes bytes() const { return br::Bytes(data_.get(), len_); }
  // Room for `n` octets after the current ones; commit them with added().
  std::uint8_t* tail(std::size_t n);
  void added(std::size_t n) { len_ += n; }
  void drop_front(std::size_t n);
  void clear() { len_ = 0; }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t cap_ = 0;
  std::size_t len_ = 0;
};

// Streaming base64 decoder for armor bodies. Drops whitespace and the quoting prefix at the start
// of every line, decodes whole 4-character groups as they complete and stops before the first
// character that cannot continue the base64 (the checksum's '=', a dash of the footer, ...).
class Base64Filter {
 public:
  struct Step {
    std::size_t consumed;  // octets of the input used
    std::size_t produced;  // octets written
    bool ended;            // the base64 ended before the octet after the consumed ones
  };

  // Most octets one feed of `n` input octets writes.
  static constexpr std::size_t max_output(std::size_t n) { return (n / 4 + 1) * 3; }

  Base64Filter() = default;
  // `at_line_start`: the first input octet starts a line (and may begin with the prefix).
  Base64Filter(std::string prefix, bool at_line_start)
      : prefix_(std::move(prefix)), line_pos_(at_line_start ? 0 : kMidLine) {}

  // Decodes from the front of `in` into `out`, which has room for max_output(in.size()) octets.
  Step feed(br::Bytes in, std::uint8_t* out);
  // Completes the decoding once the base64 has ended, writing at most two octets to `out`: a
  // final group without padding is decoded; a group of one character or with incomplete padding
  // is malformed.
  Result<std::size_t> finish(std::uint8_t* out);

  // The same, appending to a vector.
  Step feed(br::Bytes in, std::vector<std::uint8_t>& out);
  Status finish(std::vector<std::uint8_t>& out);

  bool ended() const { return ended_; }

 private:
  static constexpr std::size_t kMidLine = static_cast<std::size_t>(-1);

  std::string prefix_;
  std::size_t line_pos_ = kMidLine;  // prefix octets matched at the start of the current line
  std::uint32_t acc_ = 0;            // the current group's values
  std::uint8_t chars_ = 0;           // characters in the current group, padding included
  std::uint8_t pad_ = 0;
  bool ended_ = false;
};

// Whether `line` (up to and including its line feed, if any) is `text` followed by nothing but
// spaces, tabs and a carriage return.
bool is_line(br::Bytes line, std::string_view text);

// The header block of a cleartext-signed message (RFC 9580 §7.1): the hash algorithms that a
// "Hash" header's value names (a comma-separated list of text names), appended to `out`. Anything
// else in the value fails with MalformedMessage.
Status parse_hash_header(std::string_view value, std::vector<types::HashAlgorithm>& out);

Error inconsistent_quoting();
Error invalid_footer();
Error eof_looking_for_header();
// MalformedMessage errors of the cleartext signature framework.
Error cleartext_header_line(br::Bytes line);
Error cleartext_unescaped_dashes(br::Bytes line);

}  // namespace detail

template <class C = br::EmptyCookie>
class Reader final : public br::Layer<C> {
 public:
  using Header = std::pair<std::string, std::string>;

  // Reads armored text from `inner`. `enable_csf` reads cleartext-signed messages (text and
  // signature block); without it their "SIGNED MESSAGE" header line is passed over like other
  // text.
  Reader(std::unique_ptr<br::BufferedReader<C>> inner, ReaderMode mode, bool enable_csf = false, C cookie = C{})
      : br::Layer<C>(std::move(inner), std::move(cookie)), mode_(mode), csf_(enable_csf) {}

  // The kind named by the header line; none for headerless data or before initialisation.
  std::optional<Kind> kind() const { return kind_; }
  // The header lines' (key, value) pairs in order (for a cleartext-signed message, its "Hash"
  // headers). Initialises the reader first.
  Result<std::vector<Header>> headers() {
    PV_TRY(initialize());
    return headers_;
  }
  // Finds the header line and reads the header lines (for a cleartext-signed message, the whole
  // message). Done by the first read; repeated calls return the first outcome.
  Status initialize() {
    if (initialized_) {
      return ok();
    }
    if (error_) {
      return std::unexpected(*error_);
    }
    Status s = do_initialize();
    if (!s) {
      error_ = s.error();
      return s;
    }
    initialized_ = true;
    return ok();
  }
  // Whether the block is a cleartext-signed message (known after initialisation).
  bool is_cleartext() const { return cleartext_; }
  // The hash algorithms that the "Hash" headers of a cleartext-signed message name, in order;
  // empty when it has none. The signatures must use one of them (parse/cleartext.h checks).
  const std::vector<types::HashAlgorithm>& cleartext_hashes() const { return cleartext_hashes_; }
  // The signed text of a cleartext-signed message, dash escapes and trailing whitespace removed
  // (RFC 9580 §7.1, §7.2), without the line ending that precedes the signature block.
  br::Bytes cleartext() const { return cleartext_text_; }

  Result<br::Bytes> data(std::size_t n) override { return helper(n, false, false); }
  Result<br::Bytes> data_strict(std::size_t n) override { return helper(n, true, false); }
  Result<br::Bytes> data_consume(std::size_t n) override { return helper(n, false, true); }
  Result<br::Bytes> data_consume_strict(std::size_t n) override { return helper(n, true, true); }
  br::Bytes buffer() const override { return view(); }
  br::Bytes consume(std::size_t n) override {
    PV_CHECK(n <= avail(), "Attempt to consume more than the armor reader has buffered");
    const br::Bytes v = view();
    pos_ += n;
    return v;
  }
  std::string_view kind_name() const override { return "ArmorReader"; }

 private:
  // The longest header line read whole; a longer one ends the headers.
  static constexpr std::size_t kMaxHeaderLine = std::size_t{1} << 16;
  // Longest quoting prefix recorded; a line with a longer one is not taken for a header line.
  static constexpr std::size_t kMaxPrefix = 256;
  // Most input octets decoded in one step.
  static constexpr std::size_t kMaxStep = std::size_t{1} << 16;
  // RFC 9580 §6.2: header and footer lines are short; this is all we look at for them.
  static constexpr std::size_t kPeek = 128;

  std::size_t avail() const { return buf_.size() - pos_; }
  br::Bytes view() const { return buf_.bytes().subspan(pos_); }

  Result<br::Bytes> helper(std::size_t n, bool strict, bool consume) {
    if (!initialized_ && !error_) {
      (void)initialize();  // a failure is kept in error_
    }
    if (avail() < n && !done_ && !error_) {
      if (pos_ > 0) {
        buf_.drop_front(pos_);
        pos_ = 0;
      }
      while (avail() < n && !done_) {
        Status s = decode_step(n - avail());
        if (!s) {
          error_ = std::move(s).error();
          break;
        }
      }
    }
    const std::size_t a = avail();
    if (error_ && (a < n || a == 0)) {
      return std::unexpected(*error_);
    }
    if (strict && a < n) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    const br::Bytes v = view();
    if (consume) {
      pos_ += std::min(n, a);
    }
    return v;
  }

  // What the inner reader has buffered, or, when nothing is, what one fill brings.
  Result<br::Bytes> peek_any() {
    const br::Bytes b = this->in().buffer();
    if (!b.empty()) {
      return b;
    }
    return this->in().data(1);
  }

  // Consumes octets while `pred` holds.
  template <class Pred>
  Status skip_while(Pred pred) {
    for (;;) {
      PV_TRY_ASSIGN(const br::Bytes d, peek_any());
      std::size_t i = 0;
      while (i < d.size() && pred(d[i])) {
        ++i;
      }
      this->in().consume(i);
      if (i < d.size() || d.empty()) {
        return ok();
      }
    }
  }

  // Consumes the rest of the line, its line feed included.
  Status skip_line() {
    for (;;) {
      PV_TRY_ASSIGN(const br::Bytes d, peek_any());
      if (d.empty()) {
        return ok();
      }
      if (const void* nl = std::memchr(d.data(), '\n', d.size())) {
        this->in().consume(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - d.data()) + 1);
        return ok();
      }
      this->in().consume(d.size());
    }
  }

  struct Line {
    br::Bytes bytes;  // up to and including the line feed (none at the end of input)
    bool whole;       // false: longer than kMaxHeaderLine
  };

  // The next line, not consumed.
  Result<Line> peek_line() {
    std::size_t n = kPeek;
    std::size_t searched = 0;
    for (;;) {
      PV_TRY_ASSIGN(const br::Bytes d, this->in().data(n));
      if (d.size() > searched) {
        if (const void* nl = std::memchr(d.data() + searched, '\n', d.size() - searched)) {
          return Line{d.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - d.data()) + 1), true};
        }
        searched = d.size();
      }
      if (d.size() < n) {
        return Line{d, true};
      }
      if (n >= kMaxHeaderLine) {
        return Line{d, false};
      }
      n = std::max(n * 2, d.size() + 1);
    }
  }

  // How many octets of quoting prefix to strip from `line`. A line that starts with only part of
  // the prefix is accepted when the rest of the prefix is whitespace (mail software strips
  // trailing spaces, turning "> " into ">" on empty lines). For header lines, a whitespace-only
  // prefix that the line does not repeat is dropped.
  Result<std::size_t> quoting(br::Bytes line, bool header_line) {
    std::size_t n = 0;
    while (n < prefix_.size() && n < line.size() && line[n] == static_cast<std::uint8_t>(prefix_[n])) {
      ++n;
    }
    if (n == prefix_.size()) {
      return n;
    }
    const auto all_space = [](std::string_view s) {
      return std::all_of(s.begin(), s.end(), [](char c) { return detail::is_space(static_cast<std::uint8_t>(c)); });
    };
    if (header_line && all_space(prefix_)) {
      prefix_.clear();
      return std::size_t{0};
    }
    if (all_space(std::string_view(prefix_).substr(n))) {
      return n;
    }
    return std::unexpected(detail::inconsistent_quoting());
  }

  Status do_initialize() {
    PV_TRY(find_header_line());
    if (headerless_) {
      filter_ = detail::Base64Filter(prefix_, false);
      return ok();
    }
    if (cleartext_) {
      PV_TRY(read_cleartext_headers());
      return read_cleartext();
    }
    PV_TRY(read_headers(headers_));
    filter_ = detail::Base64Filter(prefix_, true);
    return ok();
  }

  // Scans line by line for the header line (or, in VeryTolerant mode, headerless base64).
  Status find_header_line() {
    const bool very = mode_.is_very_tolerant();
    for (;;) {
      // The quoting prefix: the quote characters and whitespace at the start of the line.
      prefix_.clear();
      bool overlong = false;
      for (;;) {
        PV_TRY_ASSIGN(const br::Bytes d, peek_any());
        if (d.empty()) {
          return std::unexpected(detail::eof_looking_for_header());
        }
        std::size_t i = 0;
        for (; i < d.size() && detail::is_quote_or_space(d[i]); ++i) {
          if (d[i] == '\n') {
            prefix_.clear();
            overlong = false;
          } else if (prefix_.size() < kMaxPrefix) {
            prefix_ += static_cast<char>(d[i]);
          } else {
            overlong = true;
          }
        }
        this->in().consume(i);
        if (i < d.size()) {
          break;
        }
      }

      PV_TRY_ASSIGN(br::Bytes d, this->in().data(kPeek));
      if (d.empty()) {
        return std::unexpected(detail::eof_looking_for_header());
      }
      d = d.first(std::min(d.size(), kPeek));
      if (overlong || !detail::is_header_start(d[0], very)) {
        PV_TRY(skip_line());
        continue;
      }
      if (const auto m = detail::match_armor_line(d, "BEGIN PGP ")) {
        const Kind k = detail::label_kind(m->label);
        const bool signed_message = m->label == detail::Label::SignedMessage;
        bool wanted = (!signed_message || csf_) && (!mode_.expected || *mode_.expected == k);
        if (wanted && signed_message) {
          // RFC 9580 §7.1: a cleartext-signed message starts with exactly this line, as other
          // implementations read it; a look-alike is text.
          PV_TRY_ASSIGN(const Line line, peek_line());
          wanted = line.whole && detail::is_line(line.bytes, "-----BEGIN PGP SIGNED MESSAGE-----");
        }
        this->in().consume(m->len);
        if (!wanted) {
          PV_TRY(skip_line());
          continue;
        }
        kind_ = k;
        label_ = signed_message ? detail::Label::Signature : m->label;
        cleartext_ = signed_message;
        return ok();
      }
      if (very && detail::headerless_start(d, prefix_)) {
        headerless_ = true;
        return ok();
      }
      PV_TRY(skip_line());
    }
  }

  // Skips the rest of an armor line: trailing whitespace and the line feed. The next line is
  // left whole, since its leading whitespace may belong to the quoting prefix and an empty line
  // there ends the header lines.
  Status skip_line_end() {
    PV_TRY(skip_while([](std::uint8_t b) { return b == ' ' || b == '\t' || b == '\r' || b == '\v' || b == '\f'; }));
    PV_TRY_ASSIGN(const br::Bytes d, peek_any());
    if (!d.empty() && d[0] == '\n') {
      this->in().consume(1);
    }
    return ok();
  }

  // Reads the header lines after an armor header line. The line after the last header line is
  // left unread for the body (except for the empty line that ends the headers).
  Status read_headers(std::vector<Header>& out) {
    PV_TRY(skip_line_end());
    for (bool first = true;; first = false) {
      PV_TRY_ASSIGN(const Line line, peek_line());
      if (line.bytes.empty() || !line.whole) {
        return ok();
      }
      PV_TRY_ASSIGN(const std::size_t strip, quoting(line.bytes, true));
      br::Bytes content = line.bytes.subspan(strip);
      if (!detail::valid_utf8(content)) {
        return ok();
      }
      if (!content.empty() && content.back() == '\n') {
        content = content.first(content.size() - 1);
        if (!content.empty() && content.back() == '\r') {
          content = content.first(content.size() - 1);
        }
      }
      // RFC 4880 §6.2: the blank line is empty or holds only whitespace.
      if (std::all_of(content.begin(), content.end(), detail::is_space)) {
        this->in().consume(line.bytes.size());
        return ok();
      }
      const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
      const std::size_t colon = text.find(": ");
      if (colon != std::string_view::npos) {
        std::string_view key = text.substr(0, colon);
        while (!key.empty() && detail::is_space(static_cast<std::uint8_t>(key.front()))) {
          key.remove_prefix(1);
        }
        out.emplace_back(std::string(key), std::string(text.substr(colon + 2)));
      } else if (first) {
        // Base64 right after the header line: the empty line is missing.
        return ok();
      }
      this->in().consume(line.bytes.size());
    }
  }

  // Reads the header block of a cleartext-signed message up to and including the empty line
  // that precedes the text. RFC 9580 §7.1 allows only "Hash" headers there; as nothing in the
  // block is signed, any other line is refused rather than passed over.
  Status read_cleartext_headers() {
    PV_TRY(skip_line_end());
    for (;;) {
      PV_TRY_ASSIGN(const Line line, peek_line());
      if (line.bytes.empty()) {
        return std::unexpected(Error::unexpected_eof("EOF"));
      }
      if (!line.whole) {
        return std::unexpected(detail::cleartext_header_line(line.bytes));
      }
      PV_TRY_ASSIGN(const std::size_t strip, quoting(line.bytes, true));
      br::Bytes content = line.bytes.subspan(strip);
      if (detail::is_line(content, "")) {
        this->in().consume(line.bytes.size());
        return ok();
      }
      constexpr std::string_view kHash = "Hash: ";
      const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
      if (!text.starts_with(kHash)) {
        return std::unexpected(detail::cleartext_header_line(content));
      }
      std::string_view value = text.substr(kHash.size());
      while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                                value.back() == '\t')) {
        value.remove_suffix(1);
      }
      PV_TRY(detail::parse_hash_header(value, cleartext_hashes_));
      headers_.emplace_back("Hash", std::string(value));
      this->in().consume(line.bytes.size());
    }
  }

  // Reads a cleartext-signed message after its header lines: the text into cleartext_text_,
  // then the signature block, decoded into buf_.
  Status read_cleartext() {
    std::vector<std::uint8_t> text;
    for (;;) {
      PV_TRY_ASSIGN(br::Bytes d, this->in().data(kPeek));
      if (d.empty()) {
        return std::unexpected(Error::unexpected_eof("EOF"));
      }
      if (d[0] == '\n') {
        text.push_back('\n');
        this->in().consume(1);
        continue;
      }
      d = d.first(std::min(d.size(), kPeek));
      if (const void* nl = std::memchr(d.data(), '\n', d.size())) {
        d = d.first(static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - d.data()) + 1);
      }
      PV_TRY_ASSIGN(const std::size_t strip, quoting(d, false));
      const br::Bytes rest = d.subspan(strip);
      // RFC 9580 §7.1: dash-escaped lines start with "- ", and the text ends only at the armor
      // header line of the signature block, exactly as written (lines with other dashes, without
      // dashes or indented are text). Other implementations end the text at any line starting
      // with five dashes: one that is not the header line is refused, so that no reader takes
      // what follows it for the signature block while this one takes it for text.
      constexpr std::string_view kDashes = "-----";
      if (rest.size() >= kDashes.size() && std::equal(kDashes.begin(), kDashes.end(), rest.begin())) {
        constexpr std::string_view kSignatureLine = "-----BEGIN PGP SIGNATURE-----";
        PV_TRY_ASSIGN(const Line line, peek_line());
        const br::Bytes content = line.bytes.subspan(std::min(strip, line.bytes.size()));
        if (!line.whole || !detail::is_line(content, kSignatureLine)) {
          return std::unexpected(detail::cleartext_unescaped_dashes(content));
        }
        this->in().consume(strip + kSignatureLine.size());
        break;
      }
      const bool escaped = rest.size() >= 2 && rest[0] == '-' && rest[1] == ' ';
      this->in().consume(strip + (escaped ? 2 : 0));
      const std::size_t line_start = text.size();
      for (;;) {
        PV_TRY_ASSIGN(const br::Bytes piece, peek_any());
        if (piece.empty()) {
          return std::unexpected(Error::unexpected_eof("EOF"));
        }
        if (const void* nl = std::memchr(piece.data(), '\n', piece.size())) {
          const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - piece.data());
          text.insert(text.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(len));
          this->in().consume(len + 1);
          break;
        }
        text.insert(text.end(), piece.begin(), piece.end());
        this->in().consume(piece.size());
      }
      // RFC 9580 §7.2: trailing spaces and tabs are not part of the signed text; the line ending
      // stays as it was.
      const bool crlf = text.size() > line_start && text.back() == '\r';
      if (crlf) {
        text.pop_back();
      }
      while (text.size() > line_start && (text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
      }
      if (crlf) {
        text.push_back('\r');
      }
      text.push_back('\n');
    }
    // The line ending before the signature's header line belongs to the framework (RFC 9580
    // §7.1), not to the text.
    if (!text.empty()) {
      PV_CHECK(text.back() == '\n', "cleartext does not end in a line feed");
      text.pop_back();
      if (!text.empty() && text.back() == '\r') {
        text.pop_back();
      }
    }

    // The signature block. Its header lines are read but not reported.
    std::vector<Header> ignored;
    PV_TRY(read_headers(ignored));
    filter_ = detail::Base64Filter(prefix_, true);
    while (!done_) {
      PV_TRY(decode_step(kMaxStep));
    }
    cleartext_text_ = std::move(text);
    return ok();
  }

  // Decodes the next piece of the body into buf_ (about `need` octets' worth), reading the
  // checksum and footer when the base64 ends.
  Status decode_step(std::size_t need) {
    // Four characters per three octets, a line feed per 64 characters, some slack.
    const std::size_t want = need >= kMaxStep ? kMaxStep : std::min(kMaxStep, need / 3 * 4 + need / 48 + 8);
    PV_TRY_ASSIGN(br::Bytes d, this->in().data(want));
    if (d.empty()) {
      if (headerless_) {
        PV_TRY(finish());
        done_ = true;
        return ok();
      }
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    d = d.first(std::min(d.size(), kMaxStep));
    const detail::Base64Filter::Step step = filter_.feed(d, buf_.tail(detail::Base64Filter::max_output(d.size())));
    buf_.added(step.produced);
    this->in().consume(step.consumed);
    if (step.ended) {
      PV_TRY(finish());
      PV_TRY(read_tail());
      done_ = true;
    }
    return ok();
  }

  Status finish() {
    PV_TRY_ASSIGN(const std::size_t n, filter_.finish(buf_.tail(2)));
    buf_.added(n);
    return ok();
  }

  // After the base64: the checksum line, then the footer line.
  Status read_tail() {
    PV_TRY(skip_while(detail::is_quote_or_space));
    // RFC 9580 §6.1: the checksum is optional, and not checked here: "=" and up to four base64
    // characters.
    PV_TRY_ASSIGN(const br::Bytes d, this->in().data(5));
    if (!d.empty() && d[0] == '=') {
      std::size_t n = 1;
      while (n < 5 && n < d.size() && detail::is_base64(d[n])) {
        ++n;
      }
      this->in().consume(n);
    }
    PV_TRY(skip_while(detail::is_quote_or_space));
    if (headerless_) {
      return ok();
    }
    PV_TRY_ASSIGN(br::Bytes f, this->in().data(kPeek));
    if (f.empty()) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    const auto m = detail::match_armor_line(f.first(std::min(f.size(), kPeek)), "END PGP ");
    if (!m || m->label != label_) {
      return std::unexpected(detail::invalid_footer());
    }
    this->in().consume(m->len);
    return ok();
  }

  ReaderMode mode_;
  bool csf_;
  bool initialized_ = false;
  bool cleartext_ = false;
  bool headerless_ = false;
  bool done_ = false;  // the body has been decoded and the footer read
  std::optional<Kind> kind_;
  detail::Label label_ = detail::Label::Message;  // the header line's, for the footer
  std::vector<Header> headers_;
  std::vector<types::HashAlgorithm> cleartext_hashes_;
  std::vector<std::uint8_t> cleartext_text_;
  std::string prefix_;
  detail::Base64Filter filter_;
  detail::OctetBuffer buf_;  // decoded octets; those before pos_ are consumed
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

}  // namespace pypelvane::armor
