// The call frame of the Python surface: argument binding, argument and result conversion, and
// the conversion of engine errors into Python exceptions.
//
// Functions and methods are CPython fast-call entry points whose doc strings begin with their
// text signature ("armor(data, kind)\n--\n\n..."), so that introspection shows the parameters:
//
//   constexpr const char* kParams[] = {"data", "kind"};
//   constexpr Signature kArmor{"armor", kParams, 2, 2};
//   PyObject* armor(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
//     return guarded([&] {
//       Args a(kArmor, args, nargs, kwnames);
//       auto data = a.bytes(0);
//       ...
//     });
//   }
//
// Conversion helpers throw PyErrorSet once a Python exception is set; `guarded` turns that and
// every other C++ exception into a Python exception, so nothing escapes into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "openpgp/types/error.h"
#include "openpgp/types/invariant.h"
#include "openpgp/types/time.h"

namespace pypelvane::py {

// A Python exception is set and must be propagated.
struct PyErrorSet {};

// An owned reference.
class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* o) { return Ref(o); }
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }
  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }
  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

// Throws PyErrorSet when `o` is null (a Python API call failed).
inline PyObject* check(PyObject* o) {
  if (o == nullptr) {
    throw PyErrorSet{};
  }
  return o;
}

struct Signature {
  const char* name;                  // as shown in messages, without "()"
  std::span<const char* const> params;
  std::size_t num_positional;        // positional-or-keyword parameters; the rest are keyword-only
  std::size_t num_required;          // leading required parameters
};

// Bound arguments of one call, with the conversions of the call frame. Every conversion names
// the function and the parameter in its error.
class Args {
 public:
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // The object given for parameter i, or nullptr when it was not given.
  PyObject* raw(std::size_t i) const { return values_[i]; }
  bool given(std::size_t i) const { return values_[i] != nullptr && values_[i] != Py_None; }

  // `bytes` only; a view of the object's buffer, valid for the call.
  std::span<const std::uint8_t> bytes(std::size_t i) const;
  // `str` only, as UTF-8.
  std::string str(std::size_t i) const;
  // `str` or os.PathLike returning str; the file-system encoding of the path.
  std::string path(std::size_t i) const;
  // Truth value of any object.
  bool truth(std::size_t i) const;
  // `int` or an object with __index__, as an unsigned 64-bit value (OverflowError otherwise).
  std::uint64_t u64(std::size_t i) const;
  // An aware datetime in UTC.
  SystemTime datetime(std::size_t i) const;
  // A sequence other than `str`: new references to its items, in order.
  std::vector<Ref> sequence(std::size_t i) const;
  // An instance of exactly `type`.
  PyObject* instance(std::size_t i, PyTypeObject* type) const;

  [[noreturn]] void type_error(std::size_t i, const std::string& expected) const;

 private:
  const Signature& sig_;
  std::vector<PyObject*> values_;  // borrowed
};

// Result conversions.
PyObject* to_bytes(std::span<const std::uint8_t> data);
PyObject* to_str(std::string_view utf8);  // invalid sequences become U+FFFD
PyObject* to_datetime(Timestamp t);
PyObject* to_timedelta(Duration d);
PyObject* to_bool(bool b);

// Shared conversion rules, usable outside an Args (for elements of sequences).
SystemTime datetime_value(PyObject* o, const std::string& what);

// The panic exception: derived directly from BaseException, raised for internal invariant
// failures.
PyObject* panic_type();

// Sets the Python exception for an engine error: a Python exception carried through the engine
// without added context is restored unchanged; everything else becomes RuntimeError with the
// error's report ("Caused by:" chain).
void set_error(const Error& e);
[[noreturn]] void raise(const Error& e);

// Takes the currently set Python exception into an engine error (for callbacks).
Error fetch_python_error();

// Issues a DeprecationWarning (stack level 1); throws PyErrorSet when the warning filter turned
// it into an exception.
void warn_deprecated(const char* text);

// Unwraps a Result or raises its error.
template <class T>
T unwrap(Result<T>&& r) {
  if (!r) {
    raise(r.error());
  }
  if constexpr (!std::is_void_v<T>) {
    return std::move(r).value();
  }
}

// Handles exceptions thrown by code outside the frame (for example the class-binding layer).
// Returns true when it set a Python exception for `e`.
using ExceptionHook = bool (*)(const std::exception_ptr& e);
void set_exception_hook(ExceptionHook hook);
void translate_current_exception() noexcept;

template <class F>
PyObject* guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    translate_current_exception();
    return nullptr;
  }
}

}  // namespace pypelvane::py
