// The writer stack: partial-body chunking however the data is split, the literal packet layout,
// compression read back by our parser, finalisation errors, the armor profile hand-over, and the
// replacing file sink.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>
#include <unistd.h>

#include "openpgp/parse/parser.h"
#include "openpgp/stream/file.h"
#include "openpgp/stream/signer.h"
#include "openpgp/stream/writer.h"
#include "stream/stream_test_util.h"
#include "sig/sig_test_util.h"

namespace pypelvane::stream {
namespace {

using Octets = std::vector<std::uint8_t>;
using testing::expect_error;
using testing::status_of;
using testing::write_split;

Octets pattern(std::size_t n) {
  Octets d(n);
  for (std::size_t i = 0; i < n; ++i) {
    d[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
  }
  return d;
}

// A literal packet of `data` written in the given pieces, not armored.
Octets literal_message(std::span<const std::uint8_t> data, const std::vector<std::size_t>& pieces) {
  types::VecSink out;
  auto m = LiteralWriter::build(Message::create(out));
  EXPECT_TRUE(m);
  EXPECT_TRUE(write_split(*m, data, pieces));
  EXPECT_TRUE(std::move(*m).finalize());
  return out.take();
}

// The body lengths of one packet in new-format framing: each partial chunk's length, then the
// final full length. `in` starts after the CTB.
std::vector<std::uint32_t> chunk_lengths(std::span<const std::uint8_t> in) {
  std::vector<std::uint32_t> out;
  while (!in.empty()) {
    auto len = packet::parse_new_length(in);
    EXPECT_TRUE(len);
    if (!len) {
      break;
    }
    out.push_back(len->value());
    in = in.subspan(std::min<std::size_t>(len->value(), in.size()));
    if (len->is_full()) {
      EXPECT_TRUE(in.empty());
      break;
    }
  }
  return out;
}

// The literal content of a message, read back by our parser.
Octets literal_content(const Octets& message) {
  auto pile = parse::PacketPile::from_bytes(message);
  EXPECT_TRUE(pile) << pile.error().report();
  if (!pile) {
    return {};
  }
  for (const packet::Packet* p : pile->descendants()) {
    if (const auto* l = p->get<packet::Literal>()) {
      return l->body.bytes();
    }
  }
  ADD_FAILURE() << "no literal packet";
  return {};
}

TEST(StreamWriter, EmptyLiteralIsOneFullLengthPacket) {
  EXPECT_EQ(literal_message({}, {1}), (Octets{0xCB, 0x06, 0x62, 0x00, 0x00, 0x00, 0x00, 0x00}));
}

TEST(StreamWriter, PartialBodyChunking) {
  constexpr std::size_t MiB = std::size_t{1} << 20;
  struct Case {
    std::size_t len;                      // literal data octets (the packet body has 6 more)
    std::vector<std::size_t> pieces;      // write sizes
    std::vector<std::uint32_t> lengths;   // expected partial chunks, then the full length
  };
  const Case cases[] = {
      // 5 MiB however it is split: one 4 MiB chunk (0xF6), then 1 MiB + 6 with a full length.
      {5 * MiB, {5 * MiB}, {4 * MiB, MiB + 6}},
      {5 * MiB, {4096}, {4 * MiB, MiB + 6}},
      {5 * MiB, {4 * MiB - 6, 1, MiB}, {4 * MiB, MiB + 6}},
      {5 * MiB, {1000003, 7}, {4 * MiB, MiB + 6}},
      // A body of exactly 4 MiB has no partial chunk; one more octet makes one.
      {4 * MiB - 6, {4 * MiB - 6}, {4 * MiB}},
      {4 * MiB - 5, {4 * MiB - 6, 1}, {4 * MiB, 1}},
      // The largest power of two of what is pending: 8 MiB, then 4 MiB, then the rest.
      {13 * MiB, {13 * MiB}, {8 * MiB, 4 * MiB, MiB + 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.len) + " octets in pieces of " + std::to_string(c.pieces.front()));
    const Octets data = pattern(c.len);
    const Octets out = literal_message(data, c.pieces);
    ASSERT_GT(out.size(), 2u);
    EXPECT_EQ(out[0], 0xCB);
    EXPECT_EQ(chunk_lengths(std::span(out).subspan(1)), c.lengths);
    if (c.len == 5 * MiB) {
      EXPECT_EQ(out[1], 0xF6);
      // The full length of the last chunk: 0xFF and four octets (1048582 = 0x00100006).
      const std::size_t at = 2 + 4 * MiB;
      EXPECT_EQ(Octets(out.begin() + at, out.begin() + at + 5), (Octets{0xFF, 0x00, 0x10, 0x00, 0x06}));
    }
    EXPECT_EQ(literal_content(out), data);
  }
}

TEST(StreamWriter, PartialBodyFilterHoldsAtMostTheThreshold) {
  types::VecSink out;
  auto top = PartialBodyFilter::build(Message::create(out));
  auto& filter = static_cast<PartialBodyFilter&>(top.top());
  const Octets data = pattern(PartialBodyFilter::kBufferThreshold);
  ASSERT_TRUE(top.write(data));
  EXPECT_TRUE(out.buffer().empty());  // exactly the threshold: nothing goes out yet
  EXPECT_EQ(filter.buffered(), PartialBodyFilter::kBufferThreshold);
  ASSERT_TRUE(top.flush());
  EXPECT_TRUE(out.buffer().empty());  // flushing emits no chunk
  ASSERT_TRUE(top.write(Octets{1}));
  EXPECT_EQ(out.buffer().size(), 1 + PartialBodyFilter::kBufferThreshold);
  EXPECT_EQ(filter.buffered(), 1u);
  EXPECT_EQ(filter.position(), PartialBodyFilter::kBufferThreshold + 1);
  ASSERT_TRUE(std::move(top).finalize());
  EXPECT_EQ(out.buffer().size(), 1 + PartialBodyFilter::kBufferThreshold + 2);
}

TEST(StreamWriter, LiteralTemplateFields) {
  types::VecSink out;
  LiteralTemplate t;
  t.format = types::DataFormat::Text;
  t.filename = Octets(300, 'n');
  t.date = SystemTime{} + std::chrono::seconds(0x01020304);
  auto m = LiteralWriter::build(Message::create(out), t);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->write_text("hi"));
  ASSERT_TRUE(std::move(*m).finalize());
  auto pile = parse::PacketPile::from_bytes(out.buffer());
  ASSERT_TRUE(pile);
  const auto* l = pile->children().at(0).get<packet::Literal>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->format, types::DataFormat::Text);
  EXPECT_EQ(l->filename.size(), 255u);  // cut
  EXPECT_EQ(l->date, types::Timestamp(0x01020304));

