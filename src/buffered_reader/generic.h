// A reader over any source of bytes that can only be read forwards (a file descriptor, a pipe, a
// Python stream, ...), buffering what it fetches.
#pragma once

#include <functional>

#include "buffered_reader/buffered_reader.h"

namespace pypelvane::br {

// A blocking source of bytes.
class ByteSource {
 public:
  ByteSource() = default;
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;
  virtual ~ByteSource() = default;

  // Reads up to `buf.size()` bytes into the front of `buf` and returns how many were read; 0
  // means end of input. An error of kind Interrupted is retried by the reader.
  virtual Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A file descriptor, closed on destruction when owned.
class FdSource final : public ByteSource {
 public:
  FdSource(int fd, bool owned) : fd_(fd), owned_(owned) {}
  ~FdSource() override;
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};

// A source made of a function (for example one that calls a Python stream's readinto).
class FunctionSource final : public ByteSource {
 public:
  using Fn = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;
  explicit FunctionSource(Fn fn) : fn_(std::move(fn)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override { return fn_(buf); }

 private:
  Fn fn_;
};

// The cookie-free state of a generic reader.
class GenericCore {
 public:
  // `preferred_chunk_size` (0: none) lets a source that produces output in units (a decryptor, a
  // decompressor) ask for fills of at least twice that size.
  explicit GenericCore(std::unique_ptr<ByteSource> source, std::size_t preferred_chunk_size = 0);

  // The fill algorithm behind every data-family call.
  Result<Bytes> data_helper(std::size_t n, bool strict, bool consume);
  Bytes buffer() const { return Bytes(buffer_.data.get() + cursor_, buffer_.len - cursor_); }
  Bytes consume(std::size_t n);

  ByteSource& source() { return *source_; }
  // Takes the source out; the core is unusable afterwards.
  std::unique_ptr<ByteSource> take_source() { return std::move(source_); }

  // Whether a failed read waits to be reported.
  bool has_stashed_error() const { return error_.has_value(); }

 private:
  struct RawBuffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t len = 0;
  };

  std::unique_ptr<ByteSource> source_;
  RawBuffer buffer_;
  std::size_t cursor_ = 0;
  RawBuffer unused_buffer_;  // the previous allocation, recycled by the next fill
  std::size_t preferred_chunk_size_;
  std::optional<Error> error_;  // a failed read not yet reported
  bool eof_ = false;
};

template <class C = EmptyCookie>
class Generic final : public BufferedReader<C> {
 public:
  explicit Generic(std::unique_ptr<ByteSource> source, std::size_t preferred_chunk_size = 0, C cookie = C{})
      : BufferedReader<C>(std::move(cookie)), core_(std::move(source), preferred_chunk_size) {}

  Result<Bytes> data(std::size_t n) override { return core_.data_helper(n, false, false); }
  Result<Bytes> data_strict(std::size_t n) override { return core_.data_helper(n, true, false); }
  Result<Bytes> data_consume(std::size_t n) override { return core_.data_helper(n, false, true); }
  Result<Bytes> data_consume_strict(std::size_t n) override { return core_.data_helper(n, true, true); }
  Bytes buffer() const override { return core_.buffer(); }
  Bytes consume(std::size_t n) override { return core_.consume(n); }
  std::string_view kind_name() const override { return "Generic"; }

  ByteSource& source() { return core_.source(); }
  std::unique_ptr<ByteSource> take_source() { return core_.take_source(); }

 private:
  GenericCore core_;
};

}  // namespace pypelvane::br
