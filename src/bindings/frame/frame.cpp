/*
 * Carries a Python call through its stages: sorting arguments into parameter slots, converting
 * them to C++ values, converting results back, and turning failures into Python exceptions.
 * Failures of the Python API follow one protocol: the interpreter's error indicator is set first,
 * then PyErrorSet is thrown, and translate_current_exception leaves that indicator in place.
 * Argument conversions mostly take a Where, so their messages name the function and parameter. The
 * exception classes sit in g_types, which create_exception_types or adopt_exception_types must
 * fill before an engine error is raised. The code works on Python objects and so needs the
 * interpreter lock.
 */
#include "bindings/frame/frame.h"

#include <nanobind/nanobind.h>

#include <array>
#include <cstring>
#include <datetime.h>
#include <new>

namespace nb = nanobind;

namespace pypelvane::py {

namespace {

std::string callee(const Signature& sig) { return std::string(sig.name) + "()"; }

// PyDateTimeAPI is a static pointer that each source file including datetime.h has for itself, so
// it must be imported here even if another file already did so. A failed import leaves it null
// with an exception set, which check turns into PyErrorSet; the next call tries again.
PyDateTime_CAPI* datetime_api() {
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    check(reinterpret_cast<PyObject*>(PyDateTimeAPI));
  }
  return PyDateTimeAPI;
}

// Tag of ForeignError payloads that carry a Python exception.
const char kPythonErrorTag = 0;

}  // namespace

void throw_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw PyErrorSet{};
}

std::string type_name(PyTypeObject* t) {
  // __name__ of a heap type is its short name; tp_name of a static type is the name itself.
  if ((t->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
    // Asking the type object itself gives the short name even where tp_name holds a dotted path.
    Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__name__"));
    if (name && PyUnicode_Check(name.get())) {
      if (const char* s = PyUnicode_AsUTF8(name.get())) {
        // The characters belong to the str held by `name`; they are copied into the returned
        // string before that reference is dropped.
        return s;
      }
    }
    // Reached when the name could not be read or encoded. The leftover error has to go, because
    // this function still returns a usable name and reports no failure.
    PyErr_Clear();
  }
  // Keeps what follows the last dot: "datetime.datetime" gives "datetime", while "bytes" has no
  // dot and is returned whole.
  const char* dot = std::strrchr(t->tp_name, '.');
  return dot != nullptr ? dot + 1 : t->tp_name;
}

// Takes the vectorcall layout: `args` holds nargs positional objects followed by one value for
// each name in kwnames. nargs must be the plain count, with the vectorcall offset flag already
// removed, since it is used directly as a size. The slots hold borrowed pointers, so an Args must
// not outlive the call it was built from.
Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : values_(sig.params.size(), nullptr) {
  const auto npos = static_cast<std::size_t>(nargs);
  // This check also keeps the copy below inside values_, provided num_positional is not larger
  // than the number of parameters.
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
    // Null when the keyword cannot be encoded as UTF-8, for example because it holds a lone
    // surrogate; Python's own error is then passed on.
    const char* name = PyUnicode_AsUTF8(key);
    if (name == nullptr) {
      throw PyErrorSet{};
    }
    // The parameter count serves as the "not found" index, as no real slot can have it.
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
    // A filled slot means the parameter was already given by position, as in f(1, a=2) where `a`
    // is the first parameter.
    if (values_[idx] != nullptr) {
      throw_error(PyExc_TypeError, callee(sig) + " got multiple values for argument '" + name + "'");
    }
    // Keyword values follow the positional ones: with nargs = 2, the first name in kwnames has its
    // value at args[2].
    values_[idx] = args[nargs + k];
  }
  // Required parameters are the leading ones, so only the first num_required slots are looked at.
  // An explicit None counts as given, because its slot holds Py_None and not nullptr.
  for (std::size_t i = 0; i < sig.num_required; ++i) {
    if (values_[i] == nullptr) {
      throw_error(PyExc_TypeError, callee(sig) + " missing required argument '" + sig.params[i] + "' (pos " +
                                       std::to_string(i + 1) + ")");
    }
  }
}