  t.date = SystemTime{} + std::chrono::seconds(std::int64_t{1} << 33);
  types::VecSink unused;
  const auto late = LiteralWriter::build(Message::create(unused), t);
  expect_error(status_of(late), ErrorKind::InvalidArgument, "is not representable in OpenPGP");
  EXPECT_TRUE(unused.buffer().empty());
}

// A compressed data packet made of stages, holding a literal packet, read back by our parser.
TEST(StreamWriter, CompressorRoundTripsThroughTheParser) {
  const Octets data = pattern(300000);
  for (auto algo : {types::CompressionAlgorithm::Uncompressed, types::CompressionAlgorithm::Zip, types::CompressionAlgorithm::Zlib}) {
    SCOPED_TRACE(algo.display());
    types::VecSink out;
    Message m = Message::create(out);
    ASSERT_TRUE(m.write(Octets{packet::CTB::new_format_for(types::Tag::CompressedData).octet()}));
    m = PartialBodyFilter::build(std::move(m));
    ASSERT_TRUE(m.write(Octets{algo.octet()}));
    auto c = Compressor::build(std::move(m), algo);
    ASSERT_TRUE(c);
    auto l = LiteralWriter::build(std::move(*c));
    ASSERT_TRUE(l);
    ASSERT_TRUE(write_split(*l, data, {65536}));
    ASSERT_TRUE(std::move(*l).finalize());
    if (algo != types::CompressionAlgorithm::Uncompressed) {
      EXPECT_LT(out.buffer().size(), data.size() / 2);
    }
    EXPECT_EQ(literal_content(out.buffer()), data);
  }
}

TEST(StreamWriter, CompressorRefusesOtherAlgorithms) {
  for (int octet : {3, 100, 42}) {  // BZip2, Private, Unknown
    types::VecSink out;
    const auto algo = types::CompressionAlgorithm::from_octet(static_cast<std::uint8_t>(octet));
    const auto m = Compressor::build(Message::create(out), algo);
    expect_error(status_of(m), ErrorKind::UnsupportedCompressionAlgorithm);
  }
}

// Fails every write once `budget` octets have gone through.
class FailingSink final : public types::Sink {
 public:
  explicit FailingSink(std::size_t budget) : budget_(budget) {}
  Status write(std::span<const std::uint8_t> data) override {
    if (data.size() > budget_) {
      return std::unexpected(Error::io(IoErrorKind::BrokenPipe, "sink full"));
    }
    budget_ -= data.size();
    return ok();
  }

 private:
  std::size_t budget_;
};

TEST(StreamWriter, SinkErrorsPassThroughFinalisation) {
  // The CTB and the length octet fit; the buffered body goes out at finalisation and fails.
  FailingSink sink(5);
  auto l = LiteralWriter::build(Message::create(sink));
  ASSERT_TRUE(l);
  const Status done = std::move(*l).finalize();
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().is_io(IoErrorKind::BrokenPipe));
  EXPECT_EQ(done.error().display(), "sink full");
}

