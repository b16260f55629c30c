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
    return std::visit([n](auto& core) { return core.consume(n); }, file_.core);
  }
  std::string_view kind_name() const override { return "File"; }

  const std::string& path() const { return path_; }
  // Whether the file is read through a memory mapping.
  bool is_mapped() const { return std::holds_alternative<MemoryCore>(file_.core); }

 private:
  File(std::string path, detail::OpenedFile f, C cookie)
      : BufferedReader<C>(std::move(cookie)), path_(std::move(path)), file_(std::move(f)) {}

  Result<Bytes> helper(std::size_t n, bool strict, bool consume) {
    auto r = std::visit([&](auto& core) { return core.data_helper(n, strict, consume); }, file_.core);
    if (!r) [[unlikely]] {
      return std::unexpected(file_error(path_, std::move(r).error()));
    }
    return r;
  }

  std::string path_;
  detail::OpenedFile file_;
};

}  // namespace pypelvane::br
