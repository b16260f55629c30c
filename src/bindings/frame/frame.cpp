#include "bindings/frame/frame.h"

#include <cstring>
#include <datetime.h>
#include <new>

namespace pypelvane::py {

namespace {

std::string callee(const Signature& sig) { return std::string(sig.name) + "()"; }

[[noreturn]] void throw_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

PyDateTime_CAPI* datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    check(reinterpret_cast<PyObject*>(PyDateTimeAPI));
  }
  return PyDateTimeAPI;
}

ExceptionHook g_exception_hook = nullptr;

// Tag of ForeignError payloads that carry a Python exception.
const char kPythonErrorTag = 0;

}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(sig), values_(sig.params.size(), nullptr) {
  const auto npos = static_cast<std::size_t>(nargs);
  if (npos > sig.num_positional) {
    throw_error(PyExc_TypeError, callee(sig) + " takes at most " + std::to_string(sig.num_positional) +
                                     " positional argument" + (sig.num_positional == 1 ? "" : "s") + " (" +
                                     std::to_string(npos) + " given)");
  }
  for (std::size_t i = 0; i < npos; ++i) {
    values_[i] = args[i];
  }
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) {
      throw PyErrorSet{};
    }
    std::size_t idx = sig.params.size();
    for (std::size_t p = 0; p < sig.params.size(); ++p) {
      if (std::strcmp(sig.params[p], name) == 0) {
        idx = p;
        break;
      }
    }
    if (idx == sig.params.size()) {
      throw_error(PyExc_TypeError, callee(sig) + " got an unexpected keyword argument '" + name + "'");
    }
    if (values_[idx] != nullptr) {
      throw_error(PyExc_TypeError, callee(sig) + " got multiple values for argument '" + name + "'");
    }
    values_[idx] = args[nargs + k];
  }
  for (std::size_t i = 0; i < sig.num_required; ++i) {
    if (values_[i] == nullptr) {
      throw_error(PyExc_TypeError, callee(sig) + " missing required argument '" + sig.params[i] + "' (pos " +
                                       std::to_string(i + 1) + ")");
    }
  }
}

void Args::type_error(std::size_t i, const std::string& expected) const {
  throw_error(PyExc_TypeError, callee(sig_) + " argument '" + sig_.params[i] + "' must be " + expected + ", not " +
                                   type_name(values_[i]));
}

std::span<const std::uint8_t> Args::bytes(std::size_t i) const {
  PyObject* o = values_[i];
  if (!PyBytes_Check(o)) {
    type_error(i, "bytes");
  }
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

std::string Args::str(std::size_t i) const {
  PyObject* o = values_[i];
  if (!PyUnicode_Check(o)) {
    type_error(i, "str");
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) {
    throw PyErrorSet{};
  }
  return std::string(s, static_cast<std::size_t>(n));
}

std::string Args::path(std::size_t i) const {
  PyObject* o = values_[i];
  if (!PyUnicode_Check(o) && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__") == 0) {
    type_error(i, "str or os.PathLike");
  }
  Ref fs = Ref::steal(check(PyOS_FSPath(o)));
  if (!PyUnicode_Check(fs.get())) {
    throw_error(PyExc_TypeError, callee(sig_) + " argument '" + sig_.params[i] +
                                     "': the path must be str, not " + type_name(fs.get()));
  }
  Ref encoded = Ref::steal(check(PyUnicode_EncodeFSDefault(fs.get())));
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

bool Args::truth(std::size_t i) const {
  int r = PyObject_IsTrue(values_[i]);
  if (r < 0) {
    throw PyErrorSet{};
  }
  return r == 1;
}

std::uint64_t Args::u64(std::size_t i) const {
  PyObject* o = values_[i];
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    type_error(i, "int");
  }
  Ref index = Ref::steal(check(PyNumber_Index(o)));
  if (PyObject_RichCompareBool(index.get(), Ref::steal(check(PyLong_FromLong(0))).get(), Py_LT) == 1) {
    throw_error(PyExc_OverflowError, callee(sig_) + " argument '" + sig_.params[i] +
                                         "': can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw_error(PyExc_OverflowError, callee(sig_) + " argument '" + sig_.params[i] +
                                         "': int too big to convert to an unsigned 64-bit integer");
  }
  return v;
}

SystemTime datetime_value(PyObject* o, const std::string& what) {
  auto* api = datetime_api();
  if (!PyObject_TypeCheck(o, api->DateTimeType)) {
    throw_error(PyExc_TypeError, what + " must be datetime.datetime, not " + type_name(o));
  }
  Ref tz = Ref::steal(check(PyObject_GetAttrString(o, "tzinfo")));
  if (tz.get() == Py_None) {
    throw_error(PyExc_TypeError, "expected a datetime with non-None tzinfo");
  }
  int same = PyObject_RichCompareBool(tz.get(), api->TimeZone_UTC, Py_EQ);
  if (same < 0) {
    throw PyErrorSet{};
  }
  if (same == 0) {
    throw_error(PyExc_ValueError, "expected datetime.timezone.utc");
  }
  using namespace std::chrono;
  const int year = PyDateTime_GET_YEAR(o);
  const unsigned month = static_cast<unsigned>(PyDateTime_GET_MONTH(o));
  const unsigned day = static_cast<unsigned>(PyDateTime_GET_DAY(o));
  // The engine's clock has nanosecond resolution: roughly the years 1678 to 2261.
  if (year < 1678 || year > 2261) {
    throw_error(PyExc_ValueError, "invalid or out-of-range date");
  }
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month}, std::chrono::day{day}};
  if (!ymd.ok()) {
    throw_error(PyExc_ValueError, "invalid or out-of-range date");
  }
  const int hour = PyDateTime_DATE_GET_HOUR(o);
  const int minute = PyDateTime_DATE_GET_MINUTE(o);
  const int second = PyDateTime_DATE_GET_SECOND(o);
  const int micro = PyDateTime_DATE_GET_MICROSECOND(o);
  if (hour > 23 || minute > 59 || second > 59 || micro > 999999) {
    throw_error(PyExc_ValueError, "invalid or out-of-range time");
  }
  return time_point_cast<system_clock::duration>(sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} +
                                                 microseconds{micro});
}

