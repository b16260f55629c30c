// The binder: every Python callable of the module — module functions, methods, static methods,
// constructors and read-only properties — is one typed C++ function plus its parameter names and
// doc string, listed as a row of its module's or class's registration table (at the end).
//
//   std::string armor(std::span<const std::uint8_t> data, PyArmorKind kind);
//   py::function<&armor>("armor", {"data", "kind"}, "Wrap ``data`` in ASCII armor ...")
//
//   std::size_t pile_len(const PyPacketPile& self);
//   py::method<&pile_len>("__len__", {}, "")
//
// The doc strings written here are the only copy: tools/stubdoc.py writes them into the type
// stubs.
//
// From that the binder makes the fast-call entry point, the parameter binding, the text signature
// the interpreter shows ("armor(data, kind)\n--\n\n..."), and the method definition. Parameters:
// a plain name is required; "name=text" is optional and shows `text` as its default (the C++
// parameter is then a std::optional or a std::vector, empty when the argument is missing); "*"
// makes the following parameters keyword-only.
//
// Each C++ parameter type has one conversion rule (Arg<T> below): std::span<const uint8_t>
// (bytes only, borrowed), std::string (str only), Path (str or os.PathLike), bool (truth value),
// std::uint64_t (int, unsigned), SystemTime (aware UTC datetime), std::optional<T> (None or T),
// std::vector<T> (any sequence but str, element by element), Object (any object), Callable (a
// callable object), SecretBytes (str only, as UTF-8 in memory that is wiped: passwords),
// Explicit<T> (an optional parameter whose default is not None), and a const
// reference to (or a copy of) a class bound with nanobind (an instance of exactly that class).
// Results come back through one rule too (to_python below); a Result is unwrapped, its error
// raised as the exception class of its kind.
//
// Definitions flagged `ReleaseGil` run the C++ function without the interpreter lock: the
// arguments are converted first and the result afterwards, with the lock held. Such functions
// must not touch Python objects: they take them as `const py::Object&` or `const py::Callable&`
// (never by value, whose copy would change a reference count without the lock), call back into
// Python under py::Gil, and return the bytes they write as a BytesOut, which the binder
// finishes with the lock.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "bindings/frame/frame.h"
#include "openpgp/types/sink.h"

namespace pypelvane::py {

namespace nb = nanobind;

// A file-system path: `str` or an os.PathLike whose __fspath__ returns `str`.
struct Path {
  std::string value;
};

// An optional parameter whose default is something other than None: `given` tells an omitted
// argument (false) from one passed, None included (then `value` is empty).
template <class T>
struct Explicit {
  bool given = false;
  std::optional<T> value;
};

// Any Python object, owned.
using Object = nb::object;

// A callable Python object, owned. It cannot be copied: a copy made without the interpreter lock
// would change the object's reference count without it (take it as `const py::Callable&`).
struct Callable {
  nb::object fn;

  Callable(nb::object f) : fn(std::move(f)) {}
  Callable(Callable&&) noexcept = default;
  Callable(const Callable&) = delete;
  Callable& operator=(const Callable&) = delete;
};

// The bytes object a callable returns, written in place by a function that runs without the
// interpreter lock. Making one takes the lock for that moment (so make it before taking any lock
// of your own); the binder finishes it with the lock when it converts the result, and one that is
// dropped unfinished (a failure) drops its object under the lock.
//
//   Result<py::BytesOut> sign(...) {          // bound with py::ReleaseGil
//     py::BytesOut out(expected_size);
//     PV_TRY(write_message(out));
//     return out;
//   }
class BytesOut final : public types::Sink {
 public:
  explicit BytesOut(std::size_t capacity);
  static BytesOut copy_of(std::span<const std::uint8_t> data);
  BytesOut(BytesOut&& o) noexcept : obj_(std::exchange(o.obj_, nullptr)), sink_(std::move(o.sink_)) {}
  BytesOut& operator=(BytesOut&&) = delete;
  ~BytesOut() override;

  Status write(std::span<const std::uint8_t> data) override { return sink_.write(data); }
  // Filling in place: the room left in the object, and claiming `n` octets of it as written.
  std::span<std::uint8_t> room() const { return sink_.room(); }
  void advance(std::size_t n) { sink_.advance(n); }

  // With the interpreter lock: the bytes object holding everything written (a new reference).
  PyObject* finish() &&;

