/*
 * Recognises the text lines around armored data and turns the base64 between them into octets, as
 * the helpers behind the Reader template. Reader tests a line's first octet with is_header_start,
 * then tries match_armor_line and, when very tolerant, headerless_start. It then passes successive
 * pieces of input to Base64Filter::feed until the base64 ends, calls finish after that, and uses
 * match_armor_line again for the footer. Decoded octets collect in an OctetBuffer. The lookup
 * tables are shared constants, while the decoding state lives in the filter, so the input may be
 * split between any two octets.
 */
#include "openpgp/armor/reader.h"

#include <algorithm>
#include <limits>

#include "openpgp/packet/header.h"
#include "openpgp/types/endian.h"

namespace pypelvane::armor::detail {

namespace {

// A character's index is its base64 value; kBase64Table inverts this string and header_start_set
// indexes it directly.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Unicode dash punctuation (general category Pd): a header line may use any of them.
constexpr char32_t kDashes[] = {0x002D, 0x058A, 0x05BE, 0x1400, 0x1806, 0x2010, 0x2011, 0x2012, 0x2013, 0x2014,
                                0x2015, 0x2E17, 0x2E1A, 0x2E3A, 0x2E3B, 0x2E40, 0x301C, 0x3030, 0x30A0, 0xFE31,
                                0xFE32, 0xFE58, 0xFE63, 0xFF0D};

struct Utf8Char {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t len = 0;
};

// Covers one to three octets, so the entries of kDashes must stay below 0x10000. For example,
// 0x2014 becomes E2 80 94.
constexpr Utf8Char utf8(char32_t c) {
  Utf8Char u;
  if (c < 0x80) {
    u.bytes[0] = static_cast<std::uint8_t>(c);
    u.len = 1;
  } else if (c < 0x800) {
    u.bytes[0] = static_cast<std::uint8_t>(0xC0 | (c >> 6));
    u.bytes[1] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    u.len = 2;
  } else {
    u.bytes[0] = static_cast<std::uint8_t>(0xE0 | (c >> 12));
    u.bytes[1] = static_cast<std::uint8_t>(0x80 | ((c >> 6) & 0x3F));
    u.bytes[2] = static_cast<std::uint8_t>(0x80 | (c & 0x3F));
    u.len = 3;
  }
  return u;
}

constexpr auto kDashUtf8 = [] {
  std::array<Utf8Char, std::size(kDashes)> a{};
  for (std::size_t i = 0; i < a.size(); ++i) {
    a[i] = utf8(kDashes[i]);
  }
  return a;
}();

// match_armor_line takes the first text that fits. No text here is a prefix of another, so the
// order does not matter; a new label that breaks this would have to put the longer text first.
constexpr std::pair<Label, std::string_view> kLabels[] = {
    {Label::Message, "MESSAGE"},         {Label::PublicKey, "PUBLIC KEY BLOCK"},
    {Label::SecretKey, "PRIVATE KEY BLOCK"}, {Label::Signature, "SIGNATURE"},
    {Label::SignedMessage, "SIGNED MESSAGE"}, {Label::File, "ARMORED FILE"},
};

bool starts_with(br::Bytes s, std::string_view p) {
  return s.size() >= p.size() && std::memcmp(s.data(), p.data(), p.size()) == 0;
}

// The class codes all lie above 63, so a single "< 64" test tells a base64 character from
// everything else.
constexpr std::array<std::uint8_t, 256> kBase64Table = [] {
  std::array<std::uint8_t, 256> t{};
  // Whatever is not overwritten below keeps this class, which ends the decoding.
  t.fill(kB64Other);
  for (std::uint8_t i = 0; i < 64; ++i) {
    t[static_cast<std::uint8_t>(kAlphabet[i])] = i;
  }
  for (const char c : {' ', '\t', '\r', '\v', '\f'}) {
    t[static_cast<std::uint8_t>(c)] = kB64Space;
  }
  t['\n'] = kB64Newline;
  t['='] = kB64Pad;
  return t;
}();

Error invalid_base64(std::string what) { return Error::io(IoErrorKind::InvalidData, "Invalid base64: " + std::move(what)); }

}  // namespace

const std::array<std::uint8_t, 256>& base64_table() { return kBase64Table; }

// Both sets are built on the first call and then kept, so the returned reference stays valid.
const std::vector<std::uint8_t>& header_start_set(bool very_tolerant) {
  static const std::array<std::vector<std::uint8_t>, 2> sets = [] {
    std::vector<std::uint8_t> base;
    for (const Utf8Char& d : kDashUtf8) {
      // Only the lead octet goes in, and many other characters share it. A hit therefore marks a
      // candidate line, which match_armor_line has to confirm.
      base.push_back(d.bytes[0]);
    }
    base.push_back('B');  // a header line without dashes
    std::vector<std::uint8_t> very = base;
    // RFC 9580 §4.2: the packets that can start armored data, with a one-octet header in the new
    // format (0xC0 | tag) and the old one with a one-octet length (0x80 | tag << 2). The first
    // base64 character carries the top six bits.
    for (const types::Tag t : {types::Tag::PKESK, types::Tag::SKESK, types::Tag::OnePassSig, types::Tag::Signature, types::Tag::PublicKey, types::Tag::SecretKey,
                        types::Tag::CompressedData, types::Tag::Literal, types::Tag::Marker}) {
      // For tag 1 the new format gives 0xC1 >> 2 = 48, 'w', and the old one 0x84 >> 2 = 33, 'h'.
      // The new format's shift drops the tag's low two bits, so tags 1, 2 and 3 all give 'w'. The
      // old format has four bits for the tag, so a tag above 15 must not be listed.
      const unsigned tag = t.octet();
      very.push_back(static_cast<std::uint8_t>(kAlphabet[(0xC0u | tag) >> 2]));
      very.push_back(static_cast<std::uint8_t>(kAlphabet[(0x80u | (tag << 2)) >> 2]));
    }
    // std::unique removes adjacent duplicates, so sorting comes first; is_header_start's binary
    // search needs the order too.
    for (auto* v : {&base, &very}) {
      std::sort(v->begin(), v->end());
      v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    return std::array<std::vector<std::uint8_t>, 2>{std::move(base), std::move(very)};
  }();
  return sets[very_tolerant ? 1 : 0];
}

bool is_header_start(std::uint8_t b, bool very_tolerant) {
  const auto& set = header_start_set(very_tolerant);
  return std::binary_search(set.begin(), set.end(), b);
}

std::size_t dash_len(br::Bytes s) {
  if (s.empty()) {
    return 0;
  }
  if (s[0] == '-') {
    return 1;
  }
  // Apart from '-', no dash is ASCII, so ordinary text skips the table scan.
  if (s[0] < 0x80) {
    return 0;
  }
  for (const Utf8Char& d : kDashUtf8) {
    // The length test comes first so that a dash cut off at the end of the input counts as no dash
    // instead of being read past the end.
    if (d.len <= s.size() && std::memcmp(s.data(), d.bytes.data(), d.len) == 0) {
      return d.len;
    }
  }
  return 0;
}

std::size_t skip_dashes(br::Bytes s) {
  std::size_t i = 0;
  // Ends at the first octet that starts no dash, or at the end of the input, where dash_len gets
  // an empty span and returns 0.
  while (const std::size_t n = dash_len(s.subspan(i))) {
    i += n;
  }
  return i;
}

std::string_view label_text(Label l) {
  for (const auto& [label, text] : kLabels) {
    if (label == l) {
      return text;
    }
  }
  return "MESSAGE";
}

Kind label_kind(Label l) {
  switch (l) {
    case Label::Message: return Kind::Message;
    case Label::PublicKey: return Kind::PublicKey;
    case Label::SecretKey: return Kind::SecretKey;
    case Label::Signature:
    case Label::SignedMessage: return Kind::Signature;
    case Label::File: return Kind::File;
  }
  return Kind::Message;
}

// Any number of dashes, even none, is accepted on either side, but the keyword and label must
// match exactly, case and spaces included. What follows the final dashes is not looked at and not
// counted: "-----BEGIN PGP MESSAGE-----" gives 5 + 10 + 7 + 5 = 27.
std::optional<ArmorLine> match_armor_line(br::Bytes s, std::string_view keyword) {
  std::size_t i = skip_dashes(s);
  if (!starts_with(s.subspan(i), keyword)) {
    return std::nullopt;
  }
  i += keyword.size();
  for (const auto& [label, text] : kLabels) {
    if (starts_with(s.subspan(i), text)) {
      i += text.size();
      i += skip_dashes(s.subspan(i));
      return ArmorLine{i, label};
    }
  }
  return std::nullopt;
}

bool valid_utf8(br::Bytes s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t b = s[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The smallest code point that needs this length; anything below it is an overlong encoding.
    // C0 AF, for example, decodes to 0x2F, which is less than 0x80, and is rejected.
    std::uint32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      len = 2;
      cp = b & 0x1Fu;
      min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
      cp = b & 0x0Fu;
      min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
      cp = b & 0x07u;
      min = 0x10000;
    } else {
      return false;
    }
    // Rejects a sequence cut off by the end of the input, before the loop below reads its
    // continuation octets.
    if (n - i < len) {
      return false;
    }
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) {
        return false;
      }
      cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

bool headerless_start(br::Bytes s, std::string_view prefix) {
  const auto& table = base64_table();
  std::array<std::uint8_t, 32> values{};
  std::size_t n = 0;
  constexpr std::size_t kMidLine = static_cast<std::size_t>(-1);
  // The caller has already consumed the prefix of the first line, so matching starts after the
  // first line feed.
  std::size_t line_pos = kMidLine;
  for (const std::uint8_t b : s) {
    if (line_pos != kMidLine) {
      if (line_pos < prefix.size() && b == static_cast<std::uint8_t>(prefix[line_pos])) {
        ++line_pos;
        continue;
      }
      // The prefix is complete or differs here; the current octet is then classified as ordinary
      // content.
      line_pos = kMidLine;
    }
    const std::uint8_t v = table[b];
    if (v < 64) {
      values[n++] = v;
      if (n == values.size()) {
        break;
      }
    } else if (v == kB64Newline) {
      line_pos = 0;
    } else if (v != kB64Space) {
      break;
    }
  }
  std::vector<std::uint8_t> octets;
  // Characters left over from an incomplete group are ignored. The 32-character limit gives at
  // most 24 octets to the header check.
  for (std::size_t i = 0; i + 4 <= n; i += 4) {
    const std::uint32_t g = (std::uint32_t{values[i]} << 18) | (std::uint32_t{values[i + 1]} << 12) |
                            (std::uint32_t{values[i + 2]} << 6) | values[i + 3];
    octets.resize(octets.size() + 3);
    store_be_n(octets.data() + octets.size() - 3, 3, g);
  }
  if (octets.empty()) {
    return false;
  }
  return packet::starts_with_valid_header(octets);
}

namespace {

// One table per position in a group, holding the character's value already shifted into place,
// so that a group decodes with four loads and three ORs; anything but the alphabet sets a bit
// above the 24 data bits.
struct GroupTables {
  static constexpr std::uint32_t kInvalid = 1u << 24;
  std::array<std::array<std::uint32_t, 256>, 4> t{};
};

const GroupTables& group_tables() {
  static constexpr GroupTables tables = [] {
    GroupTables g;
    const auto& base = kBase64Table;
    for (std::size_t pos = 0; pos < 4; ++pos) {
      for (std::size_t c = 0; c < 256; ++c) {
        // The shifts are 18, 12, 6 and 0. "TWFu" has the values 19, 22, 5 and 46, which combine to
        // 0x4D616E, the octets of "Man".
        g.t[pos][c] = base[c] < 64 ? std::uint32_t{base[c]} << (18 - 6 * pos) : GroupTables::kInvalid;
      }
    }
    return g;
  }();
  return tables;
}

}  // namespace

// May reallocate, which invalidates earlier pointers and views. Only committed octets are copied,
// so anything written but not yet passed to added() is lost.
std::uint8_t* OctetBuffer::tail(std::size_t n) {
  if (cap_ - len_ < n) {
    // Written as a subtraction so that the check cannot itself overflow, and len_ + n below cannot
    // either.
    PV_CHECK(n <= std::numeric_limits<std::size_t>::max() / 2 - len_, "octet buffer too large");
    // Doubling keeps the total copying proportional to the data. With 90 of 100 octets used and 30
    // requested, the new capacity is max(120, 200) = 200.
    const std::size_t cap = std::max(len_ + n, cap_ * 2);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (len_ > 0) {
      std::memcpy(bigger.get(), data_.get(), len_);
    }
    data_ = std::move(bigger);
    cap_ = cap;
  }
  return data_.get() + len_;
}

// Moves the remaining octets to the front, so earlier views no longer show the same data. The
// capacity is kept for reuse.
void OctetBuffer::drop_front(std::size_t n) {
  PV_CHECK(n <= len_, "dropping more than the octet buffer holds");
  if (n < len_) {
    std::memmove(data_.get(), data_.get() + n, len_ - n);
  }
  len_ -= n;
}

// Works on two levels: at a group boundary, whole groups are decoded through the tables;
// everything else goes octet by octet through the state kept in the members. Nothing is consumed
// beyond the point where the base64 ends, so the caller finds the checksum or footer still unread.
Base64Filter::Step Base64Filter::feed(br::Bytes in, std::uint8_t* const out) {
  if (ended_) {
    return {0, 0, true};
  }
  const auto& table = base64_table();
  std::uint8_t* o = out;
  const std::uint8_t* p = in.data();
  const std::uint8_t* const end = p + in.size();
  while (p < end) {
    if (line_pos_ != kMidLine) {
      // A partly matched prefix is dropped as well, which accepts quoted lines whose trailing
      // spaces were stripped. The prefix Reader records holds quote characters and whitespace,
      // none of them in the base64 alphabet, so no data is lost here.
      if (line_pos_ < prefix_.size() && *p == static_cast<std::uint8_t>(prefix_[line_pos_])) {
        ++line_pos_;
        ++p;
        continue;
      }
      line_pos_ = kMidLine;
    }
    if (chars_ == 0) {
      // Whole groups straight from the input, and the line breaks between them when there is no
      // prefix to match: all of a body but its last line.
      const GroupTables& g = group_tables();
      for (;;) {
        while (end - p >= 4) {
          const std::uint32_t v = g.t[0][p[0]] | g.t[1][p[1]] | g.t[2][p[2]] | g.t[3][p[3]];
          // One of the four is not a base64 character. Nothing has been consumed yet, so the code
          // below can examine them singly.
          if ((v & GroupTables::kInvalid) != 0) {
            break;
          }
          store_be_n(o, 3, v);
          o += 3;
          p += 4;
        }
        // With a prefix set, line feeds must take the slow path, because that is where prefix
        // matching is restarted.
        if (p < end && prefix_.empty() && (table[*p] == kB64Newline || table[*p] == kB64Space)) {
          ++p;
          continue;
        }
        break;
      }
      // The fast loop may have used up the input, and the code below reads *p.
      if (p == end) {
        break;
      }
    }
    const std::uint8_t v = table[*p];
    if (v < 64) {
      // For "QQ=A" this stops before the 'A' with the group still open, and finish() then reports
      // incomplete padding.
      if (pad_ > 0) {
        ended_ = true;  // data after padding inside a group
        break;
      }
      acc_ = (acc_ << 6) | v;
      ++p;
      if (++chars_ == 4) {
        store_be_n(o, 3, acc_);
        o += 3;
        chars_ = 0;
        acc_ = 0;
      }
    } else if (v == kB64Space) {
      ++p;
    } else if (v == kB64Newline) {
      ++p;
      if (!prefix_.empty()) {
        line_pos_ = 0;
      }
    } else if (v == kB64Pad && chars_ >= 2 && pad_ < 2) {
      ++p;
      ++pad_;
      // Shifting in zeros keeps the values where a full group would have them. "QQ==" gives
      // 0x410000, and the shift by 16 below leaves the single octet 0x41.
      acc_ <<= 6;
      if (++chars_ == 4) {
        // The final group: one or two octets, and the end of the base64.
        store_be_n(o, static_cast<std::size_t>(3 - pad_), acc_ >> (8 * pad_));
        o += 3 - pad_;
        chars_ = 0;
        pad_ = 0;
        acc_ = 0;
        ended_ = true;
        break;
      }
    } else {
      ended_ = true;
      break;
    }
  }
  return {static_cast<std::size_t>(p - in.data()), static_cast<std::size_t>(o - out), ended_};
}

// Call it when feed() reports the end or the input has run out. The group state is cleared before
// any error is returned, so a second call yields 0 octets.
Result<std::size_t> Base64Filter::finish(std::uint8_t* out) {
  ended_ = true;
  const std::uint8_t chars = chars_;
  const std::uint32_t acc = acc_;
  chars_ = 0;
  acc_ = 0;
  if (chars == 0) {
    return 0;
  }
  if (pad_ > 0) {
    pad_ = 0;
    return std::unexpected(invalid_base64("incomplete padding"));
  }
  // One character carries six bits, too few for an octet.
  if (chars == 1) {
    return std::unexpected(invalid_base64("a final group of a single character"));
  }
  // A final group without padding (RFC 4648 §3.2 lets the padding be left out).
  if (chars == 2) {
    // Two characters hold 12 bits, of which the low four are dropped: "QQ" gives 1040 >> 4 = 65.
    // Dropped bits are not checked for being zero.
    out[0] = static_cast<std::uint8_t>(acc >> 4);
    return 1;
  }
  // Three characters hold 18 bits, of which the low two are dropped: "TWE" gives 77 and 97, "Ma".
  out[0] = static_cast<std::uint8_t>(acc >> 10);
  out[1] = static_cast<std::uint8_t>(acc >> 2);
  return 2;
}

Base64Filter::Step Base64Filter::feed(br::Bytes in, std::vector<std::uint8_t>& out) {
  const std::size_t base = out.size();
  // Grows to the upper bound first, then shrinks to what was written. The bound includes a group
  // begun in an earlier call: up to three characters may be pending, so a single input octet can
  // produce three.
  out.resize(base + max_output(in.size()));
  const Step s = feed(in, out.data() + base);
  out.resize(base + s.produced);
  return s;
}

// On failure `out` is left unchanged.
Status Base64Filter::finish(std::vector<std::uint8_t>& out) {
  std::uint8_t tail[2];
  PV_TRY_ASSIGN(const std::size_t n, finish(tail));
  out.insert(out.end(), tail, tail + n);
  return ok();
}

// An empty `text` makes this the test for a blank line, which is how the end of the cleartext
// headers is found.
bool is_line(br::Bytes line, std::string_view text) {
  if (!starts_with(line, text)) {
    return false;
  }
  br::Bytes rest = line.subspan(text.size());
  if (!rest.empty() && rest.back() == '\n') {
    rest = rest.first(rest.size() - 1);
  }
  return std::all_of(rest.begin(), rest.end(), [](std::uint8_t b) { return b == ' ' || b == '\t' || b == '\r'; });
}

namespace {

// Up to 64 octets of `s` for an error message, quoted, with anything but printable ASCII escaped.
std::string quoted(br::Bytes s) {
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size() && i < kMax; ++i) {
    const std::uint8_t b = s[i];
    // Escaping the backslash as well keeps a literal "\x" in the input distinct from an escape
    // added here.
    if (b == '"' || b == '\\') {
      out += '\\';
      out += static_cast<char>(b);
    } else if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  out += s.size() > kMax ? "\"..." : "\"";
  return out;
}

// A view, not a copy: the string must outlive it.
br::Bytes bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The line without its line ending, for an error message.
br::Bytes without_line_end(br::Bytes line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line = line.first(line.size() - 1);
  }
  return line;
}

}  // namespace

// Names recognised before a failing one have already been appended to `out`.
Status parse_hash_header(std::string_view value, std::vector<types::HashAlgorithm>& out) {
  // RFC 9580 §7.1: "a comma-delimited list of used message digests".
  std::size_t at = 0;
  for (;;) {
    // Without a further comma, find() returns npos, and clamping it to the size lets the last name
    // take the same path. For "SHA256, SHA512" the ends are 6 and 14, and the second one equals
    // the size and finishes the loop.
    const std::size_t comma = std::min(value.find(',', at), value.size());
    std::string_view name = value.substr(at, comma - at);
    while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) {
      name.remove_prefix(1);
    }
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) {
      name.remove_suffix(1);
    }
    const std::optional<types::HashAlgorithm> h = hash_from_header_name(name);
    if (!h) {
      return std::unexpected(Error::malformed_message(
          "Cleartext signed message: the Hash header names an unknown hash algorithm " + quoted(bytes_of(name))));
    }
    out.push_back(*h);
    if (comma == value.size()) {
      return ok();
    }
    at = comma + 1;
  }
}

// The line may be as long as the reader's header line limit; quoted() keeps the message short and
// printable.
Error cleartext_header_line(br::Bytes line) {
  return Error::malformed_message(
      "Cleartext signed message: only Hash headers may precede the empty line before the text, found " +
      quoted(without_line_end(line)));
}

Error cleartext_unescaped_dashes(br::Bytes line) {
  return Error::malformed_message(
      "Cleartext signed message: a line of the text starts with dashes without being dash-escaped or the "
      "signature's armor header line: " +
      quoted(without_line_end(line)));
}

Error inconsistent_quoting() { return Error::io(IoErrorKind::InvalidInput, "Inconsistent quoting of armored data"); }
Error invalid_footer() { return Error::io(IoErrorKind::InvalidInput, "Invalid ASCII Armor footer."); }
Error eof_looking_for_header() {
  return Error::io(IoErrorKind::InvalidInput, "Reached EOF looking for Armor Header Line");
}

}  // namespace pypelvane::armor::detail
