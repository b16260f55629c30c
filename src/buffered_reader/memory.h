// A reader over bytes that are already in memory.
#pragma once

#include "buffered_reader/buffered_reader.h"

namespace pypelvane::br {

// The cookie-free state of a memory reader: the bytes, a cursor and, optionally, a handle that
// keeps the bytes alive.
class MemoryCore {
 public:
  // Borrows `bytes`; `keep_alive`, if given, is held as long as the reader lives (an owning
  // buffer, a memory mapping, a reference to a Python object, ...).
  explicit MemoryCore(Bytes bytes, std::shared_ptr<const void> keep_alive = nullptr)
      : bytes_(bytes), keep_alive_(std::move(keep_alive)) {}

  Result<Bytes> data_helper(std::size_t n, bool strict, bool consume) {
    const Bytes rest = bytes_.subspan(cursor_);
    if (strict && rest.size() < n) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    if (consume) {
      cursor_ += std::min(n, rest.size());
    }
    return rest;
  }

  Bytes buffer() const { return bytes_.subspan(cursor_); }

  Bytes consume(std::size_t n) {
    const Bytes rest = bytes_.subspan(cursor_);
    if (n > rest.size()) [[unlikely]] {
      invariant_failed("Attempt to consume " + fmt::dec(static_cast<std::uint64_t>(n)) +
                       " bytes, but buffer only has " + fmt::dec(static_cast<std::uint64_t>(rest.size())) +
                       " bytes!");
    }
    cursor_ += n;
    return rest;
  }

  // Bytes consumed so far.
  std::size_t position() const { return cursor_; }
  std::size_t total_len() const { return bytes_.size(); }

 private:
  Bytes bytes_;
  std::size_t cursor_ = 0;
  std::shared_ptr<const void> keep_alive_;
};

template <class C = EmptyCookie>
class Memory final : public BufferedReader<C> {
 public:
  // Borrows `bytes`: the caller keeps them alive and unchanged while the reader lives.
  explicit Memory(Bytes bytes, C cookie = C{}) : BufferedReader<C>(std::move(cookie)), core_(bytes) {}

  // A temporary vector would be gone before the first read: use owning() for that.
  Memory(std::vector<std::uint8_t>&& bytes, C cookie = C{}) = delete;

  // Borrows `bytes`, which `keep_alive` keeps alive for as long as the reader lives.
  Memory(Bytes bytes, std::shared_ptr<const void> keep_alive, C cookie = C{})
      : BufferedReader<C>(std::move(cookie)), core_(bytes, std::move(keep_alive)) {}

  // A reader that owns `bytes`. (A factory rather than a constructor, so that passing a vector
  // lvalue to the borrowing constructor can never copy it by accident.)
  static std::unique_ptr<Memory> owning(std::vector<std::uint8_t> bytes, C cookie = C{}) {
    auto holder = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    const Bytes view(*holder);
    return std::make_unique<Memory>(view, std::move(holder), std::move(cookie));
  }

  Result<Bytes> data(std::size_t n) override { return core_.data_helper(n, false, false); }
  Result<Bytes> data_strict(std::size_t n) override { return core_.data_helper(n, true, false); }
  Result<Bytes> data_consume(std::size_t n) override { return core_.data_helper(n, false, true); }
  Result<Bytes> data_consume_strict(std::size_t n) override { return core_.data_helper(n, true, true); }
  Bytes buffer() const override { return core_.buffer(); }
  Bytes consume(std::size_t n) override { return core_.consume(n); }
  std::string_view kind_name() const override { return "Memory"; }

  std::size_t position() const { return core_.position(); }
  std::size_t total_len() const { return core_.total_len(); }

 private:
  MemoryCore core_;
};

}  // namespace pypelvane::br