std::string Where::describe() const {
  std::string out = callee(*sig) + " argument '" + sig->params[param] + "'";
  if (item) {
    out += " item " + std::to_string(*item);
  }
  return out;
}

void Where::type_error(PyObject* got, const std::string& expected) const {
  throw_error(PyExc_TypeError, describe() + " must be " + expected + ", not " + type_name(Py_TYPE(got)));
}

// The span points into the bytes object and holds no reference, so the caller must keep the object
// alive while using it. Subclasses of bytes pass the check; bytearray and memoryview do not.
std::span<const std::uint8_t> bytes_arg(PyObject* o, const Where& w) {
  if (!PyBytes_Check(o)) {
    w.type_error(o, "bytes");
  }
  return {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o)), static_cast<std::size_t>(PyBytes_GET_SIZE(o))};
}

namespace {

// The UTF-8 form of a `str`, which the interpreter keeps with the object.
std::string_view utf8_of(PyObject* o, const Where& w) {
  if (!PyUnicode_Check(o)) {
    w.type_error(o, "str");
  }
  Py_ssize_t n = 0;
  // The length is taken explicitly so that embedded NUL characters survive. A str with lone
  // surrogates has no UTF-8 form and fails here with Python's encoding error.
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) {
    throw PyErrorSet{};
  }
  return {s, static_cast<std::size_t>(n)};
}

}  // namespace

std::string str_arg(PyObject* o, const Where& w) { return std::string(utf8_of(o, w)); }

// The interpreter keeps its own UTF-8 copy of the str, which we cannot wipe; ours is.
types::SecretBytes secret_str_arg(PyObject* o, const Where& w) {
  const std::string_view s = utf8_of(o, w);
  return types::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string path_arg(PyObject* o, const Where& w) {
  // The lookup is made on the type, as PyOS_FSPath does it. Testing first gives the error that
  // names the argument, and also refuses bytes, which PyOS_FSPath would accept.
  if (!PyUnicode_Check(o) && PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__") == 0) {
    w.type_error(o, "str or os.PathLike");
  }
  Ref fs = Ref::steal(check(PyOS_FSPath(o)));
  // An object's __fspath__ may return bytes as well as str; only str is taken further.
  if (!PyUnicode_Check(fs.get())) {
    throw_error(PyExc_TypeError, w.describe() + ": the path must be str, not " + type_name(Py_TYPE(fs.get())));
  }
  // Uses the interpreter's file system encoding and error handler, so on POSIX a name that Python
  // decoded with surrogate escapes turns back into its original bytes.
  Ref encoded = Ref::steal(check(PyUnicode_EncodeFSDefault(fs.get())));
  return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// Runs the object's __bool__ or __len__, which may raise; -1 signals that and must not be read as
// true.
bool truth_arg(PyObject* o) {
  int r = PyObject_IsTrue(o);
  if (r < 0) {
    throw PyErrorSet{};
  }
  return r == 1;
}

std::uint64_t u64_arg(PyObject* o, const Where& w) {
  // Floats have no __index__ and are refused rather than truncated, while bool passes as a
  // subclass of int.
  if (!PyLong_Check(o) && !PyIndex_Check(o)) {
    w.type_error(o, "int");
  }
  Ref index = Ref::steal(check(PyNumber_Index(o)));
  // Negative values are caught first so that they get a message of their own instead of the "too
  // big" one below.
  if (PyObject_RichCompareBool(index.get(), Ref::steal(check(PyLong_FromLong(0))).get(), Py_LT) == 1) {
    throw_error(PyExc_OverflowError, w.describe() + ": can't convert negative int to unsigned");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // The all-ones result is ambiguous: it is the error marker, but also the correct value for
  // 18446744073709551615. Only a pending exception tells them apart; 18446744073709551616 sets
  // one, which is replaced by an error naming the argument.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    throw_error(PyExc_OverflowError, w.describe() + ": int too big to convert to an unsigned 64-bit integer");
  }
  return v;
}

SystemTime datetime_arg(PyObject* o, const Where& w) {
  auto* api = datetime_api();
  if (!PyObject_TypeCheck(o, api->DateTimeType)) {
    w.type_error(o, "datetime.datetime");
  }
  Ref tz = Ref::steal(check(PyObject_GetAttrString(o, "tzinfo")));
  if (tz.get() == Py_None) {
    throw_error(PyExc_TypeError, "expected a datetime with non-None tzinfo");
  }
  // Compares by equality, not identity, so a datetime.timezone with zero offset passes under
  // another name. Other tzinfo classes, such as ZoneInfo("UTC"), do not compare equal and are
  // refused.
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
  // The fields are summed as UTC time since 1970: 2000-01-01 00:00:01.5 is 10957 days plus 1.5
  // seconds, that is 946684801.5 seconds.
  return time_point_cast<system_clock::duration>(sys_days{ymd} + hours{hour} + minutes{minute} + seconds{second} +
                                                 microseconds{micro});
}

std::vector<Ref> sequence_arg(PyObject* o, const Where& w) {
  // A str is itself a sequence of one-character strings, so "ab" passed by mistake for a list
  // would otherwise be taken as the two items "a" and "b".
  if (PyUnicode_Check(o)) {
    throw_error(PyExc_TypeError, w.describe() + " must be a sequence, not str (a str is refused)");
  }
  if (!PySequence_Check(o)) {
    w.type_error(o, "a sequence");
  }
  // The size is read once. If the object shrinks while its items are fetched, PySequence_GetItem
  // fails and the references collected so far are released with the vector.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) {
    throw PyErrorSet{};
  }
  std::vector<Ref> items;
  items.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t k = 0; k < n; ++k) {
    // Each item is owned, so it stays alive even if the caller's list is changed afterwards.
    items.push_back(Ref::steal(check(PySequence_GetItem(o, k))));
  }
  return items;
}