 private:
  PyObject* obj_;
  types::RegionSink sink_;
};

// The parameter list of a callable: names, "name=default", "*".
using Params = std::vector<const char*>;

enum Flags : unsigned {
  kNone = 0,
  ReleaseGil = 1,  // run the C++ function without the interpreter lock
};

// Takes the interpreter lock back inside a function that runs without it.
using Gil = nb::gil_scoped_acquire;

namespace detail {

// ---- argument conversions --------------------------------------------------------------------

// Classes bound with nanobind (the fallback): an instance of exactly that class, passed by
// reference to the object's own value.
template <class T>
struct Arg {
  using Stored = const T*;
  static Stored get(PyObject* o, const Where& w) {
    nb::handle type = nb::type<T>();
    PV_CHECK(type.is_valid(), "argument of a class that is not bound");
    if (Py_TYPE(o) != reinterpret_cast<PyTypeObject*>(type.ptr()) || !nb::inst_ready(o)) {
      w.type_error(o, type_name(reinterpret_cast<PyTypeObject*>(type.ptr())));
    }
    return nb::inst_ptr<T>(o);
  }
  static const T& pass(Stored s) { return *s; }
};

template <>
struct Arg<std::span<const std::uint8_t>> {
  using Stored = std::span<const std::uint8_t>;
  static Stored get(PyObject* o, const Where& w) { return bytes_arg(o, w); }
  static Stored pass(Stored s) { return s; }
};

template <>
struct Arg<std::string> {
  using Stored = std::string;
  static Stored get(PyObject* o, const Where& w) { return str_arg(o, w); }
  static Stored&& pass(Stored& s) { return std::move(s); }
};

template <>
struct Arg<types::SecretBytes> {
  using Stored = types::SecretBytes;
  static Stored get(PyObject* o, const Where& w) { return secret_str_arg(o, w); }
  static Stored&& pass(Stored& s) { return std::move(s); }
};

template <>
struct Arg<Path> {
  using Stored = Path;
  static Stored get(PyObject* o, const Where& w) { return {path_arg(o, w)}; }
  static Stored&& pass(Stored& s) { return std::move(s); }
};

template <>
struct Arg<bool> {
  using Stored = bool;
  static Stored get(PyObject* o, const Where&) { return truth_arg(o); }
  static Stored pass(Stored s) { return s; }
};

template <>
struct Arg<std::uint64_t> {
  using Stored = std::uint64_t;
  static Stored get(PyObject* o, const Where& w) { return u64_arg(o, w); }
  static Stored pass(Stored s) { return s; }
};

template <>
struct Arg<SystemTime> {
  using Stored = SystemTime;
  static Stored get(PyObject* o, const Where& w) { return datetime_arg(o, w); }
  static Stored pass(Stored s) { return s; }
};

// Taken as `const py::Object&` the object is not copied, so a function that runs without the
// interpreter lock can hold it and use it under py::Gil.
template <>
struct Arg<Object> {
  using Stored = Object;
  static Stored get(PyObject* o, const Where&) { return nb::borrow(o); }
  static const Stored& pass(Stored& s) { return s; }
};

template <>
struct Arg<Callable> {
  using Stored = Callable;
  static Stored get(PyObject* o, const Where& w) {
    if (PyCallable_Check(o) == 0) {
      w.type_error(o, "callable");
    }
    return {nb::borrow(o)};
  }
  static const Stored& pass(Stored& s) { return s; }
};

template <class T>
struct Arg<std::optional<T>> {
  using Inner = Arg<T>;
  using Stored = std::optional<typename Inner::Stored>;
  static Stored missing() { return std::nullopt; }
  static Stored get(PyObject* o, const Where& w) {
    if (o == Py_None) {
      return std::nullopt;
    }
    return Inner::get(o, w);
  }
  // Passed on in place when the element is stored as itself: moved when the element rule moves
  // (strings), by const reference when it lends (Python objects, which are not copied).
  static decltype(auto) pass(Stored& s) {
    using InnerPass = decltype(Inner::pass(*s));
    if constexpr (std::is_same_v<typename Inner::Stored, T> && std::is_lvalue_reference_v<InnerPass>) {
      return static_cast<const Stored&>(s);
    } else if constexpr (std::is_same_v<typename Inner::Stored, T>) {
      return static_cast<Stored&&>(s);
    } else {
      return s ? std::optional<T>(Inner::pass(*s)) : std::optional<T>();
    }
  }
};

template <class T>
struct Arg<Explicit<T>> {
  using Inner = Arg<std::optional<T>>;
  struct Stored {
    bool given;
    typename Inner::Stored value;
  };
  static Stored missing() { return {false, Inner::missing()}; }
  static Stored get(PyObject* o, const Where& w) { return {true, Inner::get(o, w)}; }
  static Explicit<T> pass(Stored& s) { return {s.given, std::optional<T>(Inner::pass(s.value))}; }
};

// The elements stay referenced until the call is over: a converted element may point into its
// object (a bound class), and a sequence may make its elements afresh on each access.
template <class T>
struct Arg<std::vector<T>> {
  using Inner = Arg<T>;
  struct Stored {
    std::vector<Ref> elements;
    std::vector<typename Inner::Stored> converted;
  };
  static Stored missing() { return {}; }
  static Stored get(PyObject* o, const Where& w) {
    Stored out{sequence_arg(o, w), {}};
    out.converted.reserve(out.elements.size());
    for (std::size_t i = 0; i < out.elements.size(); ++i) {
      out.converted.push_back(Inner::get(out.elements[i].get(), w.element(i)));
    }
    return out;
  }
  static std::vector<T> pass(Stored& s) {
    std::vector<T> out;
    out.reserve(s.converted.size());
    for (auto& v : s.converted) {
      out.push_back(Inner::pass(v));
    }
    return out;
  }
};

template <class P>
using ArgOf = Arg<std::remove_cvref_t<P>>;

// ---- result conversions ----------------------------------------------------------------------

// An engine Result (std::expected or a type built on it, carrying an engine Error).
template <class V>
concept EngineResult = requires {
  typename V::value_type;
  typename V::error_type;
  requires std::is_same_v<typename V::error_type, Error>;
};
template <class T>
struct is_result : std::bool_constant<EngineResult<T>> {};
template <class T, bool = EngineResult<T>>
struct ResultValue {
  using type = T;
};
template <class T>
struct ResultValue<T, true> {
  using type = typename T::value_type;
};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <class T>
PyObject* to_python(T&& v) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, PyObject*>) {
    return v;  // a new reference
  } else if constexpr (std::is_base_of_v<nb::object, V>) {
    V owned(std::forward<T>(v));
    return owned.release().ptr();
  } else if constexpr (requires { std::move(v).finish(); }) {
    // Results made without the interpreter lock that are finished with it (BytesOut).
    return to_python(std::move(v).finish());
  } else if constexpr (is_result<V>::value) {
    if (!v) {
      raise(v.error());
    }
    if constexpr (std::is_void_v<typename V::value_type>) {
      return Py_NewRef(Py_None);
    } else {
      return to_python(std::move(*v));
    }
  } else if constexpr (std::is_same_v<V, bool>) {
    return to_bool(v);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    return check(PyLong_FromLongLong(static_cast<long long>(v)));
  } else if constexpr (std::is_integral_v<V>) {
    return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v)));
  } else if constexpr (std::is_same_v<V, std::string>) {
    return to_str(v);
  } else if constexpr (std::is_same_v<V, std::vector<std::uint8_t>>) {
    return to_bytes(v);
  } else if constexpr (std::is_same_v<V, types::Timestamp> || std::is_same_v<V, SystemTime>) {
    return to_datetime(v);
  } else if constexpr (std::is_same_v<V, types::Duration>) {
    return to_timedelta(v);
  } else if constexpr (is_optional<V>::value) {
    if (!v) {
      return Py_NewRef(Py_None);
    }
    return to_python(std::move(*v));
  } else if constexpr (is_vector<V>::value) {
    Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(v.size()))));
    for (std::size_t i = 0; i < v.size(); ++i) {
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(std::move(v[i])));
    }
    return list.release();
  } else {
    // A value of a class bound with nanobind.
    return nb::cast(V(std::forward<T>(v)), nb::rv_policy::move).release().ptr();
  }
}

