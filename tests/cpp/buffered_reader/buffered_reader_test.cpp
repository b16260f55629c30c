/*
 * Exercises buffered readers over memory, files and scripted sources, alone and stacked in layers.
 * A test usually asks for a view with data(), which leaves the cursor alone, then moves on with
 * consume() or a combined call. A plain request may return fewer bytes than asked, or more, while
 * a strict one fails when short. Misuse such as consuming too much is expected as a thrown
 * InvariantViolation, and other failures as error results. The shared operations run over the
 * table from kinds(), and the last test compares what random stacks deliver with their input. The
 * file tests depend on a process-wide environment variable, so their fixture saves and restores
 * it.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "buffered_reader/readers.h"
#include "reader_test_util.h"

namespace pypelvane {
namespace {

using br::Bytes;
using test::ChunkedSource;
using test::random_bytes;
using test::ScriptedSource;
using test::to_vec;
using Step = ScriptedSource::Step;

// A literal passed here is measured up to its first zero byte, so test inputs written as literals
// must not contain one.
std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

template <class T>
void expect_eof_error(const Result<T>& r, std::string_view message = "EOF") {
  // ASSERT_ returns from this helper only, so the calling test carries on after a failure here. It
  // also requires the helper to return void.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_io(IoErrorKind::UnexpectedEof)) << r.error().display();
  EXPECT_EQ(r.error().io()->message(), message);
}

// Runs `f` and expects it to throw InvariantViolation whose text contains `text`.
void expect_invariant(const std::function<void()>& f, const std::string& text) {
  // Only InvariantViolation is caught. An exception of another type leaves the helper, and
  // GoogleTest reports it as a failure of the test.
  try {
    f();
    ADD_FAILURE() << "no invariant failure; expected: " << text;
  } catch (const InvariantViolation& e) {
    EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
  }
}

// --- the default buffer size ----------------------------------------------------------------

TEST(BufferedReaderSetting, ParsesTheEnvironmentValue) {
  const std::string prefix =
      "Unable to parse the value of 'PELVANE_BUFFERED_READER_BUFFER'; falling back to the default buffer size "
      "(32768): ";
  struct Case {
    // A null pointer stands for an unset variable, which is distinct from the empty string: unset
    // gives no warning, empty does.
    const char* value;
    std::size_t size;
    const char* error;  // nullptr: no warning
  };
  // The accepted form is an optional single plus sign and decimal digits that fit in 64 bits.
  // 18446744073709551615 is the largest such value, and one more falls back to 32768 with a
  // warning. Zero is a legal size and is not replaced by the default.
  const Case cases[] = {
      {nullptr, 32768, nullptr},
      {"+4096", 4096, nullptr},
      {"4096", 4096, nullptr},
      {"0", 0, nullptr},
      {"18446744073709551615", 18446744073709551615u, nullptr},
      {"4096 ", 32768, "invalid digit found in string"},
      {" 4096", 32768, "invalid digit found in string"},
      {"-1", 32768, "invalid digit found in string"},
      {"+", 32768, "invalid digit found in string"},
      {"++1", 32768, "invalid digit found in string"},
      {"0x10", 32768, "invalid digit found in string"},
      {"\xef\xbc\x91", 32768, "invalid digit found in string"},  // a full-width digit one
      {"", 32768, "cannot parse integer from empty string"},
      {"18446744073709551616", 32768, "number too large to fit in target type"},
      // The first fault from the left decides.
      {"99999999999999999999x", 32768, "number too large to fit in target type"},
      {"x99999999999999999999", 32768, "invalid digit found in string"},
      // Not UTF-8: silently the default.
      {"\xff" "12", 32768, nullptr},
      {"12\xc3", 32768, nullptr},
  };
  for (const Case& c : cases) {
    // A null pointer cannot be printed as a string, so the unset case gets a label of its own.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    const br::BufferSizeSetting s = br::parse_buffer_size_setting(c.value);
    EXPECT_EQ(s.size, c.size);
    if (c.error == nullptr) {
      EXPECT_FALSE(s.warning.has_value());
    } else {
      // Stops before the dereference below, which needs a warning to be present.
      ASSERT_TRUE(s.warning.has_value());
      EXPECT_EQ(*s.warning, prefix + c.error);
    }
  }
}

// --- Memory ---------------------------------------------------------------------------------

TEST(BufferedReaderMemory, ShortReadsAndConsuming) {
  const auto four = bytes_of("abcd");
  br::Memory<> r(four);
  auto d = r.data(10);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_vec(*d), four);

  // Ten bytes are wanted and four exist. A strict call that fails must not move the cursor, hence
  // the position checks after it.
  expect_eof_error(r.data_strict(10));
  EXPECT_EQ(r.position(), 0u);
  expect_eof_error(r.data_consume_strict(5));
  EXPECT_EQ(r.position(), 0u);

  auto c = r.data_consume(3);
  ASSERT_TRUE(c);
  EXPECT_EQ(to_vec(*c), four);  // the view from before consuming
  // Three of the four bytes are behind the cursor now, so only the last is left, although the
  // returned view showed four.
  EXPECT_EQ(to_vec(r.buffer()), bytes_of("d"));
  auto c2 = r.data_consume(10);  // consumes what there is
  ASSERT_TRUE(c2);
  EXPECT_EQ(c2->size(), 1u);
  EXPECT_EQ(r.at_eof(), true);
  EXPECT_TRUE(r.data(1)->empty());
}

TEST(BufferedReaderMemory, OwningReaderKeepsItsBytes) {
  std::unique_ptr<br::Memory<>> r;
  {
    // The vector dies at the end of this block, so the read further down succeeds only if the
    // reader holds the bytes itself. Calling random_bytes again with the same arguments recreates
    // the expected content.
    auto v = random_bytes(1000, 1);
    r = br::Memory<>::owning(v);
  }
  auto all = r->data_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(to_vec(*all), random_bytes(1000, 1));
}

TEST(BufferedReaderMemory, ConsumingTooMuchIsAnInvariantFailure) {
  const auto four = bytes_of("abcd");
  br::Memory<> r(four);
  ASSERT_TRUE(r.data(2));
  r.consume(2);
  // Two of four bytes are gone, so the limit is what remains, not the original size.
  expect_invariant([&] { r.consume(3); }, "Attempt to consume 3 bytes, but buffer only has 2 bytes!");
  EXPECT_THROW(r.consume(3), InvariantViolation);
}

// --- Generic --------------------------------------------------------------------------------

TEST(BufferedReaderGeneric, ReportsASourceErrorOnceAfterTheBytesBeforeIt) {
  // Each step is either bytes or a failure, served in order. Once the script runs out, the source
  // reports end of input.
  auto src = std::make_unique<ScriptedSource>(std::deque<Step>{
      {bytes_of("abc"), {}}, {{}, IoErrorKind::Other}, {bytes_of("de"), {}}});
  ScriptedSource* s = src.get();
  br::Generic<> r(std::move(src));

  // The request stays short at 3 of 10 bytes because the source fails on its second call. Bytes
  // already read win over the error, which waits for the next request that cannot be met.
  auto d = r.data(10);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_vec(*d), bytes_of("abc"));
  EXPECT_EQ(s->calls, 2u);  // the bytes, then the failure, which is stashed
  r.consume(3);

  auto e = r.data(10);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_io(IoErrorKind::Other));
  EXPECT_EQ(s->calls, 2u);  // the stashed error is returned without reading

  auto again = r.data(10);  // reads from the source again
  ASSERT_TRUE(again);
  EXPECT_EQ(to_vec(*again), bytes_of("de"));
  EXPECT_EQ(s->calls, 4u);  // "de", then end of input

  // Nothing was consumed since the previous call, so the same two bytes are shown again.
  EXPECT_TRUE(r.data(10)->size() == 2);
  EXPECT_EQ(s->calls, 4u);  // the end of input is remembered
}

TEST(BufferedReaderGeneric, StrictReadsReportTheErrorWhenShort) {
  auto src = std::make_unique<ScriptedSource>(std::deque<Step>{{bytes_of("abc"), {}}, {{}, IoErrorKind::BrokenPipe}});
  br::Generic<> r(std::move(src));
  // Three bytes are buffered, but a strict request cannot return them as a short view, so the
  // broken pipe surfaces at once instead of after them.
  auto e = r.data_strict(10);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is_io(IoErrorKind::BrokenPipe));
  // The bytes before the failure are still there, and the error was reported.
  auto d = r.data_strict(3);
  ASSERT_TRUE(d);
  // The view may hold more than was asked for, so only the requested part is compared.
  EXPECT_EQ(to_vec(d->first(3)), bytes_of("abc"));
  // The broken pipe was handed out once already. The next read finds the script finished, so the
  // shortage is now a plain end of file.
  expect_eof_error(r.data_strict(4));
}

TEST(BufferedReaderGeneric, RetriesInterruptedReads) {
  auto src = std::make_unique<ScriptedSource>(std::deque<Step>{
      {bytes_of("ab"), {}}, {{}, IoErrorKind::Interrupted}, {bytes_of("cd"), {}}});
  br::Generic<> r(std::move(src));
  // The four bytes lie on both sides of the interruption, so they arrive only if the reader tries
  // again instead of passing the error on.
  auto d = r.data_strict(4);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_vec(*d), bytes_of("abcd"));
}

TEST(BufferedReaderGeneric, ReadsInLargeChunks) {
  // Taken at run time because the environment can change the default, which is why the expected
  // sizes below are computed from it.
  const std::size_t def = br::default_buf_size();
  struct Case {
    std::size_t preferred;
    std::size_t n;
    std::size_t expected_request;
  };
  // The first request is n plus the larger of the default and twice the preferred size. With a
  // default of 32768, preferred 0 and n = 1 gives 32769, while preferred 32768 and n = 10 gives
  // 65546.
  const Case cases[] = {
      {0, 1, 1 + def},
      {0, 100, 100 + def},
      {def, 10, 10 + 2 * def},  // twice the preferred chunk size when that is larger
  };
  for (const Case& c : cases) {
    // Ten bytes are enough even for n = 100, since data() accepts a short result and only the size
    // of the first request matters.
    auto src = std::make_unique<ScriptedSource>(std::deque<Step>{{random_bytes(10, 2), {}}});
    ScriptedSource* s = src.get();
    br::Generic<> r(std::move(src), c.preferred);
    ASSERT_TRUE(r.data(c.n));
    ASSERT_FALSE(s->requested.empty());
    EXPECT_EQ(s->requested[0], c.expected_request);
  }
}

TEST(BufferedReaderGeneric, KeepsUnconsumedBytesAcrossRefills) {
  const auto input = random_bytes(200000, 3);
  // The source hands out at most 5000 bytes at a time, so a request for 7000 takes several reads.
  br::Generic<> r(std::make_unique<ChunkedSource>(input, 4, 5000));
  std::vector<std::uint8_t> out;
  // Leave part of each view unconsumed, so every refill has to carry bytes over.
  while (true) {
    auto d = r.data(7000);
    ASSERT_TRUE(d);
    if (d->empty()) {
      break;
    }
    // Half the view, rounded up. A view of 7000 bytes gives 3500, and a view of 1 gives 1.
    // Rounding down would give 0 for the last byte and the loop would never end.
    const std::size_t k = (d->size() + 1) / 2;
    out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(k));
    r.consume(k);
  }
  EXPECT_EQ(out, input);
}

TEST(BufferedReaderGeneric, ConsumingTooMuchIsAnInvariantFailure) {
  br::Generic<> r(std::make_unique<ScriptedSource>(std::deque<Step>{{bytes_of("abc"), {}}}));
  ASSERT_TRUE(r.data(3));
  // Checked against the bytes buffered, not against what the source might still deliver.
  expect_invariant([&] { r.consume(4); },
                   "buffer contains just 3 bytes, but you are trying to consume 4 bytes.  Did you forget to call "
                   "data()?");
}

// --- File -----------------------------------------------------------------------------------

class BufferedReaderFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("pv_reader_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    const char* old = std::getenv("PELVANE_DONT_MMAP");
    // Copied into a string because the pointer from getenv may stop being valid once the
    // environment changes. Unset and empty are kept apart, since an empty value still turns
    // mapping off.
    saved_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::unsetenv("PELVANE_DONT_MMAP");
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Puts back the exact earlier state, so later tests in this process see the variable as it was
    // before.
    if (saved_) {
      ::setenv("PELVANE_DONT_MMAP", saved_->c_str(), 1);
    } else {
      ::unsetenv("PELVANE_DONT_MMAP");
    }
  }
  // Replaces a file of the same name. The stream is closed, and so flushed, before the caller
  // receives the path.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& content) {
    const auto p = dir_ / name;
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return p.string();
  }

  std::filesystem::path dir_;
  // The value of PELVANE_DONT_MMAP before the test, or nullopt if it was unset.
  std::optional<std::string> saved_;
};

TEST_F(BufferedReaderFile, MapsFilesFrom65536Bytes) {
  struct Case {
    std::size_t size;
    bool dont_mmap;
    bool mapped;
  };
  // 65535 and 65536 sit on either side of the threshold. The last two rows repeat sizes that would
  // be mapped, this time with mapping switched off.
  const Case cases[] = {
      {0, false, false},         {65535, false, false}, {65536, false, true},
      {200000, false, true},     {65536, true, false},  {200000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.dont_mmap ? " PELVANE_DONT_MMAP" : ""));
    if (c.dont_mmap) {
      ::setenv("PELVANE_DONT_MMAP", "", 1);  // set, even if empty
    } else {
      ::unsetenv("PELVANE_DONT_MMAP");
    }
    // The size doubles as the seed, so a size that comes up twice rewrites its file with the same
    // bytes.
    const auto content = random_bytes(c.size, static_cast<std::uint32_t>(c.size));
    const std::string path = write("f" + std::to_string(c.size), content);
    auto r = br::File<>::open(path);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ((*r)->is_mapped(), c.mapped);
    // Shows the whole file without consuming it, so the strict request below still starts at
    // offset 0 and asks for exactly one byte too many.
    auto all = (*r)->data_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(to_vec(*all), content);
    // Past the end: an unexpected end of file that names the file.
    auto e = (*r)->data_strict(c.size + 1);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().is_io(IoErrorKind::UnexpectedEof));
    // The path is put in front by the file reader; the memory and generic readers above report a
    // bare "EOF".
    EXPECT_EQ(e.error().display(), path + ": EOF");
  }
}

// Resident kilobytes of the mapping that contains `addr` (from /proc/self/smaps).
std::size_t resident_kib(const void* addr) {
  // Scans smaps, where a header line such as "7f00-7f10 r--p" opens each mapping and attribute
  // lines follow it. Failing to find the address marks the test as failed and returns 0.
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    char* end = nullptr;
    const auto lo = std::strtoull(line.c_str(), &end, 16);
    // Tells headers from attributes. An attribute such as "Anonymous:" may also start with a hex
    // digit, but the number is then not followed by a dash.
    if (*end == '-') {
      // The upper bound is exclusive, so an address where two mappings meet belongs to the second.
      inside = lo <= a && a < std::strtoull(end + 1, nullptr, 16);
    } else if (inside && line.starts_with("Rss:")) {
      // Drops the four characters of "Rss:". stoul then skips the padding and stops before the
      // unit.
      return std::stoul(line.substr(4));
    }
  }
  ADD_FAILURE() << "no mapping at the address";
  return 0;
}

// Reads 12 MiB in 64 KiB steps and then measures the mapping. The bound of 6 << 10 is 6144 KiB,
// half the file, so the test fails if the pages read all stay in memory, which would be 12288 KiB.
TEST_F(BufferedReaderFile, ReadingAMappedFileKeepsLittleOfItResident) {
  std::vector<std::uint8_t> content(12 << 20);
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Spreads the values so that shifted or swapped blocks would show up in the comparison. Index
    // 0 gives 0 and index 1 gives 187.
    content[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  const std::string path = write("big", content);
  auto r = br::File<>::open(path);
  ASSERT_TRUE(r);
  ASSERT_TRUE((*r)->is_mapped());
  // Saved before anything is consumed. It is used only as an address to find the mapping later, so
  // the reader has to stay alive until then.
  const std::uint8_t* mapping = (*r)->buffer().data();
  std::vector<std::uint8_t> read;
  for (;;) {
    auto d = (*r)->data(65536);
    ASSERT_TRUE(d);
    if (d->empty()) {
      break;
    }
    // A view may be longer than asked for. Without the cap the loop could take the whole file in
    // one step, and there would be no gradual progress to measure.
    const std::size_t n = std::min<std::size_t>(d->size(), 65536);
    read.insert(read.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n));
    (*r)->consume(n);
  }
  EXPECT_EQ(read, content);
  // Pages behind the cursor were handed back as reading went on.
  EXPECT_LT(resident_kib(mapping), 6u << 10);
}

TEST_F(BufferedReaderFile, OpenErrorsKeepTheirKindAndNameThePath) {
  const std::string path = (dir_ / "missing").string();
  auto r = br::File<>::open(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_io(IoErrorKind::NotFound));
  // rfind with position 0 tries only the start of the text, so this is a prefix check.
  EXPECT_EQ(r.error().display().rfind(path + ": ", 0), 0u) << r.error().display();
  // The operating system's text appears once in the report.
  EXPECT_EQ(r.error().chain().size(), 1u);
  EXPECT_EQ(r.error().report(), path + ": No such file or directory (os error 2)");
}

// --- Limitor, Dup, Reserve, EOF ---------------------------------------------------------------

TEST(BufferedReaderLimitor, StopsAtTheLimit) {
  const auto ten = bytes_of("0123456789");
  // The limit of 5 lies inside the ten bytes, so a stop at 5 comes from the limit and not from the
  // end of the data.
  auto lim = std::make_unique<br::Limitor<>>(std::make_unique<br::Memory<>>(ten), 5);
  auto d = lim->data(8);
  ASSERT_TRUE(d);
  EXPECT_EQ(to_vec(*d), bytes_of("01234"));
  expect_eof_error(lim->data_strict(6));
  // The inner reader could supply a sixth byte, but consuming is checked against the limit first.
  expect_invariant([&] { lim->consume(6); }, "assertion failed: amount as u64 <= self.limit");

  auto c = lim->data_consume(2);
  ASSERT_TRUE(c);
  EXPECT_EQ(to_vec(*c), bytes_of("01234"));
  // The limit counts what is still allowed, so consuming 2 of 5 leaves 3.
  EXPECT_EQ(lim->limit(), 3u);
  lim->consume(3);
  EXPECT_EQ(lim->at_eof(), true);
  EXPECT_TRUE(lim->data(8)->empty());

  auto inner = br::unwrap_inner(std::move(lim));
  ASSERT_NE(inner, nullptr);
  // Consuming through the limit also moved the inner reader, which therefore continues at the
  // sixth byte.
  EXPECT_EQ(to_vec(*inner->data(8)), bytes_of("56789"));
}

TEST(BufferedReaderLimitor, AtTheLimitTheInnerReaderIsNotAsked) {
  auto src = std::make_unique<ScriptedSource>(std::deque<Step>{{bytes_of("ab"), {}}, {{}, IoErrorKind::Other}});
  br::Limitor<> lim(std::make_unique<br::Generic<>>(std::move(src)), 2);
  // Uses up the limit exactly, with the scripted failure next in line behind it.
  ASSERT_TRUE(lim.data_consume_strict(2));
  auto d = lim.data(1);  // the stashed failure below stays below
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->empty());
}

TEST(BufferedReaderReserve, WithholdsTheTail) {
  struct Case {
    std::size_t input;
    std::size_t reserve;
    std::size_t visible;
  };
  // The visible part is input minus reserve, but never below zero: 30 - 22 = 8, while 20 - 22
  // gives 0.
  const Case cases[] = {{30, 22, 8}, {20, 22, 0}, {22, 22, 0}, {30, 0, 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.input) + "/" + std::to_string(c.reserve));
    const auto input = random_bytes(c.input, 5);
    br::Reserve<> r(std::make_unique<br::Memory<>>(input), c.reserve);
    auto d = r.data(100);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size(), c.visible);
    if (c.visible > 0) {
      expect_eof_error(r.data_strict(c.visible + 1));
      expect_invariant([&] { r.consume(c.visible + 1); }, "assertion failed: amount <= self.buffer().len()");
      ASSERT_TRUE(r.data_consume_strict(c.visible));
    }
    // The layer is at its end even though the inner reader still holds the reserved bytes.
    EXPECT_EQ(r.at_eof(), true);
    // The withheld tail is still in the inner reader.
    auto inner = r.unwrap_inner();
    // Starts where the visible part ended. For 30/22 that is the last 22 bytes, and for 20/22 it
    // is the whole input.
    auto tail = inner->data_all();
    ASSERT_TRUE(tail);
    EXPECT_EQ(to_vec(*tail), std::vector<std::uint8_t>(input.begin() + static_cast<std::ptrdiff_t>(c.visible),
                                                       input.end()));
  }
}

TEST(BufferedReaderDup, RewindsAndLeavesTheInnerReaderUntouched) {
  const auto input = random_bytes(100000, 6);
  auto dup = std::make_unique<br::Dup<>>(std::make_unique<br::Generic<>>(std::make_unique<ChunkedSource>(input, 7, 3000)));
  auto first = dup->take_bytes(50000);
  ASSERT_TRUE(first);
  EXPECT_EQ(dup->total_out(), 50000u);
  // Only the cursor of the Dup goes back. The source cannot be read twice, so the bytes must still
  // be buffered in the reader below.
  dup->rewind();
  auto again = dup->take_rest();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, input);
  expect_invariant([&] { dup->consume(1); }, "Dup: attempt to consume 1 bytes");
  auto inner = br::unwrap_inner(std::move(dup));
  // The Dup has reached the end twice over by now in its own count, yet the reader below still
  // starts at byte 0.
  auto all = inner->take_rest();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, input);
}

TEST(BufferedReaderEof, IsAlwaysAtTheEnd) {
  br::Eof<> r;
  EXPECT_TRUE(r.data(10)->empty());
  // Asking for nothing can be met even at the end, so a strict request for 0 succeeds and one for
  // 1 does not.
  EXPECT_TRUE(r.data_strict(0));
  expect_eof_error(r.data_strict(1));
  expect_eof_error(r.read_u16_be());
  EXPECT_EQ(r.skip_rest(), false);
  EXPECT_EQ(r.at_eof(), true);
  EXPECT_THROW(r.consume(1), InvariantViolation);
}

TEST(BufferedReaderLayer, UseAfterUnwrapIsAnInvariantFailure) {
  const auto input = bytes_of("abc");
  br::Limitor<> lim(std::make_unique<br::Memory<>>(input), 3);
  // Moves the inner reader out but leaves the layer object alive and empty, which is the state
  // probed below.
  auto inner = lim.unwrap_inner();
  EXPECT_NE(inner, nullptr);
  EXPECT_EQ(lim.inner_ref(), nullptr);
  expect_invariant([&] { (void)lim.data(1); }, "reader used after unwrap_inner");
}

// --- the derived operations, on every kind ----------------------------------------------------

using Factory = std::function<std::unique_ptr<br::BufferedReader<>>(const std::vector<std::uint8_t>&)>;

// A reader set-up under test: the label for failure traces and the function that builds it over
// given bytes.
struct Kind {
  const char* name;
  Factory make;
};

// The layers are set up to hide nothing, with a limit equal to the input size and a reserve of 0,
// so one set of expectations fits the whole table. The generic readers get chunks of at most 7 or
// 3 bytes, which makes values straddle reads. Callers keep the input vector alive while the reader
// is in use.
std::vector<Kind> kinds() {
  return {
      {"Memory", [](const auto& v) { return std::make_unique<br::Memory<>>(v); }},
      {"Generic", [](const auto& v) { return std::make_unique<br::Generic<>>(std::make_unique<ChunkedSource>(v, 8, 7)); }},
      {"Limitor",
       [](const auto& v) { return std::make_unique<br::Limitor<>>(std::make_unique<br::Memory<>>(v), v.size()); }},
      {"Dup", [](const auto& v) { return std::make_unique<br::Dup<>>(std::make_unique<br::Memory<>>(v)); }},
      {"Reserve", [](const auto& v) { return std::make_unique<br::Reserve<>>(std::make_unique<br::Memory<>>(v), 0); }},
      {"Limitor/Generic",
       [](const auto& v) {
         return std::make_unique<br::Limitor<>>(
             std::make_unique<br::Generic<>>(std::make_unique<ChunkedSource>(v, 9, 3)), v.size());
       }},
  };
}

TEST(BufferedReaderOps, IntegersAndTakes) {
  // The last hex escape ends at D0 because x is not a hex digit, so nine bytes result: two for the
  // first integer, four for the second and three letters.
  const auto input = bytes_of("\x01\x02\xA0\xB0\xC0\xD0xyz");
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto r = k.make(input);
    EXPECT_EQ(r->read_u16_be(), 0x0102);
    EXPECT_EQ(r->read_u32_be(), 0xA0B0C0D0u);
    // Three bytes remain and four are needed. The failure must consume nothing, since the next
    // line still expects "x".
    expect_eof_error(r->read_u32_be());
    EXPECT_EQ(r->take_bytes(1), bytes_of("x"));
    expect_eof_error(r->take_bytes(3));
    EXPECT_EQ(r->take_rest(), bytes_of("yz"));
    EXPECT_EQ(r->at_eof(), true);
    // At the end, taking the rest gives an empty vector and not an error.
    EXPECT_EQ(r->take_rest(), std::vector<std::uint8_t>{});
    EXPECT_EQ(r->skip_rest(), false);
  }
}

TEST(BufferedReaderOps, ReadUpTo) {
  std::vector<std::uint8_t> long_line(300, 'a');
  long_line.push_back('\n');
  long_line.push_back('b');
  struct Case {
    std::vector<std::uint8_t> input;
    // Counts the terminal too: "ab\ncd\n" gives 3, the two letters and the first newline.
    std::size_t expected;  // length of the result
  };
  const Case cases[] = {
      {bytes_of("ab\ncd\n"), 3},
      {bytes_of("\n"), 1},
      {bytes_of("abc"), 3},  // no terminal: everything
      {{}, 0},
      {long_line, 301},                         // past the first 128-byte window
      {std::vector<std::uint8_t>(5000, 'z'), 5000},  // no terminal in many windows
  };
  for (const Kind& k : kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(c.input.size()));
      auto r = k.make(c.input);
      auto d = r->read_up_to('\n');
      ASSERT_TRUE(d);
      EXPECT_EQ(to_vec(*d), std::vector<std::uint8_t>(c.input.begin(),
                                                      c.input.begin() + static_cast<std::ptrdiff_t>(c.expected)));
      // The rest is as long as the whole input, which shows that read_up_to only looks ahead.
      EXPECT_EQ(r->take_rest()->size(), c.input.size());  // nothing consumed
    }
  }
}

TEST(BufferedReaderOps, SkipUntil) {
  std::vector<std::uint8_t> big(100000, 'x');
  big.push_back('-');
  // The terminals must be in ascending order, and newline (10) comes before dash (45). The end of
  // this test checks that the reverse order is refused.
  const std::uint8_t dash_or_lf[] = {'\n', '-'};
  struct Case {
    std::vector<std::uint8_t> input;
    std::size_t skipped;
  };
  const Case cases[] = {
      {bytes_of("abc-def"), 3},
      {bytes_of("abc\ndef"), 3},
      {bytes_of("-abc"), 0},
      {bytes_of("abc"), 3},  // to the end
      {big, 100000},
  };
  for (const Kind& k : kinds()) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(k.name) + " " + std::to_string(c.input.size()));
      auto r = k.make(c.input);
      EXPECT_EQ(r->skip_until(dash_or_lf), c.skipped);
      // The terminal itself is not skipped: "abc-def" skips 3 and leaves the 4 bytes "-def".
      EXPECT_EQ(r->take_rest()->size(), c.input.size() - c.skipped);
    }
  }
  const auto input = bytes_of("abc");
  br::Memory<> r(input);
  const std::uint8_t unsorted[] = {'-', '\n'};
  expect_invariant([&] { (void)r.skip_until(unsorted); }, "assertion failed: t[0] <= t[1]");
}

TEST(BufferedReaderOps, DataAllAndSkipRest) {
  const auto input = random_bytes(300000, 10);
  for (const Kind& k : kinds()) {
    SCOPED_TRACE(k.name);
    auto r = k.make(input);
    auto all = r->data_all();
    ASSERT_TRUE(all);
    EXPECT_EQ(to_vec(*all), input);
    // True means that something was skipped, so data_all cannot have consumed the bytes.
    EXPECT_EQ(r->skip_rest(), true);
    EXPECT_EQ(r->at_eof(), true);
  }
}

// --- cookies ----------------------------------------------------------------------------------

struct LevelCookie {
  int level = 0;
  std::string note;
};

TEST(BufferedReaderCookie, EveryLayerHasItsOwn) {
  const auto input = bytes_of("abcdef");
  // The cookie is a value of the caller's own type attached to a reader. Different levels and
  // notes make it clear which layer answers.
  auto mem = std::make_unique<br::Memory<LevelCookie>>(input, LevelCookie{0, "memory"});
  auto lim = std::make_unique<br::Limitor<LevelCookie>>(std::move(mem), 3, LevelCookie{1, "limitor"});
  EXPECT_EQ(lim->cookie_ref().level, 1);
  EXPECT_EQ(lim->inner_ref()->cookie_ref().note, "memory");
  // Changes the inner cookie through the outer layer. The check after unwrapping confirms that the
  // edit stayed with the inner reader.
  lim->inner_mut()->cookie_edit().level = 7;
  const LevelCookie old = lim->cookie_replace(LevelCookie{2, "replaced"});
  EXPECT_EQ(old.note, "limitor");
  EXPECT_EQ(lim->cookie_ref().note, "replaced");
  auto inner = br::unwrap_inner(std::move(lim));
  EXPECT_EQ(inner->cookie_ref().level, 7);
  EXPECT_EQ(inner->kind_name(), "Memory");
}

// --- random stacks ------------------------------------------------------------------------------

// Random data through random stacks of Generic, Dup, Limitor and Reserve, read with random
// operations, comes out as it went in.
TEST(BufferedReaderProperty, StacksPreserveTheBytes) {
  // A fixed seed repeats the same stacks and operations on each run with the same standard
  // library, so a failing round can be reproduced.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t len = std::uniform_int_distribution<std::size_t>(0, 70000)(rng);
    const auto input = random_bytes(len, static_cast<std::uint32_t>(rng()));
    const std::size_t max_chunk = std::uniform_int_distribution<std::size_t>(1, 40000)(rng);
    std::unique_ptr<br::BufferedReader<>> r =
        std::make_unique<br::Generic<>>(std::make_unique<ChunkedSource>(input, static_cast<std::uint32_t>(rng()), max_chunk),
                                        std::uniform_int_distribution<std::size_t>(0, 20000)(rng));
    // Tracks how many bytes should come out on top as layers are added. Layers cut only from the
    // end, so the result is always a prefix of the input.
    std::size_t expected_len = len;
    const int layers = std::uniform_int_distribution<int>(0, 4)(rng);
    for (int i = 0; i < layers; ++i) {
      switch (std::uniform_int_distribution<int>(0, 3)(rng)) {
        case 0: r = std::make_unique<br::Dup<>>(std::move(r)); break;
        case 1: {
          // May exceed what is there by up to 10, which must have no effect: with 100 bytes and a
          // limit of 105, 100 remain.
          const std::size_t limit = std::uniform_int_distribution<std::size_t>(0, expected_len + 10)(rng);
          expected_len = std::min(expected_len, limit);
          r = std::make_unique<br::Limitor<>>(std::move(r), limit);
          break;
        }
        case 2: {
          const std::size_t reserve = std::uniform_int_distribution<std::size_t>(0, 100)(rng);
          // Compared first because the subtraction is unsigned. Reserving 100 of 60 bytes would
          // otherwise wrap to a huge number.
          expected_len = expected_len > reserve ? expected_len - reserve : 0;
          r = std::make_unique<br::Reserve<>>(std::move(r), reserve);
          break;
        }
        default: break;
      }
    }

    std::vector<std::uint8_t> out;
    // Bounded so that a reader that stops making progress ends in a failed length check and not in
    // an endless loop.
    for (int steps = 0; steps < 100000; ++steps) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 3000)(rng);
      const int op = std::uniform_int_distribution<int>(0, 4)(rng);
      if (op == 0) {
        auto d = r->data(n);
        ASSERT_TRUE(d);
        // May pick 0, so a view that is looked at but not consumed is covered too.
        const std::size_t k = d->empty() ? 0 : std::uniform_int_distribution<std::size_t>(0, d->size())(rng);
        out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(k));
        r->consume(k);
      } else if (op == 1) {
        auto d = r->data_consume(n);
        ASSERT_TRUE(d);
        // The view can be shorter than n near the end or longer when more is buffered. Only the
        // smaller of the two counts was consumed.
        const std::size_t k = std::min(n, d->size());
        out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(k));
      } else if (op == 2) {
        auto d = r->data_consume_strict(n);
        if (d) {
          out.insert(out.end(), d->begin(), d->begin() + static_cast<std::ptrdiff_t>(n));
        } else {
          EXPECT_TRUE(d.error().is_io(IoErrorKind::UnexpectedEof));
          // A strict failure is right only if fewer than n bytes remain. Nothing is added to the
          // output, as a failed call must not consume.
          EXPECT_LT(expected_len - out.size(), n);
        }
      } else if (op == 3) {
        // Kept to 10 bytes at most. A failure near the end is fine and leaves the bytes for a
        // later operation.
        auto d = r->take_bytes(std::min<std::size_t>(n, 10));
        if (d) {
          out.insert(out.end(), d->begin(), d->end());
        }
      } else {
        // buffer() shows at least what the last data call returned.
        auto d = r->data(n);
        ASSERT_TRUE(d);
        // Read right after data() with no consume between, so both views must begin at the same
        // address.
        const Bytes b = r->buffer();
        ASSERT_GE(b.size(), d->size());
        if (!d->empty()) {
          EXPECT_EQ(b.data(), d->data());
        }
      }
      // An error from at_eof also ends the loop. If bytes are still missing then, the length check
      // below fails.
      if (r->at_eof().value_or(true)) {
        break;
      }
    }
    // Has to come before the comparison, which takes its length from the output alone and would
    // run past the input if the output were longer.
    ASSERT_EQ(out.size(), expected_len);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), input.begin()));
  }
}

}  // namespace
}  // namespace pypelvane
