// The streaming parser: packet sequences, junk recovery, limits, nesting and the message grammar.
#include <gtest/gtest.h>

#include "buffered_reader/generic.h"
#include "openpgp/parse/parser.h"
#include "openpgp/serialize/serialize.h"
#include "test_util.h"

namespace pypelvane {
namespace {

using testing::from_hex;

// Turns one packet, header included, into the octets the parser reads. The check is an EXPECT
// because the ASSERT macros of GoogleTest only compile in functions that return void.
std::vector<std::uint8_t> packet_bytes(const packet::Packet& p) {
  auto r = serialize::to_bytes(p);
  EXPECT_TRUE(r);
  return *r;
}

// Only the body is set; the other fields of the literal keep their defaults. The body is marked as
// unprocessed, that is, plain octets and not a list of child packets.
packet::Packet literal(std::string_view text) {
  packet::Literal l;
  l.body = packet::ContainerBody::unprocessed(std::vector<std::uint8_t>(text.begin(), text.end()));
  return packet::Packet(types::Tag::Literal, l);
}

packet::Packet signature() {
  // The counts inside the hex must match what follows them: 0006 covers the six octets 05 02
  // 00000001, 0000 leaves the unhashed area empty, and 0008 is the bit length of the one-octet MPI
  // ff. Change one part and its count has to change too, or the body no longer parses.
  auto s = packet::parse_signature(from_hex("04 00 01 08 0006 05 02 00000001 0000 abcd 0008 ff"));
  EXPECT_TRUE(s);
  return packet::Packet(types::Tag::Signature, *s);
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Names the packets in flatten() order, where a container comes right before its children. The
// suffix tells apart a packet whose body was parsed from one that kept its tag but was stored as
// unknown.
std::vector<std::string> tags_of(const parse::PacketPile& pile) {
  std::vector<std::string> out;
  for (const auto& p : pile.flatten()) {
    out.push_back(p.tag().display() + (p.is_unknown() ? " (unknown)" : ""));
  }
  return out;
}

TEST(Parser, EmptyInput) {
  auto pp = parse::PacketParser::from_bytes({});
  // Empty input is no error: the parser is made, stands at its end at once, and can still be asked
  // for a verdict, which is that nothing is no message.
  ASSERT_TRUE(pp);
  EXPECT_TRUE(pp->at_eof());
  EXPECT_FALSE(pp->message_verdict().is_message());
  EXPECT_EQ(parse::PacketPile::from_bytes({})->flatten().size(), 0u);
}

TEST(Parser, JunkBetweenPacketsIsSkippedAndReported) {
  // After junk, parsing resumes at the first header whose body looks like a real packet.
  const auto junk = from_hex("0102030405");
  auto input = concat({packet_bytes(literal("hello")), junk, packet_bytes(signature())});
  auto pile = parse::PacketPile::from_bytes(input);
  ASSERT_TRUE(pile) << pile.error().report();
  const auto packets = pile->flatten();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_TRUE(packets[0].get<packet::Literal>() != nullptr);
  // Skipped junk takes its own place in the sequence, between the literal and the signature, as an
  // unknown packet that carries both the error and the skipped octets.
  const auto* skipped = packets[1].get<packet::UnknownPacket>();
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->error.report(), "Malformed packet: Skipped 5 bytes of junk");
  EXPECT_EQ(skipped->body, junk);
  EXPECT_TRUE(packets[2].get<packet::Signature>() != nullptr);

  // Junk at the very start fails with the header error; with automatic armor detection the input
  // is taken for text, and no armor is found in it.
  const auto front_bytes = concat({junk, packet_bytes(literal("hello"))});
  // With detection off the first octet is judged as a packet header. It is 01, whose top bit is
  // clear, hence the 0b00000001 in the text.
  auto front = parse::PacketParser::from_bytes(front_bytes, {}, parse::ArmorDetection::Never);
  ASSERT_FALSE(front);
  EXPECT_EQ(front.error().report(), "Malformed packet: Malformed CTB: MSB of ptag (0b00000001) not set.");
  auto front_auto = parse::PacketPile::from_bytes(front_bytes);
  ASSERT_FALSE(front_auto);
  EXPECT_EQ(front_auto.error().report(), "Reached EOF looking for Armor Header Line");

  // Junk at the end becomes a junk packet too.
  auto back = parse::PacketPile::from_bytes(concat({packet_bytes(literal("x")), junk}));
  ASSERT_TRUE(back);
  EXPECT_EQ(tags_of(*back), (std::vector<std::string>{"Literal Data Packet",
                                                      "Reserved - a packet tag MUST NOT have this value (unknown)"}));
}

TEST(Parser, JunkLimit) {
  // Between packets the scan for the next header goes on while fewer than 32769 octets have failed
  // to start one: 32769 octets of junk are still skipped; after 32770 the scan gives up at 32769,
  // returns those as junk and reports the header error on the next step.
  const std::string header_error = "Malformed packet: Malformed CTB: MSB of ptag (0b00000000) not set.";
  // One amount of junk and what the parser should then deliver step by step, written as text so
  // that a packet, a junk packet and an error fit in one list.
  struct Case {
    std::size_t junk;
    std::vector<std::string> sequence;
  };
  const Case cases[] = {
      {32768, {"Literal Data Packet", "junk of 32768: Malformed packet: Skipped 32768 bytes of junk", "Signature Packet"}},
      {32769, {"Literal Data Packet", "junk of 32769: Malformed packet: Skipped 32769 bytes of junk", "Signature Packet"}},
      {32770,
       {"Literal Data Packet", "junk of 32769: Malformed packet: Skipped 32769 bytes of junk", "error: " + header_error}},
  };
  for (const Case& c : cases) {
    // The junk is made of zero octets because a zero has its top bit clear and so can never begin
    // a header; the scan fails at each one of them.
    const auto input = concat({packet_bytes(literal("hello")), std::vector<std::uint8_t>(c.junk, 0),
                               packet_bytes(signature())});
    auto pp = parse::PacketParser::from_bytes(input, {}, parse::ArmorDetection::Never);
    ASSERT_TRUE(pp) << pp.error().report();
    std::vector<std::string> seen;
    // Stepping by hand keeps the packets read before the error. Collecting into a pile would
    // return the error alone, and the literal and the junk packet in front of it could not be
    // checked.
    while (!pp->at_eof()) {
      const packet::Packet& p = pp->packet();
      const auto* unknown = p.get<packet::UnknownPacket>();
      // For junk the entry holds the size of the kept body as well as the error text, so both must
      // name the same number. The strings are copied out before next() moves the parser on.
      seen.push_back(unknown != nullptr ? "junk of " + std::to_string(unknown->body.size()) + ": " + unknown->error.report()
                                        : p.tag().display());
      auto r = pp->next();
      if (!r) {
        seen.push_back("error: " + r.error().report());
        // The error ends the sequence, so it has to be the last entry of the expected list.
        break;
      }
    }
    EXPECT_EQ(seen, c.sequence) << c.junk << " octets of junk";
  }
}

TEST(Parser, JunkOfReadableHeadersIsBounded) {
  // A packet, then an octet that is no header and 4 MiB of 0x88: at every offset a header reads
  // (old format, signature, 136 octets) but its body is no version 4 signature. The scan counts
  // those offsets too: it gives up after the bound, having read little more than it.
  const std::vector<std::uint8_t> first = concat({packet_bytes(literal("hello")), {0x00}});
  constexpr std::size_t kJunk = std::size_t{4} << 20;
  // Counts the octets handed to the parser. The source refers to it and to the first packet by
  // reference, so both are declared ahead of the parser and outlive it.
  std::size_t produced = 0;
  auto source = std::make_unique<br::FunctionSource>([&](std::span<std::uint8_t> buf) -> Result<std::size_t> {
    std::size_t n = 0;
    // Fills the buffer until it is full or the octets run out. Once everything is handed out the
    // source returns 0, which stands for the end of the input.
    for (; n < buf.size() && produced < first.size() + kJunk; ++n, ++produced) {
      buf[n] = produced < first.size() ? first[produced] : 0x88;
    }
    return n;
  });
  auto pp = parse::PacketParser::from_reader(std::make_unique<br::Generic<parse::Cookie>>(std::move(source)), {},
                                      parse::ArmorDetection::Never);
  ASSERT_TRUE(pp) << pp.error().report();
  ASSERT_NE(pp->packet().get<packet::Literal>(), nullptr);
  // Reaching the bound is still a successful step, as it yields the junk packet; only the step
  // after it fails.
  ASSERT_TRUE(pp->next());
  const auto* junk = pp->packet().get<packet::UnknownPacket>();
  ASSERT_NE(junk, nullptr);
  // The 32769 octets are the single 0x00 and 32768 of the 0x88 that follow.
  EXPECT_EQ(junk->body.size(), 32769u);
  EXPECT_EQ(junk->error.report(), "Malformed packet: Skipped 32769 bytes of junk");
  auto r = pp->next();
  ASSERT_FALSE(r);
  // The error names the 0x00 that began the junk, although the octets still unread are all 0x88.
  // It is the header error from the start of the scan, not one for the current position.
  EXPECT_EQ(r.error().report(), "Malformed packet: Malformed CTB: MSB of ptag (0b00000000) not set.");
  // 256 KiB out of more than 4 MiB. The margin above 32769 octets leaves room for buffered reads,
  // yet a scan through all the junk would go far beyond it.
  EXPECT_LT(produced, std::size_t{256} << 10);
}

TEST(Parser, OversizedPacketsAreKeptAsUnknown) {
  // A valid first packet: an invalid first header would make the input look like text.
  const auto marker = packet_bytes(packet::Packet(types::Tag::Marker, packet::Marker{}));
  auto big_uid = concat({marker, packet_bytes(packet::Packet(types::Tag::UserID, packet::UserID{std::vector<std::uint8_t>(40000, 'a')}))});
  auto pile = parse::PacketPile::from_bytes(big_uid);
  ASSERT_TRUE(pile) << pile.error().report();
  ASSERT_EQ(pile->children().size(), 2u);
  const auto* uid = pile->children()[1].get<packet::UnknownPacket>();
  ASSERT_NE(uid, nullptr);
  // The refusal affects this packet alone: the pile is still built, the marker stays at index 0,
  // and the user ID follows as an unknown packet with the reason attached.
  EXPECT_EQ(uid->error.report(), "Malformed packet: Invalid size (40000 bytes) for a User ID Packet packet");

  std::vector<std::uint8_t> big_sig = marker;
  // The header is written by hand so that it can announce 2 MiB, or 2097152 octets. The resize
  // below appends exactly that many zeros; with fewer, the input would count as truncated and the
  // pile would fail as a whole.
  ASSERT_TRUE(packet::write_new_header(types::Tag::Signature, 2 * 1024 * 1024, big_sig));
  big_sig.resize(big_sig.size() + 2 * 1024 * 1024, 0);
  auto sig_pile = parse::PacketPile::from_bytes(big_sig);
  ASSERT_TRUE(sig_pile) << sig_pile.error().report();
  ASSERT_EQ(sig_pile->children().size(), 2u);
  const auto* sig = sig_pile->children()[1].get<packet::UnknownPacket>();
  ASSERT_NE(sig, nullptr);
  EXPECT_TRUE(sig->error.is(ErrorKind::MalformedPacket));

  // Within the size table's range, the packet size limit applies to non-data packets.
  std::vector<std::uint8_t> uid_over_limit = marker;
  parse::PacketParserSettings small;
  // A user ID of 200 octets is above this limit of 100 but far below the 40000 refused above, so
  // the outcome depends on the setting. The marker in front is small enough to pass.
  small.max_packet_size = 100;
  small.buffer_unread_content = true;
  auto long_uid = packet_bytes(packet::Packet(types::Tag::UserID, packet::UserID{std::vector<std::uint8_t>(200, 'a')}));
  uid_over_limit.insert(uid_over_limit.end(), long_uid.begin(), long_uid.end());
  // from_parser takes over a parser that is already configured, which is how the reduced limit
  // reaches the pile.
  auto limited = parse::PacketPile::from_parser(parse::PacketParser::from_bytes(uid_over_limit, small));
  ASSERT_TRUE(limited);
  ASSERT_EQ(limited->children().size(), 2u);
  const auto* over = limited->children()[1].get<packet::UnknownPacket>();
  ASSERT_NE(over, nullptr);
  // The wording differs from the invalid-size text above, which shows that the configured limit
  // made the decision.
  EXPECT_EQ(over->error.report(), "User ID Packet Packet (200 bytes) exceeds limit of 100 bytes");
}

TEST(Parser, TruncatedBody) {
  auto bytes = packet_bytes(literal("hello world"));
  // The header still announces the full length while the body ends three octets early, after
  // "hello wo". Unlike an oversized packet this is an error for the whole pile, not an unknown
  // packet.
  bytes.erase(bytes.end() - 3, bytes.end());
  auto pile = parse::PacketPile::from_bytes(bytes);
  ASSERT_FALSE(pile);
  EXPECT_EQ(pile.error().report(), "Malformed packet: Truncated packet");
}

// The children are given as packets, and serializing the result packs them with the chosen
// algorithm. Nesting calls gives containers within containers.
packet::Packet compressed(types::CompressionAlgorithm algo, std::vector<packet::Packet> children) {
  packet::CompressedData c;
  c.algo = algo;
  c.body = packet::ContainerBody::structured(std::move(children));
  return packet::Packet(types::Tag::CompressedData, c);
}

TEST(Parser, CompressedContentIsParsed) {
  for (auto algo : {types::CompressionAlgorithm::Zip, types::CompressionAlgorithm::Zlib, types::CompressionAlgorithm::Uncompressed}) {
    SCOPED_TRACE(algo.display());
    packet::Packet c = compressed(algo, {signature(), literal("inner")});
    auto pile = parse::PacketPile::from_bytes(packet_bytes(c));
    ASSERT_TRUE(pile) << pile.error().report();
    EXPECT_EQ(tags_of(*pile), (std::vector<std::string>{"Compressed Data Packet", "Signature Packet",
                                                        "Literal Data Packet"}));
    // A path holds one index per level: 0 picks the compressed packet at the top, 1 its second
    // child, the literal.
    const std::size_t path[] = {0, 1};
    ASSERT_NE(pile->path_ref(path), nullptr);
    const auto* inner = pile->path_ref(path)->get<packet::Literal>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->body.bytes(), std::vector<std::uint8_t>({'i', 'n', 'n', 'e', 'r'}));

    const auto bytes = packet_bytes(c);
    auto pp = parse::PacketParser::from_bytes(bytes);
    ASSERT_TRUE(pp);
    while (!pp->at_eof()) {
      // recurse() goes into the container, so the verdict at the end also covers the signature and
      // the literal inside it.
      auto r = pp->recurse();
      ASSERT_TRUE(r) << r.error().report();
    }
    EXPECT_TRUE(pp->message_verdict().is_message());
  }
}

TEST(Parser, PileHandsOverEachTopLevelPacketWhenComplete) {
  const auto input = concat({packet_bytes(signature()),
                             packet_bytes(compressed(types::CompressionAlgorithm::Zip, {signature(), literal("inner")})),
                             packet_bytes(literal("last"))});
  std::vector<packet::Packet> seen;
  auto keep = [&](packet::Packet p) -> Status {
    seen.push_back(std::move(p));
    return ok();
  };
  // The sink runs three times, once per top-level packet. The inner signature and literal do not
  // arrive by themselves but as children of the second packet.
  ASSERT_TRUE(parse::PacketPile::for_each(parse::PacketParser::from_bytes(input, parse::PacketPile::parser_settings()), keep));
  ASSERT_EQ(seen.size(), 3u);
  const parse::PacketPile pile(std::move(seen));
  EXPECT_EQ(tags_of(pile), (std::vector<std::string>{"Signature Packet", "Compressed Data Packet", "Signature Packet",
                                                     "Literal Data Packet", "Literal Data Packet"}));
  // The descendants count in flatten() order: 0 signature, 1 compressed packet, 2 and 3 its
  // children, 4 the last literal. Index 3 is therefore the inner literal.
  EXPECT_EQ(pile.descendants()[3]->get<packet::Literal>()->body.bytes(), std::vector<std::uint8_t>({'i', 'n', 'n', 'e', 'r'}));

  // The sink's error ends the reading.
  int calls = 0;
  // The input holds three packets, but the sink fails on the first, so it must not be called again
  // and its own error has to come back to the caller.
  auto st = parse::PacketPile::for_each(parse::PacketParser::from_bytes(input), [&](packet::Packet) -> Status {
    ++calls;
    return std::unexpected(Error::invalid_operation("enough"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "Invalid operation: enough");
  EXPECT_EQ(calls, 1);
}

TEST(Parser, NestingBeyondTheLimitStaysOpaque) {
  packet::Packet p = literal("deep");
  // Each round wraps the packet once more, from the inside out. The last wrapper is outermost at
  // depth 0, which puts the first one at depth 16.
  for (int i = 0; i < 17; ++i) {
    p = compressed(types::CompressionAlgorithm::Uncompressed, {p});
  }
  auto pile = parse::PacketPile::from_bytes(packet_bytes(p));
  ASSERT_TRUE(pile) << pile.error().report();
  const auto flat = pile->flatten();
  // 17 compressed packets; the 17th (depth 16) is not entered, so the literal is not reached.
  ASSERT_EQ(flat.size(), 17u);
  const auto* deepest = flat.back().get<packet::CompressedData>();
  ASSERT_NE(deepest, nullptr) << flat.back().tag().display();
  // Going too deep is no error. The packet keeps its content as raw octets, so nothing is lost,
  // only not parsed.
  EXPECT_EQ(deepest->body.state(), packet::ContainerBody::State::Unprocessed);
}

// finish() tells the validator that no more tokens come. Without it a sequence that could still go
// on is only a valid prefix.
parse::MessageValidator run(std::initializer_list<parse::Token> tokens) {
  parse::MessageValidator v;
  for (auto t : tokens) {
    v.push_token(t);
  }
  v.finish();
  return v;
}

TEST(Grammar, Verdicts) {
  using T = parse::Token;
  // A one-pass signature opens a bracket that a signature after the message must close; two of
  // them, as further down, need two signatures. Signatures placed in front of the message need no
  // partner.
  EXPECT_TRUE(run({T::OPS, T::Literal, T::SIG}).is_message());
  EXPECT_TRUE(run({T::SIG, T::SIG, T::Literal}).is_message());
  EXPECT_TRUE(run({T::PKESK, T::SKESK, T::SEIPv2, T::Literal, T::Pop}).is_message());
  // Pop marks the end of a container. Content that was not parsed appears as a single opaque token
  // and is accepted in place of a message.
  EXPECT_TRUE(run({T::CompressedData, T::OpaqueContent, T::Pop}).is_message());
  EXPECT_TRUE(run({T::SEIPv1, T::Literal, T::MDC, T::Pop}).is_message());
  EXPECT_TRUE(run({T::SEIPv1, T::OpaqueContent, T::Pop}).is_message());
  EXPECT_TRUE(run({T::OPS, T::OPS, T::Literal, T::SIG, T::SIG}).is_message());
  EXPECT_FALSE(run({T::Literal, T::Literal}).is_message());
  EXPECT_FALSE(run({T::PKESK}).is_message());
  // Parsed content of a version 1 container must end with the MDC before the Pop. The opaque form
  // above has none, since its MDC would be inside the unparsed octets.
  EXPECT_FALSE(run({T::SEIPv1, T::Literal, T::Pop}).is_message());
  EXPECT_FALSE(run({T::SIG}).is_message());

  // finish() is left out here on purpose: after the literal the signature for the one-pass
  // signature is still due, so the sequence is a valid start but no message yet.
  parse::MessageValidator prefix;
  prefix.push_token(T::OPS);
  prefix.push_token(T::Literal);
  EXPECT_TRUE(prefix.is_valid_prefix());
  EXPECT_FALSE(prefix.is_message());
}

TEST(Grammar, PacketsThatAreNotPartOfAMessage) {
  parse::MessageValidator v;
  // The marker leaves no trace in the grammar, so the literal after it still counts as the first
  // and only part of the message.
  v.push(types::Tag::Marker, std::nullopt, {0});
  v.push(types::Tag::Literal, std::nullopt, {1});
  v.finish();
  EXPECT_TRUE(v.is_message());

  parse::MessageValidator k;
  k.push(types::Tag::PublicKey, std::nullopt, {0});
  // The error is there right after the push, without finish(), and [0] in its text is the path
  // given with the packet.
  ASSERT_TRUE(k.error());
  EXPECT_EQ(k.error()->report(), "Malformed Message: Invalid OpenPGP message: Public-Key Packet packet (at [0]) not expected");
}

TEST(Parser, EverySampleMessageFollowsTheGrammar) {
  std::size_t num = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(testing::data_dir() / "interop/messages")) {
    const auto name = e.path().filename().string();
    // Files with the prefix "tampered-" are left out, as is everything without the .pgp extension;
    // the loop below demands that a file parses to its end.
    if (e.path().extension() != ".pgp" || name.starts_with("tampered-")) {
      continue;
    }
    SCOPED_TRACE(e.path().string());
    auto data = testing::read_file(e.path());
    auto pp = parse::PacketParser::from_bytes(data);
    ASSERT_TRUE(pp) << pp.error().report();
    bool sed = false;
    while (!pp->at_eof()) {
      // Once set, the flag stays set for the rest of the file, wherever in the nesting such a
      // packet turns up.
      sed |= pp->packet().tag() == types::Tag::SED;
      auto r = pp->recurse();
      ASSERT_TRUE(r) << r.error().report();
    }
    if (sed) {
      continue;  // data without integrity protection is not part of the message grammar
    }
    const auto& v = pp->message_verdict();
    // A message that merely stops too early has no error to report, so the text falls back to
    // "incomplete".
    EXPECT_TRUE(v.is_message()) << (v.error() ? v.error()->report() : "incomplete");
    ++num;
  }
  // Guards against a loop that checks nothing, for instance when the directory holds no samples.
  // Files skipped above for SED do not count.
  EXPECT_GT(num, 50u);
}

}  // namespace
}  // namespace pypelvane
