// A stackable buffered reader.
//
// Every input of the engine is read through a `BufferedReader`: it can look ahead without
// consuming, read exact amounts or fail cleanly at end of input, and hand out views of its
// internal buffer instead of copying. Readers stack: each layer owns the reader below it
// (std::unique_ptr) and transforms or limits it; `unwrap_inner` takes the layer apart again.
//
// Every layer carries a cookie of the stack's cookie type `C`, so the owner of a stack (the packet
// parser) can find and annotate its own layers.
//
//   br::Memory<> r(bytes);
//   PV_TRY_ASSIGN(auto head, r.data_strict(4));      // a view, valid until the next call on r
//   r.consume(4);
//
// Views returned by any operation are invalidated by the next operation on the same reader (or
// on any reader above or below it in the stack).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openpgp/types/endian.h"
#include "openpgp/types/error.h"
#include "openpgp/types/fmt.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/result.h"

namespace pypelvane::br {

using Bytes = std::span<const std::uint8_t>;

// The cookie of stacks that nobody annotates.
struct EmptyCookie {
  friend bool operator==(const EmptyCookie&, const EmptyCookie&) = default;
};

// The default size of a buffer fill when `PELVANE_BUFFERED_READER_BUFFER` does not say otherwise.
inline constexpr std::size_t kDefaultBufferSize = 32768;

// The outcome of reading `PELVANE_BUFFERED_READER_BUFFER`: the size, and the warning line to
// print (without a newline) when the value was set but could not be parsed.
struct BufferSizeSetting {
  std::size_t size = kDefaultBufferSize;
  std::optional<std::string> warning;
};

// Interprets a value of `PELVANE_BUFFERED_READER_BUFFER` (nullptr when it is not set).
BufferSizeSetting parse_buffer_size_setting(const char* value);

// The process-wide default buffer size, read from the environment on first use (printing the
// warning, if any, to standard error once).
std::size_t default_buf_size();

template <class C = EmptyCookie>
class BufferedReader {
 public:
  using Cookie = C;

  BufferedReader() = default;
  explicit BufferedReader(C cookie) : cookie_(std::move(cookie)) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;
  virtual ~BufferedReader() = default;

  // --- the operations every kind implements -----------------------------------------------

  // At least `n` bytes if that many remain before end of input, otherwise everything that remains
  // (possibly nothing). May return more than `n`. Consumes nothing.
  virtual Result<Bytes> data(std::size_t n) = 0;

  // Like data(n), but fails with an unexpected end of file if fewer than `n` bytes remain.
  virtual Result<Bytes> data_strict(std::size_t n) {
    PV_TRY_ASSIGN(Bytes d, data(n));
    if (d.size() < n) {
      return std::unexpected(Error::unexpected_eof("EOF"));
    }
    return d;
  }

  // What is buffered already, without reading.
  virtual Bytes buffer() const = 0;

  // Consumes `n` bytes and returns the view as it was before consuming (at least `n` bytes). `n`
  // must not exceed what the last data-family call returned.
  virtual Bytes consume(std::size_t n) = 0;

  // data(n), then consume min(n, length returned); returns the view from before consuming.
  virtual Result<Bytes> data_consume(std::size_t n) {
    PV_TRY_ASSIGN(Bytes d, data(n));
    return consume(std::min(n, d.size()));
  }

  // data_strict(n), then consume(n).
  virtual Result<Bytes> data_consume_strict(std::size_t n) {
    PV_TRY(data_strict(n));
    return consume(n);
  }

  // The next reader down, if any.
  virtual BufferedReader* inner_mut() { return nullptr; }
  virtual const BufferedReader* inner_ref() const { return nullptr; }

  // Detaches and returns the next reader down (nullptr for readers that have none). This layer
  // is unusable afterwards and is meant to be destroyed; whatever it had buffered is lost. The
  // free function br::unwrap_inner does both steps.
  virtual std::unique_ptr<BufferedReader> unwrap_inner() { return nullptr; }

  // Name of the reader kind, for diagnostics ("Memory", "Limitor", ...).
  virtual std::string_view kind_name() const = 0;

  // --- operations built on the ones above ---------------------------------------------------

  // Everything up to end of input.
  Result<Bytes> data_all() {
    std::size_t s = std::max<std::size_t>(default_buf_size(), 1);
    for (;;) {
      PV_TRY_ASSIGN(Bytes d, data(s));
      if (d.size() < s) {
        return d;
      }
      s = s > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : s * 2;
    }
  }