// ---- definitions -----------------------------------------------------------------------------

// What the binder keeps for one callable; lives for the rest of the process.
struct Definition {
  PyMethodDef md{};
  std::string name;
  std::string qualified;  // shown in argument errors: "armor", "PacketPile.from_file"
  std::string doc;
  std::vector<std::string> names;
  std::vector<const char*> name_ptrs;
  Signature sig{};
  unsigned flags = 0;
};

enum class Form { Function, Method, Constructor };

// Parses the parameter list and writes the text signature; the doc string starts with it.
Definition* make_definition(Form form, std::string_view name, std::string_view qualified,
                            const Params& params, std::string_view doc, unsigned flags,
                            std::size_t arity);

template <class F>
struct Traits;
template <class R, class... A>
struct Traits<R (*)(A...)> {
  using Ret = R;
  using Params = std::tuple<A...>;
};
template <class R, class... A>
struct Traits<R (*)(A...) noexcept> : Traits<R (*)(A...)> {};

template <class Fn>
decltype(auto) maybe_without_gil(bool release, Fn&& fn) {
  if (!release) {
    return fn();
  }
  nb::gil_scoped_release unlocked;
  return fn();
}

// Converts the arguments and calls F (without the lock when asked). The first `Skip` parameters
// of F are the receiver, supplied by `head`.
template <auto F, std::size_t Skip, class Head, std::size_t... I>
typename Traits<decltype(F)>::Ret call_converted(const Definition& d, const Args& a, Head&& head,
                                                 std::index_sequence<I...>) {
  using Params = typename Traits<decltype(F)>::Params;
  using R = typename Traits<decltype(F)>::Ret;
  [[maybe_unused]] auto convert = [&](auto tag, std::size_t index) {
    using P = typename decltype(tag)::type;
    PyObject* o = a.raw(index);
    if (o == nullptr) {
      if constexpr (requires { ArgOf<P>::missing(); }) {
        return ArgOf<P>::missing();
      } else {
        invariant_failed("a required parameter has no argument");
      }
    }
    return ArgOf<P>::get(o, Where{&d.sig, index, std::nullopt});
  };
  // Braced initialisation converts the arguments from left to right.
  std::tuple<typename ArgOf<std::tuple_element_t<Skip + I, Params>>::Stored...> stored{
      convert(std::type_identity<std::tuple_element_t<Skip + I, Params>>{}, I)...};
  auto call = [&]() -> R {
    if constexpr (Skip == 0) {
      return F(ArgOf<std::tuple_element_t<Skip + I, Params>>::pass(std::get<I>(stored))...);
    } else {
      return F(head(), ArgOf<std::tuple_element_t<Skip + I, Params>>::pass(std::get<I>(stored))...);
    }
  };
  return maybe_without_gil((d.flags & ReleaseGil) != 0, call);
}