PyObject* to_bytes(std::span<const std::uint8_t> data) {
  // Copies the data and returns a new reference. An empty span gives an empty bytes object even
  // when its data pointer is null.
  return check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                         static_cast<Py_ssize_t>(data.size())));
}

PyObject* to_str(std::string_view utf8) {
  return check(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "replace"));
}

PyObject* to_datetime(types::Timestamp t) { return to_datetime(t.to_system_time()); }

// Rounds down to the whole second, also before 1970: 1.5 seconds before the epoch becomes
// 1969-12-31 23:59:58. Plain truncation toward zero would give 23:59:59, and a negative time of
// day could follow.
PyObject* to_datetime(SystemTime t) {
  auto* api = datetime_api();
  using namespace std::chrono;
  const auto s = floor<seconds>(t);
  const auto days = floor<std::chrono::days>(s);
  const year_month_day ymd{days};
  const hh_mm_ss hms{s - days};
  return check(api->DateTime_FromDateAndTime(static_cast<int>(ymd.year()), static_cast<int>(unsigned(ymd.month())),
                                            static_cast<int>(unsigned(ymd.day())), static_cast<int>(hms.hours().count()),
                                            static_cast<int>(hms.minutes().count()),
                                            static_cast<int>(hms.seconds().count()), 0, api->TimeZone_UTC,
                                            api->DateTimeType));
}

PyObject* to_timedelta(types::Duration d) {
  auto* api = datetime_api();
  const auto secs = d.secs();
  // Splits into the days and seconds that timedelta stores: 90061 seconds become 1 day and 3661
  // seconds.
  return check(api->Delta_FromDelta(static_cast<int>(secs / 86400), static_cast<int>(secs % 86400), 0, 1,
                                    api->DeltaType));
}

