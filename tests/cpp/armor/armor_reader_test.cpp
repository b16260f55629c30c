/*
 * Exercises the armor reader from single base64 groups up to whole sample files. Most tests lay a
 * text out with the writer or a layout description, put a reader over it, drain it in steps, and
 * compare the octets, the block's kind and the error text. Cleartext-signed input goes one stage
 * further: the parser turns the reader's text and signature block into packets, which are checked
 * against the signatures decoded separately from the same armor. The sample-based tests read their
 * files below the data directory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>

#include "buffered_reader/readers.h"
#include "openpgp/armor/reader.h"
#include "openpgp/packet/packet.h"
#include "openpgp/parse/cleartext.h"
#include "openpgp/parse/framing.h"
#include "reader_test_util.h"
#include "test_util.h"

namespace pypelvane::armor {
namespace {

using Octets = std::vector<std::uint8_t>;
using pypelvane::testing::data_dir;
using pypelvane::testing::read_file;

Octets bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string string_of(br::Bytes b) { return {b.begin(), b.end()}; }

// The reader gets its own copy of the octets, so `text` may be a temporary. `csf` switches the
// cleartext signature framework on; without it the text of a signed message is skipped like other
// text before a block.
std::unique_ptr<Reader<>> reader_over(std::string_view text, ReaderMode mode, bool csf = false) {
  return std::make_unique<Reader<>>(br::Memory<>::owning(bytes_of(text)), mode, csf);
}

// Everything a reader hands out, read in steps of `step` octets, and the error that ended it.
struct Drained {
  // What was read before the end or before the error; it is kept when `error` is set.
  Octets data;
  std::optional<Error> error;
};

// Peeks, copies and consumes until the reader hands out an empty buffer, which marks the end of
// the stream. An error ends the loop as well and is returned with the octets read so far.
Drained drain(br::BufferedReader<>& r, std::size_t step = 1000) {
  Drained out;
  for (;;) {
    auto d = r.data(step);
    if (!d) {
      out.error = d.error();
      return out;
    }
    if (d->empty()) {
      return out;
    }
    // data() may hand out more than was asked for, so at most `step` octets are taken. With step 7
    // and 64 buffered octets, 7 are copied and consumed, and the next round starts at the eighth.
    const std::size_t n = std::min(step, d->size());
    out.data.insert(out.data.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n));
    r.consume(n);
  }
}

// As drain, and for a cleartext-signed message what the parser makes of it: the packets that
// cleartext_packets() makes of the text and the signature block (parse/cleartext.h).
Drained drain_cleartext(Reader<>& r, std::size_t step = 1000) {
  // is_cleartext() is asked after initialize(), because the header line decides the answer. When
  // initialize() fails, drain() is left to report the error, so callers find it in the same field
  // either way.
  if (auto s = r.initialize(); !s || !r.is_cleartext()) {
    return drain(r, step);
  }
  Drained d;
  auto packets = parse::cleartext_packets(r);
  if (packets) {
    d.data = std::move(*packets);
  } else {
    d.error = packets.error();
  }
  return d;
}

// For tests that need just the outcome. The reader is gone on return, so a test that also asks for
// kind(), headers() or cleartext() builds its own with reader_over().
Drained drain_text(std::string_view text, ReaderMode mode, bool csf = false) {
  auto r = reader_over(text, mode, csf);
  return drain_cleartext(*r);
}

// Lays `data` out as an armored block the way various producers (and mail software) do.
struct Layout {
  // Put in front of the armor header line, the headers, the body lines, the checksum and the
  // footer. The empty line carries it too unless `blank` is set.
  std::string prefix;
  std::string eol = "\n";
  std::string begin = "-----BEGIN PGP MESSAGE-----";
  std::string end = "-----END PGP MESSAGE-----";
  std::vector<std::string> headers;
  bool blank_line = true;
  std::string blank = "";  // the content of the empty line after the headers (after the prefix)
  std::optional<std::string> checksum = "";  // "": the right one; nullopt: none
  std::size_t line_len = 64;
};

// Builds the armor by hand instead of with the writer, so that a test can bend one rule of the
// layout at a time.
std::string armor_text(const Octets& data, const Layout& l) {
  std::string b64;
  base64_encode(data, b64);
  std::string out = l.prefix + l.begin + l.eol;
  for (const auto& h : l.headers) {
    out += l.prefix + h + l.eol;
  }
  if (l.blank_line) {
    // A non-empty `blank` replaces the prefix instead of following it: prefix "> " with blank ">"
    // gives the line ">", as if the trailing space had been stripped in transit.
    out += l.blank.empty() ? l.prefix + l.eol : l.blank + l.eol;
  }
  // substr() cuts the last piece short: 100 characters at line_len 64 give lines of 64 and 36.
  for (std::size_t i = 0; i < b64.size(); i += l.line_len) {
    out += l.prefix + b64.substr(i, l.line_len) + l.eol;
  }
  if (l.checksum) {
    std::string crc = *l.checksum;
    if (crc.empty()) {
      // The 24-bit checksum is laid out with its high octet first, for example 0x123456 as 12 34
      // 56. Three octets make four base64 characters without padding, and base64_encode appends
      // them to the "=" already in `crc`.
      const std::uint32_t v = Crc24().update(data).value();
      const std::uint8_t octets[3] = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
                                      static_cast<std::uint8_t>(v)};
      crc = "=";
      base64_encode(octets, crc);
    }
    out += l.prefix + crc + l.eol;
  }
  out += l.prefix + l.end + l.eol;
  return out;
}

// A literal data packet: a valid start of a message.
Octets sample_packet(std::size_t text_len = 100) {
  Octets out;
  const Octets text = test::random_bytes(text_len, 7);
  // Headerless base64 is recognised only when it decodes to the start of a packet, so the tests
  // need data with a real packet header. The header is given the length of the text, which can
  // then simply be appended.
  EXPECT_TRUE(packet::write_literal_header(types::DataFormat::Binary, bytes_of("name"), std::nullopt, out, text.size()));
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// Armors `data` with the library's writer. `checksum` = false selects the RFC 9580 profile, which
// has to be set before the first write.
std::string armor_with_writer(const Octets& data, Kind kind, bool checksum = true) {
  types::VecSink sink;
  Writer w(sink, kind);
  if (!checksum) {
    w.set_profile(types::Profile::RFC9580);
  }
  EXPECT_TRUE(w.write(data));
  // The writer learns that the data is complete only here, so the buffer must not be read earlier:
  // the last base64 group and the footer depend on it.
  EXPECT_TRUE(w.finalize());
  return string_of(sink.buffer());
}

// --- base64 -------------------------------------------------------------------------------------

TEST(ArmorBase64, DecodesAcrossEveryFeedBoundary) {
  // RFC 4648 §10 test vectors, with and without padding, with line breaks and a prefix.
  struct Case {
    std::string input;
    std::string prefix;
    std::string decoded;
    std::size_t stop;  // input octets before the base64 ended
  };
  // `stop` counts the line breaks and prefixes passed on the way too. In the "> " case, 8 base64
  // characters, 4 line breaks and 4 prefixes of 2 characters make 20.
  const Case cases[] = {
      {"Zg==", "", "f", 4},
      {"Zm8=", "", "fo", 4},
      {"Zm9v", "", "foo", 4},
      {"Zm9vYg==\n=abcd", "", "foob", 8},
      {"Zm9vYmE=", "", "fooba", 8},
      {"Zm9vYmFy\n=abcd", "", "foobar", 9},
      {"Zm9v\r\nYmFy \t\n-----END", "", "foobar", 13},
      {"Zm\n> 9v\n> Ym\n> Fy\n> -----END", "> ", "foobar", 20},
      {"Zm9vYg", "", "foob", 6},  // padding left out
      {"Zm9vYmE", "", "fooba", 7},
      {"Zg=\n=", "", "f", 5},  // padding split by a line break
  };
  for (const auto& c : cases) {
    // Each cut is tried, both ends included, so the filter has to carry a half-read group, line
    // break or prefix from one feed to the next. "Zg==" arrives as "" and "Zg==", then as "Z" and
    // "g==", and so on.
    for (std::size_t split = 0; split <= c.input.size(); ++split) {
      SCOPED_TRACE(c.input + " split at " + std::to_string(split));
      detail::Base64Filter f(c.prefix, false);
      Octets out;
      const Octets in = bytes_of(c.input);
      const auto first = f.feed(br::Bytes(in).first(split), out);
      std::size_t used = first.consumed;
      // A first part that already holds the end of the base64 may leave octets unconsumed, and
      // nothing more is fed. Otherwise it must be used up whole, so that the two counts add up to
      // the same stop wherever the cut falls.
      if (!first.ended) {
        ASSERT_EQ(first.consumed, split);
        used += f.feed(br::Bytes(in).subspan(split), out).consumed;
      }
      // finish() settles a group whose padding was left out: the "Yg" at the end of "Zm9vYg" holds
      // 12 bits, enough for one more octet.
      ASSERT_TRUE(f.finish(out));
      EXPECT_EQ(string_of(out), c.decoded);
      EXPECT_EQ(used, c.stop);
    }
  }
}

TEST(ArmorBase64, MalformedEndingsAreInvalidData) {
  // In the first three inputs one character is left after a whole group; its 6 bits are too few
  // for an octet, whatever follows. In the last one, data comes after padding. The fault has to
  // show in finish(), as the result of feed() is not looked at.
  for (const std::string input : {"Zm9vY", "Zm9vY=", "Zm9vY=-", "Zg=Zg=="}) {
    SCOPED_TRACE(input);
    detail::Base64Filter f("", false);
    Octets out;
    f.feed(bytes_of(input), out);
    const auto s = f.finish(out);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is_io(IoErrorKind::InvalidData)) << s.error().display();
  }
}

TEST(ArmorBase64, HeaderStartSetIsSortedAndHasTheDashesAndPacketStarts) {
  for (const bool very : {false, true}) {
    const auto& set = detail::header_start_set(very);
    EXPECT_TRUE(std::is_sorted(set.begin(), set.end()));
    EXPECT_EQ(std::adjacent_find(set.begin(), set.end()), set.end());
  }
  // '-', 'B', and the lead octets of U+058A/U+05BE, U+1400/U+1806, U+2010.., U+301C.., U+FE31...
  EXPECT_EQ(detail::header_start_set(false), (Octets{'-', 'B', 0xD6, 0xE1, 0xE2, 0xE3, 0xEF}));
  // New format 0xC1..0xCB -> w x y; old format 0x84.. -> h i j k l m o q r.
  for (const char c : std::string("wxyhijklmoqr")) {
    // The first base64 character holds the top six bits of the first octet: 0xC1 >> 2 is 48, which
    // is 'w', and 0x84 >> 2 is 33, which is 'h'. Neighbouring header octets therefore share a
    // character.
    EXPECT_TRUE(detail::is_header_start(static_cast<std::uint8_t>(c), true)) << c;
    EXPECT_FALSE(detail::is_header_start(static_cast<std::uint8_t>(c), false)) << c;
  }
  EXPECT_FALSE(detail::is_header_start('n', true));  // old-format tag 7 (secret subkey) is not a start
  // 'A' stands for six zero bits, so the first octet would lack the high bit that each packet
  // header has set.
  EXPECT_FALSE(detail::is_header_start('A', true));
}

// --- armored blocks ----------------------------------------------------------------------------

TEST(ArmorReader, RoundTripsTheWriterOverManyLengthsAndChunkings) {
  const Kind kinds[] = {Kind::Message, Kind::PublicKey, Kind::SecretKey, Kind::Signature, Kind::File};
  std::vector<std::size_t> lengths;
  // Three octets make four characters, so consecutive lengths meet all three endings: no padding,
  // one "=" and two. The last group also falls at many places within a line.
  for (std::size_t n = 1; n <= 200; ++n) {
    lengths.push_back(n);
  }
  for (const std::size_t n : {1000u, 4095u, 4096u, 4097u, 48000u, 100001u, 300000u}) {
    lengths.push_back(n);
  }
  for (const std::size_t n : lengths) {
    SCOPED_TRACE("length " + std::to_string(n));
    const Octets data = test::random_bytes(n, static_cast<std::uint32_t>(n));
    // Kind, checksum and step size follow from the length instead of being combined in full.
    // Length 1000 gives kinds[0], a checksum (1000 % 3 is 1) and steps of 4 octets (1 + 1000 %
    // 997).
    const Kind kind = kinds[n % std::size(kinds)];
    const std::string text = armor_with_writer(data, kind, n % 3 != 0);

    auto r = reader_over(text, ReaderMode::tolerant());
    const Drained whole = drain(*r, 1 + n % 997);
    ASSERT_FALSE(whole.error) << whole.error->display();
    EXPECT_EQ(whole.data, data);
    EXPECT_EQ(r->kind(), kind);

    // Through a source that delivers a few octets at a time, so that every boundary between
    // base64 groups, lines, the checksum and the footer falls between fills.
    if (n <= 200 || n == 4097) {
      auto src = std::make_unique<br::Generic<>>(
          std::make_unique<test::ChunkedSource>(bytes_of(text), static_cast<std::uint32_t>(n), 1 + n % 7));
      // This pass reads in very tolerant mode, the one above in tolerant mode, so the short
      // lengths are tried in both.
      Reader<> chunked(std::move(src), ReaderMode::very_tolerant());
      const Drained d = drain(chunked, 1 + n % 5);
      ASSERT_FALSE(d.error) << d.error->display();
      EXPECT_EQ(d.data, data);
    }
  }
}

TEST(ArmorReader, StrictReadsAndPeeksBehaveLikeAnyReader) {
  const Octets data = test::random_bytes(5000, 3);
  auto r = reader_over(armor_with_writer(data, Kind::Message), ReaderMode::tolerant(Kind::Message));
  // Asking for octets does not consume them: the next call starts at octet 0 again, takes 4000 and
  // leaves 1000.
  ASSERT_TRUE(r->data_strict(10));
  EXPECT_EQ(test::to_vec(r->buffer().first(10)), Octets(data.begin(), data.begin() + 10));
  ASSERT_TRUE(r->data_consume_strict(4000));
  auto rest = r->data_consume_strict(1000);
  ASSERT_TRUE(rest);
  // The returned buffer starts where the reader stood before consuming, at octet 4000, and may be
  // longer than requested, hence first(1000).
  EXPECT_EQ(test::to_vec(rest->first(1000)), Octets(data.begin() + 4000, data.end()));
  auto past = r->data_strict(1);
  ASSERT_FALSE(past);
  // A strict read past the end fails, yet at_eof() still answers afterwards. Running out of data
  // in this way does not put the reader into a failed state.
  EXPECT_TRUE(past.error().is_io(IoErrorKind::UnexpectedEof));
  auto eof = r->at_eof();
  ASSERT_TRUE(eof);
  EXPECT_TRUE(*eof);
}

TEST(ArmorReader, LeavesTheTextAfterTheFooterUnread) {
  const Octets data = sample_packet();
  const std::string text = "Some mail text.\n\n" + armor_with_writer(data, Kind::Message) + "Regards\n";
  auto r = reader_over(text, ReaderMode::tolerant());
  const Drained d = drain(*r);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.data, data);
  // Takes the source back out of the reader, which shows how far the armor reader has really
  // consumed it. `r` must not be used after this.
  auto inner = br::unwrap_inner(std::move(r));
  auto rest = inner->take_rest();
  ASSERT_TRUE(rest);
  // Reading stops right behind the closing dashes of the footer. The line ending of the footer
  // line is still in the source, hence the newline before "Regards".
  EXPECT_EQ(string_of(*rest), "\nRegards\n");
}

TEST(ArmorReader, HeaderLines) {
  const Octets data = sample_packet();
  Layout l;
  l.headers = {"Version: Test 1.0", "Comment: a: b", "  Comment: indented", "no separator here", "Hash:SHA1"};
  auto r = reader_over(armor_text(data, l), ReaderMode::tolerant());
  // The headers are asked for before any data is read, and the data must still come out whole
  // afterwards. A line is split at its first ": ", so "Comment: a: b" keeps "a: b" as its value,
  // and indentation is dropped. Lines without that separator, "Hash:SHA1" among them, are left out
  // without failing the block.
  const auto headers = r->headers();
  ASSERT_TRUE(headers);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"Version", "Test 1.0"}, {"Comment", "a: b"}, {"Comment", "indented"}};
  EXPECT_EQ(*headers, expected);
  const Drained d = drain(*r);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.data, data);
}

TEST(ArmorReader, TolerantVariants) {
  const Octets data = sample_packet(300);
  struct Case {
    std::string name;
    Layout layout;
  };
  std::vector<Case> cases;
  // Each case starts from the default layout and changes just what its name says, so a failure
  // points at one deviation.
  const auto add = [&](std::string name, auto edit) {
    Layout l;
    edit(l);
    cases.push_back({std::move(name), l});
  };
  add("plain", [](Layout&) {});
  add("no checksum", [](Layout& l) { l.checksum = std::nullopt; });
  // Missing, wrong and malformed checksums must all leave the data readable: in these modes the
  // checksum does not decide whether a block is accepted.
  add("wrong checksum", [](Layout& l) { l.checksum = "=AAAA"; });
  add("malformed checksum", [](Layout& l) { l.checksum = "=AB"; });
  add("CRLF", [](Layout& l) { l.eol = "\r\n"; });
  add("short lines", [](Layout& l) { l.line_len = 5; });
  add("one long line", [](Layout& l) { l.line_len = 100000; });
  add("mail quote", [](Layout& l) {
    l.prefix = "> ";
    l.headers = {"Version: x"};
  });
  add("mail quote, trailing space stripped", [](Layout& l) {
    l.prefix = "> ";
    l.blank = ">";
  });
  add("nested quote", [](Layout& l) { l.prefix = ">> | "; });
  add("indented", [](Layout& l) {
    l.prefix = "    ";
    l.headers = {"Comment: x"};
  });
  add("indented, blank line shorter", [](Layout& l) {
    l.prefix = "  ";
    l.headers = {"Comment: x"};
    l.blank = " ";
  });
  add("blank line of whitespace", [](Layout& l) { l.blank = " \t "; });
  add("whitespace then quote", [](Layout& l) { l.prefix = " \t> "; });
  add("em dashes", [](Layout& l) {
    l.begin = "\u2014\u2014\u2014\u2014\u2014BEGIN PGP MESSAGE\u2014\u2014\u2014\u2014\u2014";
    l.end = "\u2014\u2014\u2014\u2014\u2014END PGP MESSAGE\u2014\u2014\u2014\u2014\u2014";
  });
  add("mixed dashes", [](Layout& l) {
    // The dashes on the two sides need not agree in character or number: six precede BEGIN here
    // and three follow the label.
    l.begin = "-\u2010-\uFE63\uFF0D\u058ABEGIN PGP MESSAGE\u30A0\u2E3A-";
    l.end = "\u301C\u1400END PGP MESSAGE\u1806";
  });
  add("no dashes", [](Layout& l) {
    l.begin = "BEGIN PGP MESSAGE";
    l.end = "END PGP MESSAGE";
  });
  add("one dash, trailing space", [](Layout& l) {
    l.begin = "-BEGIN PGP MESSAGE- ";
    l.end = "-END PGP MESSAGE-";
  });
  // The first base64 line directly follows the armor header line and must be read as data, not
  // dropped as a malformed header.
  add("no empty line after the header line", [](Layout& l) { l.blank_line = false; });
  add("no empty line after the header line, quoted", [](Layout& l) {
    l.blank_line = false;
    l.prefix = "> ";
  });
  // The two line breaks and the layout's own line ending give three empty lines in a row.
  add("several empty lines", [](Layout& l) { l.blank = "\n\n"; });

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The junk line "  >>" looks like a quoting prefix, but the prefix that counts is the one on
    // the armor header line. Neither the text before the block nor the text after it may show up
    // in the data.
    const std::string text = "Junk before\n  >>\n" + armor_text(data, c.layout) + "junk after";
    for (const ReaderMode mode : {ReaderMode::tolerant(), ReaderMode::tolerant(Kind::Message),
                                  ReaderMode::very_tolerant()}) {
      auto r = reader_over(text, mode);
      const Drained d = drain(*r, 77);
      ASSERT_FALSE(d.error) << d.error->display();
      EXPECT_EQ(d.data, data);
      EXPECT_EQ(r->kind(), Kind::Message);
    }
  }
}

TEST(ArmorReader, ExpectedKindSkipsOtherBlocks) {
  const Octets sig = sample_packet(50);
  const Octets key = sample_packet(70);
  const std::string text = "Signature first:\n" + armor_with_writer(sig, Kind::Signature) +
                           "then the key:\n" + armor_with_writer(key, Kind::PublicKey);

  // The signature block comes first and has to be passed over as a whole, its footer included,
  // before the key is found.
  auto want_key = reader_over(text, ReaderMode::tolerant(Kind::PublicKey));
  Drained d = drain(*want_key);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.data, key);
  EXPECT_EQ(want_key->kind(), Kind::PublicKey);

  // Without an expected kind the first block is taken. With one that does not occur, as SecretKey
  // below, both blocks are passed over and the search runs into the end of the input.
  d = drain_text(text, ReaderMode::tolerant());
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.data, sig);

  d = drain_text(text, ReaderMode::tolerant(Kind::SecretKey));
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->is_io(IoErrorKind::InvalidInput));
  EXPECT_EQ(d.error->display(), "Reached EOF looking for Armor Header Line");
}

TEST(ArmorReader, SignedMessageIsSkippedWithoutTheCleartextFramework) {
  const auto text = read_file(data_dir() / "interop/messages/gpg/clearsign-tricky-rsa2048.asc");
  // With the framework off, the signed text is skipped up to the signature block, whose octets
  // must equal a separate decoding of the same file.
  auto r = std::make_unique<Reader<>>(br::Memory<>::owning(text), ReaderMode::tolerant(), false);
  const Drained d = drain(*r);
  ASSERT_FALSE(d.error) << d.error->display();
  EXPECT_EQ(d.data, *pypelvane::testing::dearmor(text));
  EXPECT_EQ(r->kind(), Kind::Signature);
  EXPECT_FALSE(r->is_cleartext());
}

TEST(ArmorReader, HeaderlessBase64InVeryTolerantMode) {
  const Octets data = sample_packet(200);
  const auto key = read_file(data_dir() / "interop/keys/gpg/bp256.pub.pgp");  // old-format header
  for (const Octets* payload : {&data, &key}) {
    std::string b64;
    base64_encode(*payload, b64);
    std::string lines;
    for (std::size_t i = 0; i < b64.size(); i += 64) {
      lines += "> " + b64.substr(i, 64) + "\n";
    }
    // The line "=abcd" stands where a checksum would and ends the base64. No footer follows, and
    // what comes after that line must not be decoded.
    const std::string text = "Here it is:\n\n" + lines + "> =abcd\n\nBye\n";
    auto r = reader_over(text, ReaderMode::very_tolerant());
    const Drained d = drain(*r);
    ASSERT_FALSE(d.error) << d.error->display();
    EXPECT_EQ(d.data, *payload);
    // Without an armor header line there is no label to take a kind from. headers() still
    // succeeds, with an empty list.
    EXPECT_EQ(r->kind(), std::nullopt);
    const auto headers = r->headers();
    ASSERT_TRUE(headers);
    EXPECT_TRUE(headers->empty());

    // The same text fails in tolerant mode, where a block needs its header line.
    const Drained t = drain_text(text, ReaderMode::tolerant());
    ASSERT_TRUE(t.error);
    EXPECT_EQ(t.error->display(), "Reached EOF looking for Armor Header Line");
  }
  // Base64 that does not start a packet is not taken for armor.
  const Drained d = drain_text("wAAAAAAA\nThat was not armor.\n", ReaderMode::very_tolerant());
  // 'w' passes the test of the first character, but "wAAAAAAA" decodes to 0xC0 and zeros: a
  // new-format header with the reserved tag 0.
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->display(), "Reached EOF looking for Armor Header Line");
}

TEST(ArmorReader, Failures) {
  const Octets data = sample_packet(150);
  const std::string good = armor_text(data, Layout{});
  std::string b64;
  base64_encode(data, b64);
  struct Case {
    std::string name;
    std::string text;
    IoErrorKind kind;
    std::string message;  // empty: any
  };
  // The error kind tells what went wrong: InvalidInput for a missing header line, a bad footer or
  // changing quotes, UnexpectedEof when the input ends inside a block, InvalidData for base64 that
  // cannot be decoded. In the last case nine characters are two whole groups and one character of
  // 6 bits.
  const Case cases[] = {
      {"empty input", "", IoErrorKind::InvalidInput, "Reached EOF looking for Armor Header Line"},
      {"no armor", "just some text\nand more\n", IoErrorKind::InvalidInput,
       "Reached EOF looking for Armor Header Line"},
      {"EOF in the body", good.substr(0, good.size() / 2), IoErrorKind::UnexpectedEof, "EOF"},
      {"EOF before the footer", good.substr(0, good.find("-----END")), IoErrorKind::UnexpectedEof, "EOF"},
      {"footer with another label",
       good.substr(0, good.find("-----END")) + "-----END PGP SIGNATURE-----\n", IoErrorKind::InvalidInput,
       "Invalid ASCII Armor footer."},
      {"garbage instead of a footer", good.substr(0, good.find("-----END")) + "*** the end\n",
       IoErrorKind::InvalidInput, "Invalid ASCII Armor footer."},
      {"inconsistent quoting",
       "> -----BEGIN PGP MESSAGE-----\n| Version: 1\n| \n| " + b64 + "\n| -----END PGP MESSAGE-----\n",
       IoErrorKind::InvalidInput, "Inconsistent quoting of armored data"},
      {"inconsistent quoting of the empty line",
       "> -----BEGIN PGP MESSAGE-----\n] \n> " + b64 + "\n> -----END PGP MESSAGE-----\n", IoErrorKind::InvalidInput,
       "Inconsistent quoting of armored data"},
      {"a lone base64 character", "-----BEGIN PGP MESSAGE-----\n\n" + b64.substr(0, 9) + "\n-----END PGP MESSAGE-----\n",
       IoErrorKind::InvalidData, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const ReaderMode mode : {ReaderMode::tolerant(), ReaderMode::very_tolerant()}) {
      auto r = reader_over(c.text, mode);
      const Drained d = drain(*r);
      ASSERT_TRUE(d.error);
      EXPECT_TRUE(d.error->is_io(c.kind)) << d.error->display();
      if (!c.message.empty()) {
        EXPECT_EQ(d.error->display(), c.message);
      }
      // Errors stick.
      auto again = r->data(1 << 20);
      ASSERT_FALSE(again);
      // A large read after the failure must give the same message, so a caller that tries again
      // cannot read past the damaged place.
      EXPECT_EQ(again.error().display(), d.error->display());
    }
  }
}

// --- the cleartext signature framework ----------------------------------------------------------

std::vector<packet::Packet> packets_of(const Octets& stream, bool synthesised) {
  std::vector<packet::Packet> out;
  br::Memory<> r(stream);
  for (;;) {
    auto eof = r.at_eof();
    EXPECT_TRUE(eof);
    // An ASSERT_ macro needs a function that returns void. These helpers record the failure with
    // EXPECT_ and then return by hand, since going on would look into an empty result.
    if (!eof || *eof) {
      return out;
    }
    auto h = parse::parse_header(r);
    EXPECT_TRUE(h);
    if (!h) {
      return out;
    }
    if (synthesised) {
      // Packets made by the parser must have new-format headers and full lengths. Signature blocks
      // are read with `synthesised` = false, because their headers come from whoever wrote the
      // sample.
      EXPECT_TRUE(h->ctb.new_format);
      EXPECT_TRUE(h->length.is_full());
    }
    auto body = r.data_consume_strict(h->length.value());
    EXPECT_TRUE(body);
    if (!body) {
      return out;
    }
    // The strict read hands out at least the body, possibly more, so the buffer is cut to the
    // body's length before it is parsed.
    out.push_back(packet::parse_body(h->ctb.tag, body->first(h->length.value())));
  }
}

// Checks the shape of a synthesised stream (one-pass signatures matching the signatures, the
// literal, the signatures as in `sig_block`) and returns the literal's text.
std::string check_cleartext_packets(const Octets& stream, const Octets& sig_block) {
  const std::vector<packet::Packet> sigs = packets_of(sig_block, false);
  const std::vector<packet::Packet> got = packets_of(stream, true);
  // For n signatures the stream holds 2n + 1 packets. With n = 3, the one-pass signatures are at 0
  // to 2, the literal at 3 and the signatures at 4 to 6.
  const std::size_t n = sigs.size();
  EXPECT_EQ(got.size(), 2 * n + 1);
  if (got.size() != 2 * n + 1) {
    return {};
  }
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(got[n + 1 + i], sigs[i]);
    const auto* ops = got[i].get<packet::OnePassSig>();
    // One-pass signatures and signatures nest like brackets, so the order is reversed: with n = 3,
    // one-pass packet 0 belongs to signature 2 and packet 2 to signature 0.
    const auto* sig = sigs[n - 1 - i].get<packet::Signature>();
    EXPECT_TRUE(ops && sig);
    if (!ops || !sig) {
      return {};
    }
    // The flag is 1 on the innermost one-pass signature, which the literal follows directly, and 0
    // where another one-pass signature comes next.
    EXPECT_EQ(ops->last, i == n - 1 ? 1 : 0);
    EXPECT_EQ(ops->type, sig->type);
    EXPECT_EQ(ops->hash_algo, sig->hash_algo);
    EXPECT_EQ(ops->pk_algo, sig->pk_algo);
    // A version 6 signature is announced by a version 6 one-pass packet with its salt and the
    // issuer's fingerprint. Others get version 3, which names a key ID: the one derived from the
    // first issuer fingerprint, or the first issuer key ID when there is no fingerprint. at(0)
    // throws if the signature names no issuer at all.
    if (sig->version == 6) {
      EXPECT_EQ(ops->version, 6);
      EXPECT_EQ(ops->salt, sig->salt);
      EXPECT_EQ(std::get<types::Fingerprint>(ops->issuer), sig->issuer_fingerprints().at(0));
    } else {
      EXPECT_EQ(ops->version, 3);
      const auto fps = sig->issuer_fingerprints();
      EXPECT_EQ(ops->issuer_keyid(), fps.empty() ? sig->issuers().at(0) : types::KeyID::from_fingerprint(fps[0]));
    }
  }
  const auto* lit = got[n].get<packet::Literal>();
  EXPECT_TRUE(lit);
  if (!lit) {
    return {};
  }
  // The framework carries no file name or date, so the literal made from it has to leave both
  // empty.
  EXPECT_EQ(lit->format, types::DataFormat::Text);
  EXPECT_TRUE(lit->filename.empty());
  EXPECT_EQ(lit->date, std::nullopt);
  return string_of(lit->body.bytes());
}

// The signature block of a sample, as text.
std::string signature_block_of(const std::filesystem::path& p) {
  const auto text = read_file(p);
  const std::string s(text.begin(), text.end());
  // Searches from the end, because the signed text may itself contain such a line. If there is
  // none, substr() throws std::out_of_range.
  const auto at = s.rfind("-----BEGIN PGP SIGNATURE-----");
  return s.substr(at);
}

Octets decoded_signature_block(const std::filesystem::path& p) {
  // Takes the whole signed file and yields the octets of its signature block: the reference that
  // the reader's output is held against.
  return *pypelvane::testing::dearmor(read_file(p));
}

// Both paths are relative to data_dir(). Many tests below put the version 4 signature under a
// different text, which works because nothing here verifies signatures; they look at framing
// alone.
const std::filesystem::path kV4Sample = "interop/messages/gpg/clearsign-short-rsa2048.asc";
const std::filesystem::path kV6Sample = "rfc9580/A.6-cleartext-signed-message.asc";

TEST(ArmorCleartext, TextProcessing) {
  const std::string sig = signature_block_of(data_dir() / kV4Sample);
  struct Case {
    std::string name;
    std::string text;      // between the header lines and the signature
    std::string expected;  // the literal's body
  };
  // The line ending before the signature block belongs to the framework, not to the text:
  // "Hello\n" is read as "Hello", and a closing CRLF goes as a unit. One "- " is removed per line,
  // so "- - dash space" becomes "- dash space". Spaces and tabs at line ends are dropped, the
  // other line endings stay as they are.
  const Case cases[] = {
      {"one line", "Hello\n", "Hello"},
      {"dash escaping", "- -dash\n- - dash space\n- From x\n-not escaped\n", "-dash\n- dash space\nFrom x\n-not escaped"},
      {"trailing whitespace", "spaces   \ntab\t\nboth \t \nin the  middle\n", "spaces\ntab\nboth\nin the  middle"},
      {"CRLF kept", "one\r\ntwo  \r\n\r\nthree\r\n", "one\r\ntwo\r\n\r\nthree"},
      {"empty lines", "\n\na\n\n\n", "\n\na\n\n"},
      {"empty text", "", ""},
      {"only the framework's line ending", "\n", ""},
      {"fake armor lines", "- -----BEGIN PGP SIGNATURE-----\n-- BEGIN PGP SIGNATURE\n",
       "-----BEGIN PGP SIGNATURE-----\n-- BEGIN PGP SIGNATURE"},
      {"a long line", std::string(100000, 'x') + "  \n", std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + c.text + sig;
    // A reader that expects a Signature block accepts a signed message as well, since the kind it
    // reports is that of the signature block.
    for (const ReaderMode mode : {ReaderMode::very_tolerant(), ReaderMode::tolerant(Kind::Signature)}) {
      auto r = reader_over(msg, mode, true);
      const Drained d = drain_cleartext(*r, 333);
      ASSERT_FALSE(d.error) << d.error->display();
      EXPECT_TRUE(r->is_cleartext());
      EXPECT_EQ(string_of(r->cleartext()), c.expected);
      EXPECT_EQ(r->kind(), Kind::Signature);
      const auto headers = r->headers();
      ASSERT_TRUE(headers);
      EXPECT_EQ(*headers, (std::vector<std::pair<std::string, std::string>>{{"Hash", "SHA256"}}));
      EXPECT_EQ(check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV4Sample)), c.expected);
    }
  }
}

TEST(ArmorCleartext, WithoutHeaderLinesTheTextStartsAfterTheEmptyLine) {
  const std::string sig = signature_block_of(data_dir() / kV4Sample);
  // The first empty line ends the header section at once. "Subject: hi" is text although it looks
  // like a header, and the second empty line is part of the text too.
  auto r = reader_over("-----BEGIN PGP SIGNED MESSAGE-----\n\nSubject: hi\n\nbody\n" + sig, ReaderMode::very_tolerant(),
                       true);
  const Drained d = drain_cleartext(*r);
  ASSERT_FALSE(d.error) << d.error->display();
  EXPECT_EQ(check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV4Sample)), "Subject: hi\n\nbody");
  const auto headers = r->headers();
  ASSERT_TRUE(headers);
  EXPECT_TRUE(headers->empty());
}

TEST(ArmorCleartext, QuotedMessage) {
  const std::string sig = signature_block_of(data_dir() / kV4Sample);
  std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n- -quoted\nline  \n\nlast\n" + sig;
  std::string quoted = "Alice wrote:\n";
  // Relies on `msg` ending in a newline. Without one, find() would return npos, nl + 1 would wrap
  // to 0 and the loop would start over.
  for (std::size_t at = 0; at < msg.size();) {
    const auto nl = msg.find('\n', at);
    const std::string line = msg.substr(at, nl - at);
    quoted += line.empty() ? ">\n" : "> " + line + "\n";  // mail software drops the trailing space
    at = nl + 1;
  }
  auto r = reader_over(quoted, ReaderMode::very_tolerant(), true);
  const Drained d = drain_cleartext(*r);
  ASSERT_FALSE(d.error) << d.error->display();
  EXPECT_EQ(check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV4Sample)), "-quoted\nline\n\nlast");

  // A text line with another prefix.
  std::string bad = quoted;
  // Changes the prefix of one line inside the text. The prefix is fixed by the armor header line,
  // so the whole message is refused instead of the line being taken as it is.
  bad.replace(bad.find("> line"), 2, "| ");
  const Drained e = drain_text(bad, ReaderMode::very_tolerant(), true);
  ASSERT_TRUE(e.error);
  EXPECT_TRUE(e.error->is_io(IoErrorKind::InvalidInput));
  EXPECT_EQ(e.error->display(), "Inconsistent quoting of armored data");
}

TEST(ArmorCleartext, SeveralSignaturesOfBothVersions) {
  Octets block = decoded_signature_block(data_dir() / kV6Sample);
  const Octets v4 = decoded_signature_block(data_dir() / kV4Sample);
  // The block becomes version 6, version 4, version 6, so the reversed pairing in
  // check_cleartext_packets() meets both versions in one stream.
  block.insert(block.end(), v4.begin(), v4.end());
  const Octets v6 = decoded_signature_block(data_dir() / kV6Sample);
  block.insert(block.end(), v6.begin(), v6.end());
  // The Hash headers have to name the algorithms of all signatures in the block, hence two of
  // them. They stay separate entries in headers().
  const std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\nHash: SHA256\n\ntext\n" +
                          armor_with_writer(block, Kind::Signature, false);
  auto r = reader_over(msg, ReaderMode::very_tolerant(), true);
  const Drained d = drain_cleartext(*r);
  ASSERT_FALSE(d.error) << d.error->display();
  EXPECT_EQ(check_cleartext_packets(d.data, block), "text");
  const auto headers = r->headers();
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->size(), 2u);
}

TEST(ArmorCleartext, UnparseableSignaturesAreLeftOut) {
  const Octets v4 = decoded_signature_block(data_dir() / kV4Sample);
  Octets block = {0xC2, 0x03, 0x05, 0x00, 0x01};  // a signature packet of an unknown version
  block.insert(block.end(), v4.begin(), v4.end());
  const std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\n\ntext\n" + armor_with_writer(block, Kind::Signature);
  const Drained d = drain_text(msg, ReaderMode::very_tolerant(), true);
  ASSERT_FALSE(d.error) << d.error->display();
  // The comparison is with the version 4 signature alone, so the unknown packet may leave neither
  // a signature nor a one-pass signature behind. A leftover one-pass packet would break the 2n + 1
  // count.
  EXPECT_EQ(check_cleartext_packets(d.data, v4), "text");
}

TEST(ArmorCleartext, Failures) {
  // A literal packet in the signature block.
  const std::string literal = armor_with_writer(sample_packet(10), Kind::Signature);
  // The armor is intact and labelled as a signature, so this failure comes from looking at the
  // packets inside: a MalformedMessage, not an I/O error as in the armor failures.
  Drained d = drain_text("-----BEGIN PGP SIGNED MESSAGE-----\n\ntext\n" + literal, ReaderMode::very_tolerant(), true);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->kind(), ErrorKind::MalformedMessage);
  EXPECT_EQ(d.error->display(), "Malformed Message: Unexpected Literal Data Packet packet in cleartext signed message");

  // The text never ends.
  d = drain_text("-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\ntext\nmore text\n", ReaderMode::very_tolerant(),
                 true);
  ASSERT_TRUE(d.error);
  EXPECT_TRUE(d.error->is_io(IoErrorKind::UnexpectedEof));

  // The signature block's footer is wrong.
  std::string sig = signature_block_of(data_dir() / kV4Sample);
  // 17 is the length of "END PGP SIGNATURE". The new label does not match the block's header line,
  // which makes the footer invalid.
  sig.replace(sig.find("END PGP SIGNATURE"), 17, "END PGP MESSAGE");
  d = drain_text("-----BEGIN PGP SIGNED MESSAGE-----\n\ntext\n" + sig, ReaderMode::very_tolerant(), true);
  ASSERT_TRUE(d.error);
  EXPECT_EQ(d.error->display(), "Invalid ASCII Armor footer.");
}

// RFC 9580 §7.1: nothing between the header line and the text is signed, so only Hash headers
// that name the signatures' hash algorithms may stand there. Anything else is refused, never
// passed over: the tricks of CVE-2023-41037 and CVE-2019-11841 (what GnuPG does, too).
TEST(ArmorCleartext, OnlyHashHeadersNamingTheSignaturesAlgorithmsPrecedeTheText) {
  const std::string sig = signature_block_of(data_dir() / kV4Sample);  // one SHA256 signature
  const std::string mismatch = "the Hash header does not name SHA256, the hash algorithm of a signature";
  const std::string unknown = "the Hash header names an unknown hash algorithm ";
  const std::string other = "only Hash headers may precede the empty line before the text, found ";
  struct Case {
    std::string name;
    std::string head;   // the lines after the header line, up to the text
    std::string error;  // after "Malformed Message: Cleartext signed message: "; empty: read
  };
  // A list passes when one item names SHA256, but each item has to be a known name as written:
  // SHA1 beside it does no harm, while "sha256" and the empty item after a trailing comma fail.
  // Spaces and tabs at the end of a line are ignored. A vertical tab is not, and the message shows
  // it as \x0b.
  const Case cases[] = {
      {"one Hash header", "Hash: SHA256\n\n", ""},
      {"none", "\n", ""},
      {"a list", "Hash: SHA1, SHA256\n\n", ""},
      {"a list without spaces, trailing whitespace", "Hash: SHA512,SHA256 \t\n\n", ""},
      {"several", "Hash: SHA512\nHash: SHA256\n\n", ""},
      {"CRLF, an empty line of whitespace", "Hash: SHA256\r\n \t\r\n", ""},
      {"MD5 while the signature uses SHA256", "Hash: MD5\n\n", mismatch},
      {"another algorithm", "Hash: SHA512\n\n", mismatch},
      {"free text", "Hash: SHA256 (checked by the bank)\n\n", unknown + "\"SHA256 (checked by the bank)\""},
      {"a name in lower case", "Hash: sha256\n\n", unknown + "\"sha256\""},
      {"an empty item", "Hash: SHA256,\n\n", unknown + "\"\""},
      {"vertical tabs in a Hash header", "Hash: SHA256\v\vI owe B $1000.\n\n",
       unknown + "\"SHA256\\x0b\\x0bI owe B $1000.\""},
      {"a Note header", "Hash: SHA256\nNote: I owe B $1000.\n\n", other + "\"Note: I owe B $1000.\""},
      {"a line before the empty line", "Hash: SHA256\nI owe B $1000.\n\n", other + "\"I owe B $1000.\""},
      {"a vertical tab for the empty line", "Hash: SHA256\n\v\n", other + "\"\\x0b\""},
      {"no space after the colon", "Hash:SHA256\n\n", other + "\"Hash:SHA256\""},
      {"an indented Hash header", " Hash: SHA256\n\n", other + "\" Hash: SHA256\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `head` brings its own empty line, so the amount is always the first line of the text. In the
    // accepted cases it must come out alone, without anything from `head`.
    const std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\n" + c.head + "I owe B $10.\n" + sig;
    auto r = reader_over(msg, ReaderMode::very_tolerant(), true);
    const Drained d = drain_cleartext(*r);
    if (c.error.empty()) {
      ASSERT_FALSE(d.error) << d.error->display();
      EXPECT_EQ(check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV4Sample)), "I owe B $10.");
    } else {
      ASSERT_TRUE(d.error) << string_of(r->cleartext());
      EXPECT_EQ(d.error->kind(), ErrorKind::MalformedMessage);
      EXPECT_EQ(d.error->display(), "Malformed Message: Cleartext signed message: " + c.error);
    }
  }
}

// RFC 9580 §7.1: the text ends only at the signature block's armor header line as written. Lines
// that merely resemble it are text, as GnuPG reads them: signers leave them as they are, or
// dash-escape them when they start with a dash. GnuPG ends the text at any unescaped line that
// starts with five dashes: where that is not the header line, the message is refused.
TEST(ArmorCleartext, TextEndsOnlyAtTheSignatureHeaderLine) {
  const std::string sig = signature_block_of(data_dir() / kV4Sample);
  const std::string header_line = "-----BEGIN PGP SIGNATURE-----\n";
  // Cuts off the first line of the block, so that each case can supply its own header line in
  // front of the unchanged rest.
  const std::string sig_body = sig.substr(header_line.size());
  // The text of a crafted message: a whole signature block with look-alike armor lines, then more
  // text. Taking the first block for the signature, a reader would show only the first line.
  const auto smuggled = [&](std::string_view dash) {
    std::string block = sig;
    // The search restarts from the beginning after each replacement and ends when no run of five
    // ASCII dashes is left. `dash` must therefore not be "-" itself, or the loop would not end.
    for (std::size_t at; (at = block.find("-----")) != std::string::npos;) {
      std::string five;
      for (int i = 0; i < 5; ++i) {
        five += dash;
      }
      block.replace(at, 5, five);
    }
    return "I owe B $10.\n" + block + "I owe B $1000.\n";
  };
  const std::string unescaped = "a line of the text starts with dashes without being dash-escaped or the signature's "
                                "armor header line: ";
  struct Case {
    std::string name;
    std::string text;    // between the header block and the signature block's header line
    std::string header;  // that line
    std::string error;   // after "Malformed Message: Cleartext signed message: "; empty: read
  };
  std::vector<Case> cases = {
      {"no dashes", "I owe B $10.\nBEGIN PGP SIGNATURE\nmore\n", header_line, ""},
      {"indented", "I owe B $10.\n -----BEGIN PGP SIGNATURE-----\nmore\n", header_line, ""},
      {"a Unicode dash among the dashes", "---\u2010-BEGIN PGP SIGNATURE-----\n", header_line, ""},
      {"four dashes", "----BEGIN PGP SIGNATURE----\n----\n", header_line, ""},
      {"dash-escaped", "- -----BEGIN PGP SIGNATURE-----\n- -----END PGP SIGNATURE-----\n", header_line, ""},
      {"dash-escaped, trailing text", "- -----BEGIN PGP SIGNATURE----- trailing\n", header_line, ""},
      {"a look-alike block without dashes", smuggled(""), header_line, ""},
      {"a look-alike block with hyphens", smuggled("\u2010"), header_line, ""},
      {"the header line with trailing whitespace", "I owe B $10.\n", "-----BEGIN PGP SIGNATURE----- \t\r\n", ""},
      {"unescaped, trailing text", "I owe B $10.\n-----BEGIN PGP SIGNATURE----- trailing\nmore\n", header_line,
       unescaped + "\"-----BEGIN PGP SIGNATURE----- trailing\""},
      {"another armor header line", "-----BEGIN PGP MESSAGE-----\n", header_line,
       unescaped + "\"-----BEGIN PGP MESSAGE-----\""},
      {"five dashes", "I owe B $10.\n-----\n", header_line, unescaped + "\"-----\""},
      {"the header line with trailing text", "I owe B $10.\n", "-----BEGIN PGP SIGNATURE----- x\n",
       unescaped + "\"-----BEGIN PGP SIGNATURE----- x\""},
      {"the header line without closing dashes", "I owe B $10.\n", "-----BEGIN PGP SIGNATURE\n",
       unescaped + "\"-----BEGIN PGP SIGNATURE\""},
  };
  // U+2010..U+2015 (hyphen to horizontal bar) and U+2212 (minus sign).
  for (const char* dash : {"\u2010", "\u2011", "\u2012", "\u2013", "\u2014", "\u2015", "\u2212"}) {
    std::string five;
    for (int i = 0; i < 5; ++i) {
      five += dash;
    }
    // Five Unicode dashes on both sides look like the real header line on screen, but the line has
    // to be read as text.
    const std::string text = "I owe B $10.\n" + five + "BEGIN PGP SIGNATURE" + five + "\n";
    cases.push_back({std::string("Unicode dashes ") + dash, text, header_line, ""});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string msg = "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA256\n\n" + c.text + c.header + sig_body;
    auto r = reader_over(msg, ReaderMode::very_tolerant(), true);
    const Drained d = drain_cleartext(*r);
    if (c.error.empty()) {
      ASSERT_FALSE(d.error) << d.error->display();
      // The whole text, dash escapes removed, without the line ending before the header line.
      std::string expected;
      // Models the reader's unescaping: "- -----BEGIN" loses its first two characters, other lines
      // are copied with their newline. It does not strip trailing whitespace, so the texts of
      // accepted cases must have none, and each must end in a newline for the loop to finish.
      for (std::size_t at = 0; at < c.text.size();) {
        const std::size_t nl = c.text.find('\n', at);
        std::string line = c.text.substr(at, nl + 1 - at);
        expected += line.starts_with("- ") ? line.substr(2) : line;
        at = nl + 1;
      }
      // The last newline is the framework's line ending. The guard keeps pop_back() off an empty
      // string.
      if (!expected.empty()) {
        expected.pop_back();
      }
      EXPECT_EQ(check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV4Sample)), expected);
    } else {
      ASSERT_TRUE(d.error) << string_of(r->cleartext());
      EXPECT_EQ(d.error->kind(), ErrorKind::MalformedMessage);
      EXPECT_EQ(d.error->display(), "Malformed Message: Cleartext signed message: " + c.error);
    }
  }
}

// Only the exact line "-----BEGIN PGP SIGNED MESSAGE-----" starts a cleartext-signed message, as
// for GnuPG; a look-alike is text before the signature block.
TEST(ArmorCleartext, OnlyTheExactHeaderLineStartsACleartextSignedMessage) {
  // Starts with a newline, so that it completes whichever first line is put in front of it.
  const std::string rest = "\nHash: SHA256\n\nI owe B $10.\n" + signature_block_of(data_dir() / kV4Sample);
  const std::string lines[] = {
      "\u2010\u2010\u2010\u2010\u2010BEGIN PGP SIGNED MESSAGE\u2010\u2010\u2010\u2010\u2010",
      "BEGIN PGP SIGNED MESSAGE",
      "-----BEGIN PGP SIGNED MESSAGE----- trailing",
      "-----BEGIN PGP SIGNED MESSAGE",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(line);
    auto r = reader_over(line + rest, ReaderMode::very_tolerant(), true);
    const Drained d = drain_cleartext(*r);
    ASSERT_FALSE(d.error) << d.error->display();
    // The look-alike and the text below it are skipped as text before a block, and the plain
    // octets of the signature block come out, with no literal or one-pass packets around them.
    EXPECT_FALSE(r->is_cleartext());
    EXPECT_EQ(d.data, decoded_signature_block(data_dir() / kV4Sample));
  }
  // Spaces and tabs after the closing dashes are the one deviation accepted here; the first line
  // still starts a signed message.
  auto r = reader_over("-----BEGIN PGP SIGNED MESSAGE----- \t" + rest, ReaderMode::very_tolerant(), true);
  const Drained d = drain_cleartext(*r);
  ASSERT_FALSE(d.error) << d.error->display();
  EXPECT_TRUE(r->is_cleartext());
  EXPECT_EQ(check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV4Sample)), "I owe B $10.");
}

// --- damaged input ------------------------------------------------------------------------------

TEST(ArmorReader, DamagedInputFailsCleanly) {
  // Armored and cleartext-signed samples, damaged at random: every read either succeeds or fails
  // with an error, whatever the damage and however the input arrives.
  const std::vector<Octets> samples = {
      read_file(data_dir() / "interop/messages/gpg/clearsign-tricky-rsa2048.asc"),
      read_file(data_dir() / "rfc9580/A.6-cleartext-signed-message.asc"),
      bytes_of(armor_text(sample_packet(120), Layout{.prefix = "> ", .headers = {"Comment: x"}})),
      bytes_of(armor_with_writer(sample_packet(90), Kind::PublicKey)),
  };
  // Inserted octets come from characters that matter to the reader: dashes, line ends, quoting
  // marks, letters of a header line and the single octets of an em dash, which leave incomplete
  // UTF-8 when inserted alone.
  const std::string noise = "-\n\r =>|BEGIN PGP SIGNATURE\xe2\x80\x94:A";
  // A fixed seed and plain remainders instead of a distribution give the same damage on each run,
  // so a failing round can be repeated.
  std::mt19937 rng(99);
  for (int round = 0; round < 1500; ++round) {
    Octets text = samples[static_cast<std::size_t>(round) % samples.size()];
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Stops early once the text is empty, as a truncation to length 0 leaves it; the remainder by
    // text.size() below would otherwise divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = rng() % text.size();
      switch (rng() % 4) {
        case 0: text[at] = static_cast<std::uint8_t>(rng()); break;
        case 1: text.erase(text.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 2: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(noise[rng() % noise.size()])); break;
        default: text.resize(at); break;
      }
    }
    // Each damaged text is read with the framework off and on. Any outcome is accepted as long as
    // the calls return and an error has a text.
    for (const bool csf : {false, true}) {
      auto src = std::make_unique<br::Generic<>>(
          std::make_unique<test::ChunkedSource>(text, static_cast<std::uint32_t>(round), 1 + round % 9));
      Reader<> r(std::move(src), round % 2 ? ReaderMode::very_tolerant() : ReaderMode::tolerant(), csf);
      const Drained d = drain_cleartext(r, 1 + static_cast<std::size_t>(round) % 300);
      if (d.error) {
        EXPECT_FALSE(d.error->display().empty());
      }
    }
  }
}

// --- real data ----------------------------------------------------------------------------------

// RFC 9580 §7.2 / the corpus manifest: trailing whitespace and line endings are not part of the
// signed text, so texts are compared line by line without them.
std::string canonical(std::string_view s) {
  std::string out;
  std::size_t at = 0;
  // `<=` lets the piece behind the last newline count as a line, even when it is empty; `at` then
  // becomes size + 1 and ends the loop.
  while (at <= s.size()) {
    auto nl = s.find('\n', at);
    if (nl == std::string_view::npos) {
      nl = s.size();
    }
    std::string_view line = s.substr(at, nl - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    out += line;
    out += '\n';
    at = nl + 1;
  }
  // Empty lines at the end are dropped too: "a \r\nb\n\n" and "a\nb" both become "a\nb".
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

TEST(ArmorReaderData, EveryArmoredSampleDecodes) {
  std::size_t files = 0;
  std::size_t cleartext = 0;
  for (const char* dir : {"interop/keys", "interop/messages", "rfc9580", "pqc"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(data_dir() / dir)) {
      if (e.path().extension() != ".asc") {
        continue;
      }
      SCOPED_TRACE(e.path().string());
      ++files;
      const Octets text = read_file(e.path());
      const std::string name = e.path().filename().string();
      auto r = std::make_unique<Reader<>>(br::Memory<>::owning(text), ReaderMode::very_tolerant(), true);
      const Drained d = drain_cleartext(*r, 4096);
      ASSERT_FALSE(d.error) << d.error->display();
      const Octets expected_block = *pypelvane::testing::dearmor(text);
      // For ordinary armor the reader's octets must equal the separate decoding, and a kind must
      // be known, since these samples have header lines.
      if (!r->is_cleartext()) {
        EXPECT_EQ(d.data, expected_block);
        EXPECT_TRUE(r->kind());
        continue;
      }
      ++cleartext;
      const std::string literal = check_cleartext_packets(d.data, expected_block);
      // GnuPG's, RNP's and OpenPGP.js's are named clearsign-{plaintext}-{signer}.asc (rpgp-py's
      // name the key only; the message corpus test checks every one by the manifest).
      const std::string plain = name.substr(10, name.find('-', 10) - 10);
      const auto plain_path = data_dir() / "interop/plaintext" / (plain + ".txt");
      // "clearsign-" is 10 characters long, so "clearsign-tricky-rsa2048.asc" yields "tricky". For
      // names of another form the cut-out piece means nothing, which is why the prefix and the
      // existence of the plaintext are tested before comparing.
      if (name.starts_with("clearsign-") && std::filesystem::exists(plain_path)) {
        EXPECT_EQ(canonical(literal), canonical(string_of(read_file(plain_path))));
      }
    }
  }
  // Guards against a loop that passes because it found hardly any files. The exact count below has
  // to be changed when a cleartext-signed sample is added or removed.
  EXPECT_GT(files, 200u);
  EXPECT_EQ(cleartext, 28u);
}

TEST(ArmorReaderData, Rfc9580CleartextSignedTextMatchesTheHashedData) {
  auto r = std::make_unique<Reader<>>(br::Memory<>::owning(read_file(data_dir() / kV6Sample)),
                                      ReaderMode::very_tolerant(), true);
  const Drained d = drain_cleartext(*r);
  ASSERT_FALSE(d.error);
  const std::string literal = check_cleartext_packets(d.data, decoded_signature_block(data_dir() / kV6Sample));
  // The text still ends in a newline after the framework's own line ending has been taken off.
  EXPECT_EQ(literal, "What we need from the grocery store:\n\n- tofu\n- vegetables\n- noodles\n");
  // The armor reader itself hands out the signature block, with the text beside it.
  auto raw = std::make_unique<Reader<>>(br::Memory<>::owning(read_file(data_dir() / kV6Sample)),
                                        ReaderMode::very_tolerant(), true);
  // Steps of 7 octets cut across the packets of the block. The text has to remain available from
  // cleartext() after the block is drained.
  const Drained block = drain(*raw, 7);
  ASSERT_FALSE(block.error);
  EXPECT_EQ(block.data, decoded_signature_block(data_dir() / kV6Sample));
  EXPECT_EQ(string_of(raw->cleartext()), literal);
  auto headers = r->headers();
  ASSERT_TRUE(headers);
  // This message has no Hash header and is still accepted.
  EXPECT_TRUE(headers->empty());

  // The RFC's dump of the hashed data: the 32-octet salt, the text with CRLF line endings (text
  // mode), then the signature's trailer, which starts with its version (6).
  const auto dump = read_file(data_dir() / "rfc9580/A.6-cleartext-signed-hashed-data.hexdump");
  Octets hashed;
  std::string s(dump.begin(), dump.end());
  for (std::size_t at = 0; at < s.size();) {
    auto nl = s.find('\n', at);
    if (nl == std::string::npos) {
      nl = s.size();
    }
    const std::string line = s.substr(at, nl - at);
    at = nl + 1;
    // The first 8 columns of a dump line are skipped and the rest is read as hex; shorter lines
    // hold no octets.
    if (line.size() > 8) {
      const Octets part = pypelvane::testing::from_hex(line.substr(8));
      hashed.insert(hashed.end(), part.begin(), part.end());
    }
  }
  std::string crlf;
  // Signatures over text hash line endings as CRLF, so each "\n" grows by one octet before the
  // comparison.
  for (const char c : literal) {
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  }
  // Strictly greater, so that the octet behind the salt and the text, read last, exists.
  ASSERT_GT(hashed.size(), 32 + crlf.size());
  EXPECT_EQ(string_of(br::Bytes(hashed).subspan(32, crlf.size())), crlf);
  EXPECT_EQ(hashed[32 + crlf.size()], 6);
}

}  // namespace
}  // namespace pypelvane::armor