template <auto F, std::size_t Skip, class Head, class Seq>
PyObject* invoke(const Definition& d, const Args& a, Head&& head, Seq seq) {
  using R = typename Traits<decltype(F)>::Ret;
  if constexpr (std::is_void_v<R>) {
    call_converted<F, Skip>(d, a, head, seq);
    return Py_NewRef(Py_None);
  } else {
    return to_python(call_converted<F, Skip>(d, a, head, seq));
  }
}

template <auto F>
constexpr std::size_t arity = std::tuple_size_v<typename Traits<decltype(F)>::Params>;

// One definition per bound function.
template <auto F, Form K>
struct Entry {
  static inline const Definition* def = nullptr;

  static PyObject* function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
      Args a(def->sig, args, nargs, kwnames);
      return invoke<F, 0>(*def, a, 0, std::make_index_sequence<arity<F>>{});
    });
  }

  // Methods: the receiver is the first parameter of F, a reference to the bound class or a
  // nb::handle for the object itself.
  static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return guarded([&]() -> PyObject* {
      using Self = std::remove_cvref_t<std::tuple_element_t<0, typename Traits<decltype(F)>::Params>>;
      Args a(def->sig, args, nargs, kwnames);
      if constexpr (std::is_same_v<Self, nb::handle>) {
        return invoke<F, 1>(*def, a, [&] { return nb::handle(self); }, std::make_index_sequence<arity<F> - 1>{});
      } else {
        if (!nb::inst_ready(self)) {
          throw_error(PyExc_TypeError, def->qualified + "() called on an object that is not initialised");
        }
        Self* p = nb::inst_ptr<Self>(self);
        return invoke<F, 1>(*def, a, [&]() -> Self& { return *p; }, std::make_index_sequence<arity<F> - 1>{});
      }
    });
  }

  // Constructors: tp_init of the class; F returns the new value.
  static int init(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* r = guarded([&]() -> PyObject* {
      using Ret = std::remove_cvref_t<typename Traits<decltype(F)>::Ret>;
      using Self = std::conditional_t<is_result<Ret>::value, typename ResultValue<Ret>::type, Ret>;
      if (nb::inst_ready(self)) {
        throw_error(PyExc_TypeError, def->qualified + "() objects are immutable and cannot be initialised again");
      }
      // Bring the call into fast-call form.
      std::vector<PyObject*> all;
      Ref kwnames;
      const Py_ssize_t n = PyTuple_GET_SIZE(args);
      for (Py_ssize_t i = 0; i < n; ++i) {
        all.push_back(PyTuple_GET_ITEM(args, i));
      }
      if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
        kwnames = Ref::steal(check(PyTuple_New(PyDict_GET_SIZE(kwargs))));
        Py_ssize_t pos = 0, k = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
          PyTuple_SET_ITEM(kwnames.get(), k++, Py_NewRef(key));
          all.push_back(value);
        }
      }
      Args a(def->sig, all.data(), n, kwnames.get());
      auto value = call_converted<F, 0>(*def, a, 0, std::make_index_sequence<arity<F>>{});
      Self* out = nb::inst_ptr<Self>(self);
      if constexpr (is_result<decltype(value)>::value) {
        new (out) Self(unwrap(std::move(value)));
      } else {
        new (out) Self(std::move(value));
      }
      nb::inst_mark_ready(self);
      return Py_NewRef(Py_None);
    });
    if (r == nullptr) {
      return -1;
    }
    Py_DECREF(r);
    return 0;
  }
};