PyObject* to_bool(bool b) { return Py_NewRef(b ? Py_True : Py_False); }

// ---- exceptions --------------------------------------------------------------------------------

namespace {

// The subclasses of Error, by the kinds they cover. Kinds not listed raise Error itself.
struct ErrorClass {
  const char* name;
  const char* doc;
  // An initializer_list does not own its elements. They last as long as the table because it is
  // initialised directly with nested braces; an entry filled by later assignment could be left
  // pointing at a dead array.
  std::initializer_list<ErrorKind> kinds;
};

// A row's index ties it to the class stored at the same index in ExceptionTypes::classes. The
// array size must follow the number of rows: a larger one leaves entries with a null name, which
// new_exception cannot use. A kind listed twice would raise the class of the earlier row.
const std::array<ErrorClass, 6> kErrorClasses{{
    {"MalformedError", "The input is not well-formed OpenPGP data: a packet, MPI, message or certificate is malformed.",
     {ErrorKind::MalformedPacket, ErrorKind::PacketTooLarge, ErrorKind::MalformedMPI, ErrorKind::MalformedMessage,
      ErrorKind::MalformedCert}},
    {"UnsupportedError", "The input uses an algorithm, packet type, signature type or certificate form that is not supported.",
     {ErrorKind::UnsupportedPacketType, ErrorKind::UnsupportedHashAlgorithm, ErrorKind::UnsupportedPublicKeyAlgorithm,
      ErrorKind::UnsupportedEllipticCurve, ErrorKind::UnsupportedSymmetricAlgorithm,
      ErrorKind::UnsupportedAEADAlgorithm, ErrorKind::UnsupportedCompressionAlgorithm,
      ErrorKind::UnsupportedSignatureType, ErrorKind::UnsupportedCert}},
    {"PolicyError", "The policy rejected an algorithm, packet or key as not secure enough.",
     {ErrorKind::PolicyViolation, ErrorKind::NoAcceptableHash, ErrorKind::ShortKeyID}},
    {"BadSignatureError", "A signature did not verify.", {ErrorKind::BadSignature}},
    {"DecryptionError", "Decryption failed: a wrong password or session key, or a manipulated message.",
     {ErrorKind::InvalidPassword, ErrorKind::InvalidSessionKey, ErrorKind::MissingSessionKey,
      ErrorKind::ManipulatedMessage}},
    {"KeyValidityError", "A key or certificate is not valid at the time in question: expired, not yet live, not bound or invalid.",
     {ErrorKind::Expired, ErrorKind::NotYetLive, ErrorKind::NoBindingSignature, ErrorKind::InvalidKey}},
}};

// Each non-null pointer is a strong reference that is not given back.
struct ExceptionTypes {
  PyObject* error = nullptr;
  std::array<PyObject*, kErrorClasses.size()> classes{};
  PyObject* panic = nullptr;
};

// Set once when the module (or an extension adopting its classes) initialises; the classes live
// for the rest of the process.
ExceptionTypes g_types;

std::string_view io_kind_name(IoErrorKind k) {
  switch (k) {
    case IoErrorKind::Other: return "Other";
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
  }
  // Reached only by a value outside the enumerators above. With no default label, compilers can
  // warn when a new enumerator lacks a case.
  return "Other";
}

// The `kind` attribute: the engine kind's name, the I/O kind's name, or None for errors of other
// components.
Ref kind_value(const Error& e) {
  // An engine kind takes precedence over an I/O kind.
  if (auto k = e.kind()) {
    const auto name = error_kind_name(*k);
    return Ref::steal(check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
  }
  if (const IoError* io = e.io()) {
    const auto name = io_kind_name(io->kind());
    return Ref::steal(check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()))));
  }
  return Ref::borrow(Py_None);
}

