/*
 * Checks OpenPGP ASCII armor output: the CRC-24, the base64 encoder and the streaming writer that
 * joins them into a framed text block. Most writer tests go through one helper that feeds bytes in
 * chosen pieces into an in-memory sink, finalizes, and returns the text. That text is compared
 * with literals, with the predicted length, or with a run that used other pieces or another
 * profile. Tests that need headers, repeated profiles or a failing sink drive the writer directly.
 */
#include <gtest/gtest.h>

#include <random>

#include "openpgp/armor/armor.h"

namespace pypelvane::armor {
namespace {

// The pieces in splits are written in order, then whatever remains, so splits that cover all the
// data end with an extra empty write. Their sum must not exceed data.size(), since subspan has
// that precondition. EXPECT is used because gtest's ASSERT macros need a function returning void.
std::string armor_string(std::span<const std::uint8_t> data, Kind kind, std::span<const std::size_t> splits = {},
                         std::optional<types::Profile> profile = std::nullopt) {
  types::VecSink sink;
  Writer w(sink, kind);
  if (profile) {
    w.set_profile(*profile);
  }
  std::size_t pos = 0;
  for (auto s : splits) {
    EXPECT_TRUE(w.write(data.subspan(pos, s)));
    pos += s;
  }
  EXPECT_TRUE(w.write(data.subspan(pos)));
  EXPECT_TRUE(w.finalize());
  EXPECT_TRUE(w.finalize());  // a second finalisation writes nothing
  const auto& b = sink.buffer();
  return std::string(b.begin(), b.end());
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crc24, KnownValues) {
  // With no input the value is the CRC's starting state.
  EXPECT_EQ(Crc24().value(), 0xB704CEu);
  // CRC-24/OPENPGP check value over "123456789".
  auto digits = bytes_of("123456789");
  EXPECT_EQ(Crc24().update(digits).value(), 0x21CF02u);
  // Feeding in pieces gives the same value as one call, across the four-octet fast path.
  Crc24 pieces;
  // Pieces of 3, 5 and 1 octets: below, above and again below a group of four.
  pieces.update(std::span(digits).first(3)).update(std::span(digits).subspan(3, 5)).update(std::span(digits).subspan(8));
  EXPECT_EQ(pieces.value(), 0x21CF02u);
  // Entry 1 is the generator polynomial without its top bit, so a wrong table shows up here
  // directly.
  EXPECT_EQ(crc24_table()[1], 0x864CFBu);
}

TEST(Base64, StandardAlphabetAndPadding) {
  // The last case reaches the two symbols outside letters and digits: fb ff splits into the
  // six-bit values 62, 63 and 60, giving "+/8" and one pad.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    base64_encode(bytes_of(in), s);
    EXPECT_EQ(s, out);
  }
}

TEST(ArmorWriter, EmptyInputWritesNothing) {
  EXPECT_EQ(armor_string({}, Kind::Message), "");
  // Two empty pieces plus the helper's empty remainder make three writes, none of which may bring
  // out the BEGIN line.
  const std::size_t splits[] = {0, 0};
  EXPECT_EQ(armor_string({}, Kind::Message, splits), "");
  EXPECT_EQ(armored_len(Kind::Message, 0), 0u);
}

TEST(ArmorWriter, OneByte) {
  const std::uint8_t data[] = {0x00};
  EXPECT_EQ(armor_string(data, Kind::Signature),
            "-----BEGIN PGP SIGNATURE-----\n\nAA==\n=YWnT\n-----END PGP SIGNATURE-----\n");
}

TEST(ArmorWriter, FullLineIsFollowedDirectlyByChecksum) {
  // 48 octets encode to exactly 64 characters, one full line with no padding.
  std::vector<std::uint8_t> data(48, 0xAB);
  auto text = armor_string(data, Kind::PublicKey);
  auto first = text.find('\n');
  EXPECT_EQ(text.substr(0, first), "-----BEGIN PGP PUBLIC KEY BLOCK-----");
  // Skips the newline ending the BEGIN line and the blank line that closes the empty header
  // section.
  auto body_start = first + 2;
  auto line_end = text.find('\n', body_start);
  EXPECT_EQ(line_end - body_start, 64u);
  EXPECT_EQ(text[line_end + 1], '=');
}

TEST(ArmorWriter, LabelsAndHeaders) {
  const std::pair<Kind, std::string> labels[] = {
      {Kind::Message, "MESSAGE"},        {Kind::PublicKey, "PUBLIC KEY BLOCK"},
      {Kind::SecretKey, "PRIVATE KEY BLOCK"}, {Kind::Signature, "SIGNATURE"},
      {Kind::File, "ARMORED FILE"},
  };
  for (const auto& [k, l] : labels) {
    EXPECT_EQ(begin_line(k), "-----BEGIN PGP " + l + "-----");
    EXPECT_EQ(end_line(k), "-----END PGP " + l + "-----");
  }
  types::VecSink sink;
  const Writer::Header headers[] = {{"Comment", "hello"}, {"Version", "x"}};
  Writer w(sink, Kind::Message, headers);
  const std::uint8_t data[] = {1, 2, 3};
  ASSERT_TRUE(w.write(data));
  ASSERT_TRUE(w.finalize());
  std::string text(sink.buffer().begin(), sink.buffer().end());
  // The +2 keeps the blank line in the comparison, so the separator after the headers is checked
  // too.
  EXPECT_EQ(text.substr(0, text.find("\n\n") + 2), "-----BEGIN PGP MESSAGE-----\nComment: hello\nVersion: x\n\n");
}

TEST(ArmorWriter, ProfileRfc9580DropsChecksum) {
  const std::uint8_t data[] = {1, 2, 3, 4};
  auto with = armor_string(data, Kind::Message);
  auto without = armor_string(data, Kind::Message, {}, types::Profile::RFC9580);
  // Padding cannot match this search: the body is "AQIDBA==", where '=' never follows a newline.
  EXPECT_NE(with.find("\n="), std::string::npos);
  EXPECT_EQ(without.find("\n="), std::string::npos);
  // The checksum line takes six characters: '=', four base64 digits and a newline.
  EXPECT_EQ(without.size() + 6, with.size());
  EXPECT_EQ(armored_len(Kind::Message, 4, false), without.size());

  // Only the first profile counts.
  types::VecSink sink;
  Writer w(sink, Kind::Message);
  w.set_profile(types::Profile::RFC4880);
  w.set_profile(types::Profile::RFC9580);
  ASSERT_TRUE(w.write(data));
  ASSERT_TRUE(w.finalize());
  EXPECT_EQ(std::string(sink.buffer().begin(), sink.buffer().end()), with);

  // A profile handed over between writes governs the whole block: it is used when finishing.
  types::VecSink late;
  Writer l(late, Kind::Message);
  // Two octets leave an incomplete base64 group, so the profile arrives while input is still
  // pending.
  ASSERT_TRUE(l.write(std::span(data).first(2)));
  l.set_profile(types::Profile::RFC9580);
  ASSERT_TRUE(l.write(std::span(data).subspan(2)));
  ASSERT_TRUE(l.finalize());
  EXPECT_EQ(std::string(late.buffer().begin(), late.buffer().end()), without);
}

// Streaming in arbitrary pieces gives the same text as one write, and the predicted length.
TEST(ArmorWriter, SplitWritesMatchOneShot) {
  std::mt19937 rng(7);
  // Lengths sit on either side of one and two full 48-octet lines, and 1 to 3 cover each padding
  // case.
  for (std::size_t len : {1u, 2u, 3u, 47u, 48u, 49u, 95u, 96u, 97u, 1000u, 200000u}) {
    std::vector<std::uint8_t> data(len);
    for (auto& b : data) {
      b = static_cast<std::uint8_t>(rng());
    }
    auto whole = armor_string(data, Kind::Message);
    EXPECT_EQ(whole.size(), armored_len(Kind::Message, len));
    std::vector<std::size_t> splits;
    std::size_t used = 0;
    while (used < len) {
      // Pieces run from 0 to 69 octets, so some are empty and some cross a line boundary; the cap
      // keeps their sum at len.
      std::size_t s = std::min<std::size_t>(rng() % 70, len - used);
      splits.push_back(s);
      used += s;
    }
    EXPECT_EQ(armor_string(data, Kind::Message, splits), whole) << len;
  }
}

TEST(ArmorWriter, SinkErrorsPropagate) {
  // Ten octets cannot hold even the 27-character BEGIN line, so the first write must already
  // report the failure.
  std::uint8_t small[10];
  types::SpanSink sink(small);
  Writer w(sink, Kind::Message);
  const std::uint8_t data[] = {1, 2, 3};
  auto r = w.write(data);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(IoErrorKind::WriteZero));
}

}  // namespace
}  // namespace pypelvane::armor
