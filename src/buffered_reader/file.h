// A reader over a named file: a memory mapping for large files, a buffered read otherwise.
#pragma once

#include <string>
#include <variant>

#include "buffered_reader/generic.h"
#include "buffered_reader/memory.h"

namespace pypelvane::br {

// Files at least this long are memory-mapped (unless PELVANE_DONT_MMAP is set).
inline constexpr std::size_t kMmapThreshold = 65536;

// Wraps an error met while reading the file at `path`: the error keeps its kind (an I/O error
// stays an I/O error of the same kind) and gains the context "{path}: {error}".
Error file_error(const std::string& path, Error source);

namespace detail {

struct OpenedFile {
  std::variant<GenericCore, MemoryCore> core;
};

// Opens `path` the way File does (see File::open).
Result<OpenedFile> open_file(const std::string& path);

// Hands the whole pages of a mapping at `base` between offsets `from` (page-aligned) and `to`
// back to the kernel; returns the offset up to which pages are released.
std::size_t release_mapped_pages(const std::uint8_t* base, std::size_t from, std::size_t to);

}  // namespace detail

template <class C = EmptyCookie>
class File final : public BufferedReader<C> {
 public:
  // Opens `path` for reading. With PELVANE_DONT_MMAP set (to anything) the file is read through a
  // Generic reader; otherwise a file of kMmapThreshold bytes or more is mapped read-only and read
  // in place, falling back to a Generic reader if mapping fails.
  static Result<std::unique_ptr<File>> open(const std::string& path, C cookie = C{}) {
    PV_TRY_ASSIGN(detail::OpenedFile f, detail::open_file(path));
    return std::unique_ptr<File>(new File(path, std::move(f), std::move(cookie)));
  }

  Result<Bytes> data(std::size_t n) override { return helper(n, false, false); }
  Result<Bytes> data_strict(std::size_t n) override { return helper(n, true, false); }
  Result<Bytes> data_consume(std::size_t n) override { return helper(n, false, true); }
  Result<Bytes> data_consume_strict(std::size_t n) override { return helper(n, true, true); }
  Bytes buffer() const override {
    return std::visit([](const auto& core) { return core.buffer(); }, file_.core);
  }
  Bytes consume(std::size_t n) override {
    release_consumed();
    return std::visit([n](auto& core) { return core.consume(n); }, file_.core);
  }
  std::string_view kind_name() const override { return "File"; }

  const std::string& path() const { return path_; }
  // Whether the file is read through a memory mapping.
  bool is_mapped() const { return std::holds_alternative<MemoryCore>(file_.core); }

 private:
  File(std::string path, detail::OpenedFile f, C cookie)
      : BufferedReader<C>(std::move(cookie)), path_(std::move(path)), file_(std::move(f)) {}

  // Reading a mapped file makes its pages resident. Pages before the cursor are handed back now
  // and then, so that reading a large file keeps only a few megabytes of it in memory, not all
  // of it. Views handed out before this call are void already; and since the mapping is private
  // and never written, a released page reads the same again anyway.
  void release_consumed() {
    constexpr std::size_t kStep = std::size_t{4} << 20;
    if (auto* m = std::get_if<MemoryCore>(&file_.core); m != nullptr && m->position() - released_ >= kStep) {
      released_ = detail::release_mapped_pages(m->buffer().data() - m->position(), released_, m->position());
    }
  }

  Result<Bytes> helper(std::size_t n, bool strict, bool consume) {
    release_consumed();
    auto r = std::visit([&](auto& core) { return core.data_helper(n, strict, consume); }, file_.core);
    if (!r) [[unlikely]] {
      return std::unexpected(file_error(path_, std::move(r).error()));
    }
    return r;
  }

  std::string path_;
  detail::OpenedFile file_;
  std::size_t released_ = 0;  // pages of a mapped file before this offset were handed back
};

}  // namespace pypelvane::br