// Returns a strong reference in addition to the one the module takes, since PyModule_AddObjectRef
// does not steal. That is why the failure path drops it. `base` and `dict` stay with the caller,
// and a null `dict` means no extra class attributes.
PyObject* new_exception(PyObject* module, const char* name, const char* doc, PyObject* base, PyObject* dict) {
  const std::string qualified = std::string("pypelvane.") + name;
  PyObject* t = check(PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, dict));
  if (PyModule_AddObjectRef(module, name, t) < 0) {
    Py_DECREF(t);
    throw PyErrorSet{};
  }
  return t;
}

}  // namespace

void create_exception_types(PyObject* module) {
  if (g_types.error != nullptr) {
    return;
  }
  ExceptionTypes t;
  // Puts kind = None on the class itself, so an Error raised directly from Python has the
  // attribute too; the subclasses inherit it.
  Ref dict = Ref::steal(check(PyDict_New()));
  if (PyDict_SetItemString(dict.get(), "kind", Py_None) < 0) {
    throw PyErrorSet{};
  }
  // Must come first, as the loop below passes this class as the base of the others.
  t.error = new_exception(module, "Error",
                          "An OpenPGP operation failed. ``kind`` names the engine's error kind (for example "
                          "\"MalformedPacket\"), the input/output error kind (\"NotFound\"), or is None.",
                          PyExc_RuntimeError, dict.get());
  for (std::size_t i = 0; i < kErrorClasses.size(); ++i) {
    t.classes[i] = new_exception(module, kErrorClasses[i].name, kErrorClasses[i].doc, t.error, nullptr);
  }
  t.panic = new_exception(module, "PanicException",
                          "Raised when the library hits an internal invariant failure: a defect, never a consequence "
                          "of input.",
                          PyExc_BaseException, nullptr);
  // Published only once every class exists. A failure part way leaves g_types empty, so the
  // lookups never see a half-filled set.
  g_types = t;
}

// The module must already carry the classes under the names used in create_exception_types; a
// missing one raises AttributeError and leaves g_types as it was.
void adopt_exception_types(PyObject* module) {
  ExceptionTypes t;
  auto get = [&](const char* name) {
    PyObject* o = check(PyObject_GetAttrString(module, name));
    return o;  // kept for the rest of the process
  };
  t.error = get("Error");
  for (std::size_t i = 0; i < kErrorClasses.size(); ++i) {
    t.classes[i] = get(kErrorClasses[i].name);
  }
  t.panic = get("PanicException");
  g_types = t;
}

PyObject* panic_type() {
  PV_CHECK(g_types.panic != nullptr, "exception classes used before the module created them");
  return g_types.panic;
}

// Returns a borrowed reference. MalformedMPI, for example, is found in the first row and gives
// MalformedError; an error without an engine kind, such as an I/O error, falls through to Error.
PyObject* exception_type(const Error& e) {
  PV_CHECK(g_types.error != nullptr, "exception classes used before the module created them");
  if (auto k = e.kind()) {
    for (std::size_t i = 0; i < kErrorClasses.size(); ++i) {
      for (ErrorKind covered : kErrorClasses[i].kinds) {
        if (covered == *k) {
          return g_types.classes[i];
        }
      }
    }
  }
  return g_types.error;
}

