/*
 * Encodes bytes as an OpenPGP ASCII-armored block and streams it to a sink, with helpers for
 * labels, hash header names and the length of a finished block. Data goes from write() through
 * base64_encode() into encoded_, then emit_encoded() breaks it into lines in scratch_ for the
 * sink. Between calls stash_ keeps the zero to two bytes that do not yet fill a group of three,
 * and column_ the position in the current line. finalize() must follow the last write, since the
 * pending bytes, the checksum and the end line go out there.
 */
#include <array>
#include <cstring>

#include "openpgp/armor/armor.h"
#include "openpgp/types/endian.h"

namespace pypelvane::armor {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two base64 characters for every 12-bit value.
struct PairTable {
  std::array<char, 8192> pairs{};
  PairTable() {
    // For i = 1238 (0x4D6) the high six bits are 19 and the low six are 22, so slots 2476 and 2477
    // hold 'T' and 'W'.
    for (std::size_t i = 0; i < 4096; ++i) {
      pairs[2 * i] = kAlphabet[i >> 6];
      pairs[2 * i + 1] = kAlphabet[i & 0x3F];
    }
  }
};

const PairTable& pair_table() {
  static const PairTable t;
  return t;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::string_view label(Kind k) {
  switch (k) {
    case Kind::Message: return "MESSAGE";
    case Kind::PublicKey: return "PUBLIC KEY BLOCK";
    case Kind::SecretKey: return "PRIVATE KEY BLOCK";
    case Kind::Signature: return "SIGNATURE";
    case Kind::File: return "ARMORED FILE";
  }
  // Reached only by a value outside the enumerators, which is then labelled as a message.
  return "MESSAGE";
}

namespace {

constexpr std::pair<types::HashAlgorithm, std::string_view> kHashNames[] = {
    {types::HashAlgorithm::MD5, "MD5"},          {types::HashAlgorithm::SHA1, "SHA1"},         {types::HashAlgorithm::RipeMD, "RIPEMD160"},
    {types::HashAlgorithm::SHA256, "SHA256"},    {types::HashAlgorithm::SHA384, "SHA384"},     {types::HashAlgorithm::SHA512, "SHA512"},
    {types::HashAlgorithm::SHA224, "SHA224"},    {types::HashAlgorithm::SHA3_256, "SHA3-256"}, {types::HashAlgorithm::SHA3_512, "SHA3-512"},
};

}  // namespace

std::optional<std::string_view> hash_header_name(types::HashAlgorithm h) {
  for (const auto& [algo, name] : kHashNames) {
    if (h == algo) {
      return name;
    }
  }
  return std::nullopt;
}

// The match is exact and case-sensitive: "sha256" gives nullopt, as does a name absent from the
// table.
std::optional<types::HashAlgorithm> hash_from_header_name(std::string_view name) {
  for (const auto& [algo, text] : kHashNames) {
    if (name == text) {
      return algo;
    }
  }
  return std::nullopt;
}

std::string begin_line(Kind k) { return "-----BEGIN PGP " + std::string(label(k)) + "-----"; }
std::string end_line(Kind k) { return "-----END PGP " + std::string(label(k)) + "-----"; }

void base64_encode(std::span<const std::uint8_t> data, std::string& out) {
  const char* pairs = pair_table().pairs.data();
  const std::size_t full = data.size() / 3;
  const std::size_t start = out.size();
  // Output is appended, so text already in out stays. The size is rounded up to whole groups: 4
  // bytes take 8 characters.
  out.resize(start + (data.size() + 2) / 3 * 4);
  char* o = out.data() + start;
  const std::uint8_t* p = data.data();
  for (std::size_t i = 0; i < full; ++i, p += 3, o += 4) {
    const auto v = static_cast<std::uint32_t>(load_be_n(p, 3));
    std::memcpy(o, pairs + 2 * (v >> 12), 2);
    std::memcpy(o + 2, pairs + 2 * (v & 0xFFF), 2);
  }
  const std::size_t rest = data.size() - full * 3;
  if (rest > 0) {
    // The shift lines the leftover up at the top of 24 bits: the single byte 0x4D becomes 0x4D0000
    // and encodes as "TQ==".
    const auto v = static_cast<std::uint32_t>(load_be_n(p, rest) << (8 * (3 - rest)));
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
}

std::size_t armored_len(Kind kind, std::size_t data_len, bool with_checksum) {
  // Agrees with Writer, which puts out nothing at all for a block without data.
  if (data_len == 0) {
    return 0;
  }
  const std::size_t chars = (data_len + 2) / 3 * 4;
  const std::size_t lines = (chars + kLineLength - 1) / kLineLength;
  // Key/value headers are not counted, so the result holds for a Writer given none. Four bytes as
  // a checksummed message on one line: 27 + 2, then 8 + 1, 6 and 25 + 1, 70 in total.
  std::size_t n = begin_line(kind).size() + 2;  // header line and the empty line
  n += chars + lines;
  if (with_checksum) {
    n += 6;  // "=XXXX\n"
  }
  n += end_line(kind).size() + 1;
  return n;
}

Writer::Writer(types::Sink& sink, Kind kind, std::span<const Header> headers) : sink_(sink), kind_(kind) {
  header_.reserve(128);
  header_ += begin_line(kind);
  header_ += '\n';
  for (const auto& [key, value] : headers) {
    header_ += key;
    header_ += ": ";
    header_ += value;
    header_ += '\n';
  }
  header_ += '\n';
  scratch_.reserve(4096);
  encoded_.reserve(4096);
}

void Writer::set_profile(types::Profile p) {
  // The profile only matters when the block is finished, so it may arrive after the first data
  // (the writer stack hands it over at a write once a stage above has chosen it).
  if (profile_locked_) {
    // The first profile wins; later calls change nothing.
    return;
  }
  profile_ = p;
  profile_locked_ = true;
}

Status Writer::emit_encoded(std::string_view text) {
  // Lay the text out in lines in the scratch buffer, then hand it to the sink in one call.
  scratch_.clear();
  while (!text.empty()) {
    // column_ is below kLineLength at this point, so take is at least 1 and the loop ends.
    std::size_t take = std::min(text.size(), kLineLength - column_);
    scratch_.append(text.data(), take);
    column_ += take;
    text.remove_prefix(take);
    if (column_ == kLineLength) {
      scratch_ += '\n';
      column_ = 0;
    }
  }
  return sink_.write(as_bytes(scratch_));
}

Status Writer::write(std::span<const std::uint8_t> data) {
  if (data.empty()) {
    return ok();
  }
  if (!dirty_) {
    dirty_ = true;
    PV_TRY(sink_.write(as_bytes(header_)));
  }
  if (stash_len_ > 0) {
    // With two bytes stashed and five arriving, one completes the group, three go through the loop
    // below and the last is stashed again.
    const std::size_t take = std::min<std::size_t>(3 - stash_len_, data.size());
    if (checksum_enabled()) {
      crc_.update(data.first(take));
    }
    for (std::size_t i = 0; i < take; ++i) {
      stash_[stash_len_++] = data[i];
    }
    data = data.subspan(take);
    if (stash_len_ < 3) {
      return ok();
    }
    encoded_.clear();
    base64_encode(stash_, encoded_);
    stash_len_ = 0;
    PV_TRY(emit_encoded(encoded_));
  }
  // Work in runs that stay in the cache: checksum a run, then encode it.
  constexpr std::size_t kRun = 3 * 4096;
  while (data.size() >= 3) {
    // Both bounds are multiples of three, so no '=' padding can appear in the middle of the
    // stream.
    const std::size_t n = std::min(data.size() / 3 * 3, kRun);
    const auto run = data.first(n);
    if (checksum_enabled()) {
      crc_.update(run);
    }
    encoded_.clear();
    base64_encode(run, encoded_);
    PV_TRY(emit_encoded(encoded_));
    data = data.subspan(n);
  }
  // Bytes enter the checksum when they arrive, not when they are encoded, so finalize() must not
  // add the stashed ones again.
  if (checksum_enabled()) {
    crc_.update(data);
  }
  for (std::uint8_t b : data) {
    stash_[stash_len_++] = b;
  }
  return ok();
}

Status Writer::finalize() {
  if (!dirty_) {
    return ok();
  }
  // A second finalize() therefore writes nothing.
  dirty_ = false;
  std::string tail;
  if (stash_len_ > 0) {
    base64_encode(std::span<const std::uint8_t>(stash_, stash_len_), tail);
    stash_len_ = 0;
    // This group bypasses emit_encoded(), so it is not wrapped; it fits because column_ is a
    // multiple of four below kLineLength, provided kLineLength is one too.
    column_ += 4;
  }
  if (column_ != 0) {
    tail += '\n';
    column_ = 0;
  }
  if (checksum_enabled()) {
    const std::uint32_t crc = crc_.value();
    std::uint8_t crc_octets[3];
    store_be_n(crc_octets, 3, crc);
    tail += '=';
    base64_encode(crc_octets, tail);
    tail += '\n';
  }
  tail += end_line(kind_);
  tail += '\n';
  PV_TRY(sink_.write(as_bytes(tail)));
  return sink_.flush();
}

}  // namespace pypelvane::armor