  Result<std::uint16_t> read_u16_be() {
    PV_TRY_ASSIGN(Bytes d, data_consume_strict(2));
    return load_be<std::uint16_t>(d.data());
  }

  Result<std::uint32_t> read_u32_be() {
    PV_TRY_ASSIGN(Bytes d, data_consume_strict(4));
    return load_be<std::uint32_t>(d.data());
  }

  // The bytes up to and including the first `terminal`, or everything to end of input if there is
  // none. Consumes nothing.
  Result<Bytes> read_up_to(std::uint8_t terminal) {
    std::size_t n = 128;
    std::size_t searched = 0;  // a prefix known to be free of the terminal
    for (;;) {
      PV_TRY_ASSIGN(Bytes d, data(n));
      if (d.size() > searched) {
        const void* hit = std::memchr(d.data() + searched, terminal, d.size() - searched);
        if (hit != nullptr) {
          const auto pos = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
          return d.first(pos + 1);
        }
        searched = d.size();
      }
      if (d.size() < n) {
        return d;
      }
      n = std::max(n > std::numeric_limits<std::size_t>::max() / 2 ? n : n * 2, d.size() + 1);
    }
  }

  // Consumes bytes up to (not including) the first byte that is in `terminals`; returns how many
  // were skipped. `terminals` must be sorted ascending.
  Result<std::size_t> skip_until(std::span<const std::uint8_t> terminals) {
    for (std::size_t i = 1; i < terminals.size(); ++i) {
      PV_CHECK(terminals[i - 1] <= terminals[i], "assertion failed: t[0] <= t[1]");
    }
    // A membership table gives the same answer as a binary search in the sorted set, in one load
    // per byte.
    std::array<bool, 256> stop{};
    for (const std::uint8_t t : terminals) {
      stop[t] = true;
    }
    const std::size_t chunk = std::max<std::size_t>(default_buf_size(), 1);
    std::size_t skipped = 0;
    for (;;) {
      PV_TRY_ASSIGN(Bytes d, data(chunk));
      if (d.empty()) {
        return skipped;
      }
      std::size_t i = 0;
      while (i < d.size() && !stop[d[i]]) {
        ++i;
      }
      consume(i);
      skipped += i;
      if (i < d.size()) {
        return skipped;
      }
    }
  }

  // An owned copy of the next `n` bytes, which are consumed.
  Result<std::vector<std::uint8_t>> take_bytes(std::size_t n) {
    PV_TRY_ASSIGN(Bytes d, data_consume_strict(n));
    return std::vector<std::uint8_t>(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(n));
  }

  // An owned copy of everything to end of input, which is consumed.
  Result<std::vector<std::uint8_t>> take_rest() {
    PV_TRY_ASSIGN(Bytes d, data_all());
    std::vector<std::uint8_t> out(d.begin(), d.end());
    consume(out.size());
    return out;
  }

  // Consumes everything to end of input; true if anything was consumed.
  Result<bool> skip_rest() {
    const std::size_t chunk = std::max<std::size_t>(default_buf_size(), 1);
    bool any = false;
    for (;;) {
      PV_TRY_ASSIGN(Bytes d, data(chunk));
      if (d.empty()) {
        return any;
      }
      consume(d.size());
      any = true;
    }
  }

  // True when data(1) would return nothing. A source error is returned, not taken for the end.
  Result<bool> at_eof() {
    PV_TRY_ASSIGN(Bytes d, data(1));
    return d.empty();
  }

  // --- cookies -------------------------------------------------------------------------------

  const C& cookie_ref() const { return cookie_; }
  C& cookie_edit() { return cookie_; }
  C cookie_replace(C c) { return std::exchange(cookie_, std::move(c)); }

 protected:
  // Diagnostic of a reader used after unwrap_inner.
  [[noreturn]] static void unwrapped() { invariant_failed("reader used after unwrap_inner"); }

  C cookie_{};
};

// Destroys `reader` and returns the reader below it (nullptr if it has none).
template <class R>
auto unwrap_inner(std::unique_ptr<R> reader) -> std::unique_ptr<BufferedReader<typename R::Cookie>> {
  if (!reader) {
    return nullptr;
  }
  return reader->unwrap_inner();
}

}  // namespace pypelvane::br