void set_error(const Error& e) {
  // The tag is recognised by its address, so its value does not matter. An error that gained
  // context on the way takes the other branch, because restoring the bare exception would lose
  // that context.
  if (const auto* f = e.foreign(); f != nullptr && f->tag == &kPythonErrorTag && e.contexts().empty()) {
    PyObject* exc = static_cast<PyObject*>(f->payload.get());
    PyObject* tb = PyException_GetTraceback(exc);  // new reference or null
    // PyErr_Restore takes over all three references. The payload still owns its own, hence the new
    // ones for type and value; the traceback is already a new reference.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc), tb);
    return;
  }
  try {
    const std::string text = e.report();
    PyObject* type = exception_type(e);
    // Invalid UTF-8 in the report is replaced, so that a decoding failure cannot hide the real
    // error.
    Ref msg = Ref::steal(check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")));
    // The instance is built by hand, because `kind` has to be set on it before it is raised.
    Ref exc = Ref::steal(check(PyObject_CallOneArg(type, msg.get())));
    Ref kind = kind_value(e);
    if (PyObject_SetAttrString(exc.get(), "kind", kind.get()) < 0) {
      throw PyErrorSet{};
    }
    PyErr_SetObject(type, exc.get());
  } catch (const PyErrorSet&) {
    // The exception raised while building the error stands in for it.
  }
}

void raise(const Error& e) {
  set_error(e);
  throw PyErrorSet{};
}

// Reverses set_error: the exception becomes the payload of a ForeignError under kPythonErrorTag,
// so it can pass through the engine and be raised again as the same object.
Error fetch_python_error() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  // The fetched value may still be a bare argument or null; normalising makes it a real exception
  // instance, which the calls below need.
  PyErr_NormalizeException(&type, &value, &tb);
  if (value == nullptr) {
    Py_XDECREF(type);
    Py_XDECREF(tb);
    // Without the tag, set_error raises this as an ordinary Error carrying the text.
    return Error(ForeignError{"unknown Python error", nullptr, nullptr});
  }
  if (tb != nullptr) {
    // Only `value` is kept, so the traceback has to travel on it; set_error reads it back from
    // there.
    PyException_SetTraceback(value, tb);
  }
  Py_XDECREF(type);
  Py_XDECREF(tb);
  std::string text = "Python exception";
  // Calling str() may run Python code and fail. The default text then stays, and the error it
  // raised is cleared below.
  if (PyObject* s = PyObject_Str(value)) {
    if (const char* u = PyUnicode_AsUTF8(s)) {
      text = u;
    }
    Py_DECREF(s);
  }
  PyErr_Clear();
  // The payload takes over the reference from PyErr_Fetch. Its last copy may be dropped on a
  // thread without the interpreter lock, so the deleter acquires the lock itself; that also works
  // when the thread already holds it.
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

void stop_iteration() {
  PyErr_SetNone(PyExc_StopIteration);
  throw PyErrorSet{};
}

// Must be called from inside a catch block, as the bare rethrow ends the process when no exception
// is active. The std::exception handler has to stay behind the more specific ones, which it would
// otherwise swallow.
void translate_current_exception() noexcept {
  try {
    throw;
  } catch (const PyErrorSet&) {
    // Returning null to the interpreter without an exception set would surface as an unrelated
    // SystemError.
    if (!PyErr_Occurred()) {
      PyErr_SetString(panic_type(), "an error was signalled without an exception");
    }
  } catch (nb::python_error& e) {
    e.restore();
  } catch (const nb::builtin_exception& e) {
    PyObject* type = PyExc_RuntimeError;
    switch (e.type()) {
      case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
      case nb::exception_type::index_error: type = PyExc_IndexError; break;
      case nb::exception_type::key_error: type = PyExc_KeyError; break;
      case nb::exception_type::value_error: type = PyExc_ValueError; break;
      case nb::exception_type::type_error: type = PyExc_TypeError; break;
      case nb::exception_type::buffer_error: type = PyExc_BufferError; break;
      case nb::exception_type::import_error: type = PyExc_ImportError; break;
      case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
      // nanobind's remaining kinds keep RuntimeError.
      default: break;
    }
    PyErr_SetString(type, e.what());
  } catch (const nb::cast_error&) {
    PyErr_SetString(PyExc_TypeError, "a value could not be converted");
  } catch (const InvariantViolation& e) {
    PyErr_SetString(panic_type(), e.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    // Any other C++ exception counts as an internal defect. PanicException derives from
    // BaseException, so an `except Exception` block does not catch it.
    PyErr_SetString(panic_type(), e.what());
  } catch (...) {
    PyErr_SetString(panic_type(), "unknown C++ exception");
  }
}

}  // namespace pypelvane::py