SystemTime Args::datetime(std::size_t i) const {
  return datetime_value(values_[i], callee(sig_) + " argument '" + sig_.params[i] + "'");
}

std::vector<Ref> Args::sequence(std::size_t i) const {
  PyObject* o = values_[i];
  if (PyUnicode_Check(o)) {
    throw_error(PyExc_TypeError,
                callee(sig_) + " argument '" + sig_.params[i] + "' must be a sequence, not str (a str is refused)");
  }
  if (!PySequence_Check(o)) {
    type_error(i, "a sequence");
  }
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    throw PyErrorSet{};
  }
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    items.push_back(Ref::steal(check(PySequence_GetItem(o, k))));
  }
  return items;
}

PyObject* Args::instance(std::size_t i, PyTypeObject* type) const {
  PyObject* o = values_[i];
  if (Py_TYPE(o) != type) {
    type_error(i, type->tp_name);
  }
  return o;
}

PyObject* to_bytes(std::span<const std::uint8_t> data) {
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                         static_cast<Py_ssize_t>(data.size())));
}

PyObject* to_str(std::string_view utf8) {
  return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

PyObject* to_datetime(Timestamp t) {
  auto* api = datetime_api();
  using namespace std::chrono;
  const sys_seconds s{seconds{t.secs()}};
  const auto days = floor<std::chrono::days>(s);
  const year_month_day ymd{days};
  const hh_mm_ss hms{s - days};
  return check(api->DateTime_FromDateAndTime(static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                                            static_cast<int>(unsigned(ymd.day())), static_cast<int>(hms.hours().count()),
                                            static_cast<int>(hms.minutes().count()),
                                            static_cast<int>(hms.seconds().count()), 0, api->TimeZone_UTC,
                                            api->DateTimeType));
}

PyObject* to_timedelta(Duration d) {
  auto* api = datetime_api();
  const auto secs = d.secs();
  return check(api->Delta_FromDelta(static_cast<int>(secs / 86400), static_cast<int>(secs % 86400), 0, 1,
                                    api->DeltaType));
}

PyObject* to_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

PyObject* panic_type() {
  // Created once; the interpreter lock serialises the first calls.
  static PyObject* type = PyErr_NewExceptionWithDoc(
      "pypelvane.PanicException",
      "Raised when the library hits an internal invariant failure: a defect, never a consequence of input.",
      PyExc_BaseException, nullptr);
  return type;
}

void set_error(const Error& e) {
  if (const auto* f = e.foreign(); f != nullptr && f->tag == &kPythonErrorTag && e.contexts().empty()) {
    PyObject* exc = static_cast<PyObject*>(f->payload.get());
    PyObject* tb = PyException_GetTraceback(exc);  // new reference or null
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), tb);
    return;
  }
  const std::string text = e.report();
  PyObject* msg = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (msg == nullptr) {
    return;
  }
  PyErr_SetObject(PyExc_RuntimeError, msg);
  Py_DECREF(msg);
}

void raise(const Error& e) {
  set_error(e);
  throw PyErrorSet{};
}

Error fetch_python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return Error(ForeignError{"unknown Python error", nullptr, nullptr});
  }
  if (tb != nullptr) {
    PyException_SetTraceback(value, tb);
  }
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string text = "Python exception";
  if (PyObject* s = PyObject_Str(value)) {
    if (const char* u = PyUnicode_AsUTF8(s)) {
      text = u;
    }
    Py_DECREF(s);
  }
  PyErr_Clear();
  std::shared_ptr<void> payload(value, [](void* p) {
    PyGILState_STATE g = PyGILState_Ensure();
    Py_DECREF(static_cast<PyObject*>(p));
    PyGILState_Release(g);
  });
  return Error(ForeignError{std::move(text), &kPythonErrorTag, std::move(payload)});
}

void warn_deprecated(const char* text) {
  if (PyErr_WarnEx(PyExc_DeprecationWarning, text, 1) < 0) {
    throw PyErrorSet{};
  }
}

void set_exception_hook(ExceptionHook hook) { g_exception_hook = hook; }

void translate_current_exception() noexcept {
  auto current = std::current_exception();
  try {
    std::rethrow_exception(current);
  } catch (const PyErrorSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(panic_type(), "an error was signalled without an exception");
    }
  } catch (const InvariantViolation& e) {
    PyErr_SetString(panic_type(), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (...) {
    if (g_exception_hook != nullptr && g_exception_hook(current)) {
      return;
    }
    try {
      throw;
    } catch (const std::exception& e) {
      PyErr_SetString(panic_type(), e.what());
    } catch (...) {
      PyErr_SetString(panic_type(), "unknown C++ exception");
    }
  }
}

}  // namespace pypelvane::py