// Makes the definition of F and hands it to F's entry point.
template <auto F, Form K>
Definition* define(std::string_view name, std::string_view qualified, const Params& params,
                   const char* doc, unsigned flags) {
  using E = Entry<F, K>;
  PV_CHECK(E::def == nullptr, "a callable is bound twice");
  Definition* d = make_definition(K, name, qualified, params, doc, flags, K == Form::Method ? arity<F> - 1 : arity<F>);
  if constexpr (K == Form::Method) {
    d->md.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::method));
  } else if constexpr (K == Form::Function) {
    d->md.ml_meth = reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&E::function));
  }
  E::def = d;
  return d;
}

// A read-only property: a getter called with the object, made into a `property` of the class.
struct PropertyRecord {
  PyMethodDef md{};
  std::string name;
  std::string qualified;  // "Cert.fingerprint"
  std::string doc;
  void (*fn)() = nullptr;  // the getter, R (*)(const Self&)
  unsigned flags = 0;
};

void add_property(nb::handle cls, PropertyRecord* r);
[[noreturn]] void wrong_receiver(const PropertyRecord& r, PyObject* self);

template <class Self, class R>
PyObject* get_property(PyObject* record, PyObject* self) noexcept {
  return guarded([&]() -> PyObject* {
    const auto& r = *static_cast<const PropertyRecord*>(PyCapsule_GetPointer(record, nullptr));
    if (!nb::isinstance<Self>(self) || !nb::inst_ready(self)) {
      wrong_receiver(r, self);
    }
    const Self& value = *nb::inst_ptr<Self>(self);
    const auto fn = reinterpret_cast<R (*)(const Self&)>(r.fn);
    return to_python(maybe_without_gil((r.flags & ReleaseGil) != 0, [&]() -> R { return fn(value); }));
  });
}

// "PacketPile.from_file"
std::string member_name(nb::handle cls, const char* name);
void add_function(nb::module_& m, Definition* d);
void add_method(nb::handle cls, Definition* d);
void add_static_method(nb::handle cls, Definition* d);

}  // namespace detail

// A module function.
template <auto F>
void def(nb::module_& m, const char* name, const Params& params, const char* doc,
         unsigned flags = kNone) {
  detail::add_function(m, detail::define<F, detail::Form::Function>(name, name, params, doc, flags));
}

// A method of a class bound with nanobind; the receiver is F's first parameter.
template <auto F>
void method(nb::handle cls, const char* name, const Params& params, const char* doc,
            unsigned flags = kNone) {
  detail::add_method(
      cls, detail::define<F, detail::Form::Method>(name, detail::member_name(cls, name), params, doc, flags));
}

