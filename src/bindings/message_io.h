// What the message operations share: the bytes object a message is written into, and files
// that are replaced only once the message written into them is complete.
#pragma once

#include <nanobind/nanobind.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bindings/frame/bind.h"
#include "openpgp/serialize/stream/file.h"
#include "openpgp/serialize/stream/writer.h"

namespace pypelvane::bindings {

// `armor` is any object's truth value, True when omitted.
inline bool armor_of(const py::Explicit<bool>& armor) { return !armor.given || armor.value.value_or(false); }

// Room for `n` octets of content as armor: 65 characters (a base64 line and its end) per 48
// octets, and an eighth more for the last line and what the packets around it add.
inline std::size_t armored_len(std::size_t n) { return n / 48 * 65 + n / 8; }

// The output of sign() and encrypt(), written straight into the bytes object that is returned: it is made (with
// the interpreter lock) large enough for the expected output, filled without the lock, and cut to
// size at the end; what does not fit goes to a spill buffer, joined at the end.
class BytesSink final : public Sink {
 public:
  explicit BytesSink(std::size_t capacity)
      : obj_(py::Ref::steal(py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity))))),
        data_(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(obj_.get()))),
        capacity_(capacity) {
    prefer_huge_pages(data_, capacity_);
  }

  // Large outputs are written once, front to back, into fresh memory: with huge pages the kernel
  // takes one fault per 2 MiB instead of one per 4 KiB. Only a hint (ignored where unsupported).
  static void prefer_huge_pages(std::uint8_t* p, std::size_t n) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    if (n < 2 * kHuge) {
      return;
    }
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
    if (end > begin) {
      (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)p;
    (void)n;
#endif
  }

  Status write(std::span<const std::uint8_t> data) override {
    const std::size_t fits = std::min(data.size(), capacity_ - len_);
    std::memcpy(data_ + len_, data.data(), fits);
    len_ += fits;
    spill_.insert(spill_.end(), data.begin() + static_cast<std::ptrdiff_t>(fits), data.end());
    return ok();
  }

  // The part of the bytes object not written yet, to be filled in place and then claimed with
  // advance() (empty once it is full: write() spills what does not fit).
  std::span<std::uint8_t> room() { return {data_ + len_, capacity_ - len_}; }
  void advance(std::size_t n) { len_ += n; }

  // With the interpreter lock: the bytes object holding everything written.
  PyObject* finish() {
    if (spill_.empty()) {
      PyObject* o = obj_.release();
      if (_PyBytes_Resize(&o, static_cast<Py_ssize_t>(len_)) != 0) {
        throw py::PyErrorSet{};
      }
      return o;
    }
    py::Ref joined =
        py::Ref::steal(py::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(len_ + spill_.size()))));
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(joined.get()));
    std::memcpy(out, data_, len_);
    std::memcpy(out + len_, spill_.data(), spill_.size());
    return joined.release();
  }

 private:
  py::Ref obj_;
  std::uint8_t* data_;
  std::size_t capacity_;
  std::size_t len_ = 0;
  std::vector<std::uint8_t> spill_;
};

// Runs the file `input` through the writer stack `stack` builds over the output, which goes to
// a temporary file next to `output` and is renamed over it once complete: `input` may be
// `output`, and on failure `output` is left as it was. Runs without the interpreter lock.
template <class Stack>
Status through_files(const std::string& input, const std::string& output, Stack&& stack) {
  PV_TRY_ASSIGN(stream::InputFile in, with_context(stream::InputFile::open(input), "Failed to open input file"));
  PV_TRY_ASSIGN(stream::FileSink out,
                with_context(stream::FileSink::replacing(output), "Failed to create output file"));
  PV_TRY_ASSIGN(stream::Message m, stack(stream::Message::create(out)));
  std::vector<std::uint8_t> buf(std::size_t{1} << 18);
  for (;;) {
    PV_TRY_ASSIGN(const std::size_t n, in.read(buf));
    if (n == 0) {
      break;
    }
    PV_TRY(m.write(std::span(buf).first(n)));
  }
  PV_TRY(std::move(m).finalize());
  return out.commit();
}

}  // namespace pypelvane::bindings