TEST(StreamWriter, OnlyTheSignerDetachesItsInnerStage) {
  types::VecSink out;
  Message m = Armorer::build(Message::create(out), armor::Kind::Message);
  EXPECT_THROW((void)m.top().detach_inner(), InvariantViolation);
  EXPECT_EQ(m.top().describe(), "1 Armorer / 0 Generic");
  EXPECT_TRUE(std::holds_alternative<Cookie::Armorer>(m.top().cookie().private_));

  DashEscapeFilter dash(Message::create(out).into_stage());
  expect_error(status_of(dash.detach_inner()), ErrorKind::InvalidOperation, "Cannot pop DashEscapeFilter");
  TrailingWSFilter ws(Message::create(out).into_stage());
  expect_error(status_of(ws.detach_inner()), ErrorKind::InvalidOperation, "Cannot pop TrailingWSFilter");
}

TEST(StreamWriter, ArmorerHandsOverTheProfileOfTheCookie) {
  const Octets data = pattern(100);
  for (bool v2 : {false, true}) {
    types::VecSink out;
    Message m = Armorer::build(Message::create(out), armor::Kind::Message);
    ASSERT_TRUE(m.write(std::span(data).first(10)));
    // A stage built above after the first write (an encryptor choosing SEIPD v2) still counts;
    // the request walks down to the Armorer.
    m = PartialBodyFilter::build(std::move(m));
    if (v2) {
      request_armor_profile(&m.top(), types::Profile::RFC9580);
      EXPECT_EQ(std::get<Cookie::Armorer>(m.top().inner()->cookie().private_).set_profile, types::Profile::RFC9580);
    }
    ASSERT_TRUE(m.write(std::span(data).subspan(10)));
    ASSERT_TRUE(std::move(m).finalize());
    const std::string text(out.buffer().begin(), out.buffer().end());
    EXPECT_EQ(text.find("\n=") != std::string::npos, !v2) << text;
  }
  // Nothing written: nothing at all, not even the header line.
  types::VecSink empty;
  ASSERT_TRUE(Armorer::build(Message::create(empty), armor::Kind::Message).finalize());
  EXPECT_TRUE(empty.buffer().empty());
}

TEST(StreamWriter, ReplacingFileSinkLeavesTheTargetUntilCommit) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pv_stream_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path target = dir / "out.pgp";
  std::ofstream(target) << "old";
  {
    auto sink = FileSink::replacing(target.string());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(Octets{'n', 'e', 'w'}));
    // Dropped without commit: the temporary file goes, the target stays.
  }
  EXPECT_EQ(testing::read_file(target), (Octets{'o', 'l', 'd'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  {
    auto sink = FileSink::replacing(target.string());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(Octets{'n', 'e', 'w'}));
    ASSERT_TRUE(sink->commit());
  }
  EXPECT_EQ(testing::read_file(target), (Octets{'n', 'e', 'w'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  // A directory cannot be replaced; a missing directory cannot hold the temporary file.
  EXPECT_FALSE(FileSink::replacing(dir.string()));
  const auto missing = FileSink::replacing((dir / "no" / "such").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(IoErrorKind::NotFound));
  fs::remove_all(dir);
}

// The temporary file holds what may be unauthenticated plaintext: the owner alone may read it.
// Committed, the file has its target's permissions, or those of any new file of the process.
TEST(StreamWriter, ReplacingFileSinkPermissions) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pv_stream_modes_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const mode_t saved_umask = ::umask(002);
  auto mode_of = [](const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  };
  // The temporary file of `target`: the one that starts with its name after a dot.
  auto temporary = [&dir](const fs::path& target) {
    std::vector<fs::path> others;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename().string().starts_with("." + target.filename().string() + ".")) {
        others.push_back(e.path());
      }
    }
    EXPECT_EQ(others.size(), 1u);
    return others.empty() ? fs::path() : others[0];
  };
  const fs::path existing = dir / "existing.txt";
  std::ofstream(existing) << "old";
  ::chmod(existing.c_str(), 0640);
  const fs::path fresh = dir / "fresh.txt";
  for (const auto& [target, final_mode] : {std::pair{existing, 0640u}, std::pair{fresh, 0664u}}) {
    SCOPED_TRACE(target.filename().string());
    auto sink = FileSink::replacing(target.string());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(pattern(100000)));
    EXPECT_EQ(mode_of(temporary(target)), 0600u);
    ASSERT_TRUE(sink->commit());
    EXPECT_EQ(mode_of(target), final_mode);
    EXPECT_EQ(testing::read_file(target), pattern(100000));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
  // A commit that cannot rename (a directory took the target's place) removes the temporary file,
  // as does moving another sink over one.
  const fs::path taken = dir / "taken";
  {
    auto sink = FileSink::replacing(taken.string());
    ASSERT_TRUE(sink);
    ASSERT_TRUE(sink->write(pattern(10)));
    fs::create_directories(taken / "inside");
    EXPECT_FALSE(sink->commit());
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
    auto other = FileSink::replacing(fresh.string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->write(pattern(10)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
    *other = std::move(*FileSink::replacing(existing.string()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
  EXPECT_EQ(testing::read_file(existing), pattern(100000));
  ::umask(saved_umask);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pypelvane::stream
