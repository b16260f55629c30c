// A private extension module for the Python tests: it reaches the parts of the call frame that no
// public function exercises yet (conversion rules, the error chain, callbacks, panics,
// deprecation warnings). It is built only with PYPELVANE_TEST_HOOKS and never installed.
#include "bindings/frame/frame.h"

namespace py = pypelvane::py;
using pypelvane::Error;

namespace {

#define HOOK(name) PyObject* name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)

constexpr const char* kValueParam[] = {"value"};

HOOK(u64) {
  static constexpr py::Signature sig{"u64", kValueParam, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    return py::check(PyLong_FromUnsignedLongLong(a.u64(0)));
  });
}

// datetime in, the same instant back as an OpenPGP timestamp (whole seconds).
HOOK(timestamp) {
  static constexpr py::Signature sig{"timestamp", kValueParam, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    auto t = py::unwrap(pypelvane::Timestamp::from_system_time(a.datetime(0)));
    return py::to_datetime(t);
  });
}

HOOK(timedelta) {
  static constexpr py::Signature sig{"timedelta", kValueParam, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    auto secs = a.u64(0);
    auto d = py::unwrap(pypelvane::Duration::from_std(std::chrono::seconds(static_cast<std::int64_t>(secs))));
    return py::to_timedelta(d);
  });
}

HOOK(path) {
  static constexpr py::Signature sig{"path", kValueParam, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    return py::to_str(a.path(0));
  });
}

HOOK(flag) {
  static constexpr py::Signature sig{"flag", kValueParam, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    return py::to_bool(a.truth(0));
  });
}

HOOK(data) {
  static constexpr py::Signature sig{"data", kValueParam, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    return py::check(PyLong_FromSize_t(a.bytes(0).size()));
  });
}

// A sequence of str in, a list of the same strings out.
HOOK(strings) {
  static constexpr const char* params[] = {"values"};
  static constexpr py::Signature sig{"strings", params, 1, 1};
  return py::guarded([&] {
    py::Args a(sig, args, nargs, kwnames);
    auto items = a.sequence(0);
    py::Ref out = py::Ref::steal(py::check(PyList_New(0)));
    for (auto& item : items) {
      if (!PyUnicode_Check(item.get())) {
        a.type_error(0, "a sequence of str");
      }
      if (PyUnicode_AsUTF8(item.get()) == nullptr || PyList_Append(out.get(), item.get()) < 0) {
        throw py::PyErrorSet{};
      }
    }
    return out.release();
  });
}

// Raises an engine error whose root is `root` (MalformedMessage) with `contexts` added from the
// innermost outwards.
HOOK(fail) {
  static constexpr const char* params[] = {"root", "contexts"};
  static constexpr py::Signature sig{"fail", params, 2, 1};
  return py::guarded([&]() -> PyObject* {
    py::Args a(sig, args, nargs, kwnames);
    Error e = Error::malformed_message(a.str(0));
    if (a.given(1)) {
      for (auto& c : a.sequence(1)) {
        Py_ssize_t n = 0;
        const char* text = PyUnicode_Check(c.get()) ? PyUnicode_AsUTF8AndSize(c.get(), &n) : nullptr;
        if (text == nullptr) {
          if (!PyErr_Occurred()) {
            a.type_error(1, "a sequence of str");
          }
          throw py::PyErrorSet{};
        }
        e.context(std::string(text, static_cast<std::size_t>(n)));
      }
    }
    py::raise(e);
  });
}

// Raises the error of a failed open(2) of `value`, in the form a file-reading function reports.
HOOK(open_error) {
  static constexpr py::Signature sig{"open_error", kValueParam, 1, 1};
  return py::guarded([&]() -> PyObject* {
    py::Args a(sig, args, nargs, kwnames);
    py::raise(Error(pypelvane::IoError::from_errno(static_cast<int>(a.u64(0)))).context("Failed to open input file"));
  });
}

// Calls `value()`; an exception it raises travels through the engine's error type and back.
HOOK(callback) {
  static constexpr const char* params[] = {"value", "context"};
  static constexpr py::Signature sig{"callback", params, 2, 1};
  return py::guarded([&]() -> PyObject* {
    py::Args a(sig, args, nargs, kwnames);
    PyObject* r = PyObject_CallNoArgs(a.raw(0));
    if (r != nullptr) {
      return r;
    }
    Error e = py::fetch_python_error();
    if (a.given(1)) {
      e.context(a.str(1));
    }
    py::raise(e);
  });
}

HOOK(panic) {
  static constexpr py::Signature sig{"panic", {}, 0, 0};
  return py::guarded([&]() -> PyObject* {
    py::Args a(sig, args, nargs, kwnames);
    PV_CHECK(false, "deliberate invariant failure");
    return nullptr;
  });
}

HOOK(deprecated) {
  static constexpr py::Signature sig{"deprecated", kValueParam, 1, 1};
  return py::guarded([&]() -> PyObject* {
    py::Args a(sig, args, nargs, kwnames);
    py::warn_deprecated(a.str(0).c_str());
    return py::to_bool(true);
  });
}

#define DEF(name, sig) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS, sig}

PyMethodDef kMethods[] = {
    DEF(u64, "u64(value)\n--\n\n"),
    DEF(timestamp, "timestamp(value)\n--\n\n"),
    DEF(timedelta, "timedelta(value)\n--\n\n"),
    DEF(path, "path(value)\n--\n\n"),
    DEF(flag, "flag(value)\n--\n\n"),
    DEF(data, "data(value)\n--\n\n"),
    DEF(strings, "strings(values)\n--\n\n"),
    DEF(fail, "fail(root, contexts=None)\n--\n\n"),
    DEF(open_error, "open_error(value)\n--\n\n"),
    DEF(callback, "callback(value, context=None)\n--\n\n"),
    DEF(panic, "panic()\n--\n\n"),
    DEF(deprecated, "deprecated(value)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "pypelvane_hooks", "", -1, kMethods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_pypelvane_hooks();
PyMODINIT_FUNC PyInit_pypelvane_hooks() {
  PyObject* m = PyModule_Create(&kModule);
  if (m != nullptr && PyModule_AddObjectRef(m, "PanicException", py::panic_type()) < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