// A static method of a class bound with nanobind.
template <auto F>
void static_method(nb::handle cls, const char* name, const Params& params, const char* doc,
                   unsigned flags = kNone) {
  detail::add_static_method(
      cls, detail::define<F, detail::Form::Function>(name, detail::member_name(cls, name), params, doc, flags));
}

// A read-only property of a class bound with nanobind: `get` reads it from the object, its
// result converted like a callable's. With ReleaseGil it runs without the interpreter lock.
template <class Self, class R>
void property(nb::handle cls, const char* name, R (*get)(const Self&), const char* doc, unsigned flags = kNone) {
  auto* r = new detail::PropertyRecord;  // lives as long as the class, that is, the process
  r->name = name;
  r->qualified = detail::member_name(cls, name);
  r->doc = doc;
  r->fn = reinterpret_cast<void (*)()>(get);
  r->flags = flags;
  r->md.ml_meth = reinterpret_cast<PyCFunction>(&detail::get_property<Self, R>);
  detail::add_property(cls, r);
}

// The constructor of a class: F makes the new value from the arguments. Pass `doc()` as the
// class's doc string and `slots()` as its type slots (nb::type_slots) when creating the class.
struct Constructor {
  const char* doc;
  const PyType_Slot* slots;
};

template <auto F>
Constructor init(const char* class_name, const Params& params, const char* class_doc) {
  const auto* d = detail::define<F, detail::Form::Constructor>(class_name, class_name, params, class_doc, kNone);
  auto* slots = new PyType_Slot[2]{
      {Py_tp_init, reinterpret_cast<void*>(&detail::Entry<F, detail::Form::Constructor>::init)}, {0, nullptr}};
  return {d->doc.c_str(), slots};
}

// ---- registration tables ---------------------------------------------------------------------
//
// What a module or class holds is a table of rows, each adding one callable, property or class
// (with its own table of members) to the scope it is given. A module adds its rows in the order
// of one list of names, which is the order of its attributes:
//
//   py::Table notation_table() {
//     return {py::class_<PyNotation>("Notation", py::init<&new_notation>("Notation", {"key", "value"}, "..."), {
//         py::property("key", &notation_key, "The notation's name."),
//         py::method<&notation_str>("__str__", {}, "The notation as key=value."),
//     })};
//   }
//   py::add(m, py::join({notation_table(), ...}), {"Notation", ...});

struct Row {
  std::string name;
  std::function<void(nb::handle scope)> add;
};
using Table = std::vector<Row>;

// Adds the rows to `scope` in table order.
void add(nb::handle scope, const Table& rows);
// Adds the rows to `scope` in the order of `names`, which lists every row once.
void add(nb::handle scope, const Table& rows, std::initializer_list<std::string_view> names);
// The rows of several tables, in order.
Table join(std::initializer_list<Table> tables);

template <auto F>
Row function(const char* name, Params params, const char* doc, unsigned flags = kNone) {
  return {name, [=](nb::handle scope) {
            nb::module_ m = nb::borrow<nb::module_>(scope);
            def<F>(m, name, params, doc, flags);
          }};
}

template <auto F>
Row method(const char* name, Params params, const char* doc, unsigned flags = kNone) {
  return {name, [=](nb::handle cls) { method<F>(cls, name, params, doc, flags); }};
}

template <auto F>
Row static_method(const char* name, Params params, const char* doc, unsigned flags = kNone) {
  return {name, [=](nb::handle cls) { static_method<F>(cls, name, params, doc, flags); }};
}

template <class Self, class R>
Row property(const char* name, R (*get)(const Self&), const char* doc, unsigned flags = kNone) {
  return {name, [=](nb::handle cls) { property(cls, name, get, doc, flags); }};
}

// A final class bound with nanobind and its members, with a constructor or none (then Python
// cannot make instances).
template <class T>
Row class_(const char* name, const char* doc, Table members) {
  return {name, [=](nb::handle scope) {
            nb::class_<T> cls(scope, name, doc, nb::is_final());
            add(cls, members);
          }};
}

template <class T>
Row class_(const char* name, Constructor ctor, Table members) {
  return {name, [=](nb::handle scope) {
            nb::class_<T> cls(scope, name, ctor.doc, nb::is_final(), nb::type_slots(ctor.slots));
            add(cls, members);
          }};
}

}  // namespace pypelvane::py
