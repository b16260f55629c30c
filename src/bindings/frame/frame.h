// The call frame of the Python surface: argument binding, the conversion rules for arguments and
// results, and the conversion of engine errors into Python exceptions. Callables are declared
// through the binder in bind.h, which builds on what is here.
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
#include "openpgp/types/secret.h"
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

// Sets a Python exception of `type` and throws PyErrorSet.
[[noreturn]] void throw_error(PyObject* type, const std::string& message);

struct Signature {
  const char* name;                  // as shown in messages, without "()"
  std::span<const char* const> params;
  std::size_t num_positional;        // positional-or-keyword parameters; the rest are keyword-only
  std::size_t num_required;          // leading required parameters
};

// Binds the arguments of one call to the declared parameters: positional-or-keyword parameters
// in order, keyword-only ones by name. Errors name the function and the parameter.
class Args {
 public:
  Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  // The object given for parameter i, or nullptr when it was not given.
  PyObject* raw(std::size_t i) const { return values_[i]; }

 private:
  std::vector<PyObject*> values_;  // borrowed
};

// Names the value being converted in errors: "armor() argument 'data'", or with an item index
// for an element of a sequence: "encrypt() argument 'passwords' item 2".
struct Where {
  const Signature* sig = nullptr;
  std::size_t param = 0;
  std::optional<std::size_t> item;

  std::string describe() const;
  Where element(std::size_t i) const { return {sig, param, i}; }
  [[noreturn]] void type_error(PyObject* got, const std::string& expected) const;
};

// The name of a type as Python users write it ("bytes", "ArmorKind").
std::string type_name(PyTypeObject* t);

// Argument conversions, one per rule.
std::span<const std::uint8_t> bytes_arg(PyObject* o, const Where& w);  // `bytes` only, borrowed
std::string str_arg(PyObject* o, const Where& w);                      // `str` only, as UTF-8
types::SecretBytes secret_str_arg(PyObject* o, const Where& w);               // `str` only, UTF-8, wiped
std::string path_arg(PyObject* o, const Where& w);                     // `str` or os.PathLike of str
bool truth_arg(PyObject* o);                                           // any object's truth value
std::uint64_t u64_arg(PyObject* o, const Where& w);                    // int or __index__, unsigned 64
SystemTime datetime_arg(PyObject* o, const Where& w);                  // aware datetime in UTC
std::vector<Ref> sequence_arg(PyObject* o, const Where& w);            // a sequence other than str

// Result conversions.
PyObject* to_bytes(std::span<const std::uint8_t> data);
PyObject* to_str(std::string_view utf8);  // invalid sequences become U+FFFD
PyObject* to_datetime(types::Timestamp t);
PyObject* to_datetime(SystemTime t);  // whole seconds; may lie beyond 2106
PyObject* to_timedelta(types::Duration d);
PyObject* to_bool(bool b);

// ---- exceptions --------------------------------------------------------------------------------

// The module's exception classes: `Error(RuntimeError)` with a `kind` attribute, the subclasses
// users catch by kind, and the panic exception (derived directly from BaseException, raised for
// internal invariant failures). Created once by the module; other extensions built on this frame
// (the test hooks) adopt the module's classes so that both raise the same ones.
void create_exception_types(PyObject* module);
void adopt_exception_types(PyObject* module);
PyObject* panic_type();

// The exception class an engine error is raised as.
PyObject* exception_type(const Error& e);

// Sets the Python exception for an engine error: a Python exception carried through the engine
// without added context is restored unchanged; everything else becomes the class of its kind with
// the error's report ("Caused by:" chain) as its message.
void set_error(const Error& e);
[[noreturn]] void raise(const Error& e);

// Takes the currently set Python exception into an engine error (for callbacks).
Error fetch_python_error();

// Issues a DeprecationWarning (stack level 1); throws PyErrorSet when the warning filter turned
// it into an exception.
void warn_deprecated(const char* text);

// Raises StopIteration (the end of an iterator).
[[noreturn]] void stop_iteration();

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

// Turns the exception being handled into a Python exception. The one place where C++ exceptions
// become Python ones, for the binder's entry points and for members nanobind calls.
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
