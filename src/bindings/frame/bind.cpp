/*
 * Builds the Python objects behind the templates of the header. Bytes results are written straight
 * into a Python bytes object, which is cut to size or joined with its overflow at the end.
 * Registration rows are run against a module or class. For each callable, a parameter list becomes
 * a heap-allocated record of names, counts and signature text; the add functions then wrap that
 * record in a Python object, which keeps pointing into it, so the record must neither move nor be
 * freed.
 */
#include "bindings/frame/bind.h"

#include <algorithm>
#include <cstring>

namespace pypelvane::py {

namespace {

PyObject* new_bytes(std::size_t capacity) {
  Gil gil;
  return check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity)));
}

std::span<std::uint8_t> contents(PyObject* bytes) {
  return {reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes))};
}

}  // namespace

// `obj_` is declared before `sink_`, so the object exists when `contents` takes the span over its
// buffer.
BytesOut::BytesOut(std::size_t capacity) : obj_(new_bytes(capacity)), sink_(contents(obj_)) {}

BytesOut BytesOut::copy_of(std::span<const std::uint8_t> data) {
  BytesOut out(data.size());
  std::memcpy(out.room().data(), data.data(), data.size());
  out.advance(data.size());
  return out;
}

BytesOut::~BytesOut() {
  // Null after a move or an in-place finish; the lock is then not taken at all.
  if (obj_ != nullptr) {
    Gil gil;
    Py_DECREF(obj_);
  }
}

PyObject* BytesOut::finish() && {
  const auto in_place = sink_.in_place();
  const auto spill = sink_.spill();
  if (spill.empty()) {
    // Ownership leaves `obj_` first: a failed resize frees the object and nulls `o`, and the
    // destructor would otherwise release it a second time.
    PyObject* o = std::exchange(obj_, nullptr);
    if (_PyBytes_Resize(&o, static_cast<Py_ssize_t>(in_place.size())) != 0) {
      throw PyErrorSet{};
    }
    return o;
  }
  // The output outgrew the object, so both parts are copied into a new one. `obj_` keeps the first
  // part alive during the copy and is released by the destructor.
  Ref joined = Ref::steal(check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(in_place.size() + spill.size()))));
  auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(joined.get()));
  std::memcpy(out, in_place.data(), in_place.size());
  std::memcpy(out + in_place.size(), spill.data(), spill.size());
  return joined.release();
}

void add(nb::handle scope, const Table& rows) {
  for (const Row& r : rows) {
    r.add(scope);
  }
}

void add(nb::handle scope, const Table& rows, std::initializer_list<std::string_view> names) {
  PV_CHECK(names.size() == rows.size(), "the order of a module lists every row once");
  for (std::string_view name : names) {
    const auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
    // Checked before `it` is used; the rows named earlier have already been added by then.
    PV_CHECK(it != rows.end(), "the order of a module names a row that is not there");
    it->add(scope);
  }
}

Table join(std::initializer_list<Table> tables) {
  Table out;
  for (const Table& t : tables) {
    out.insert(out.end(), t.begin(), t.end());
  }
  return out;
}

}  // namespace pypelvane::py

namespace pypelvane::py::detail {

Definition* make_definition(Form form, std::string_view name, std::string_view qualified,
                            const Params& params, std::string_view doc, unsigned flags,
                            std::size_t arity) {
  auto* d = new Definition;  // lives as long as the function object, that is, the process
  d->name = name;
  d->qualified = qualified;
  d->flags = flags;
  std::string text(name);
  text += '(';
  bool first = true;
  if (form == Form::Method) {
    text += "$self";
    first = false;
  }
  bool keyword_only = false;
  bool optional_seen = false;
  std::size_t num_positional = 0;
  std::size_t num_required = 0;
  for (const char* p : params) {
    const std::string_view param(p);
    if (!first) {
      text += ", ";
    }
    first = false;
    text += param;
    // The marker appears in the signature text but is no parameter: it adds no name and no count.
    // For "armor" with {"data", "*", "kind=None"} the text starts "armor(data, *, kind=None)", the
    // names are data and kind, and both counts are 1.
    if (param == "*") {
      keyword_only = true;
      continue;
    }
    const auto eq = param.find('=');
    d->names.emplace_back(param.substr(0, eq));
    if (eq == std::string_view::npos) {
      // The signature stores required parameters only as a count, so they must form a prefix of
      // the names. A parameter after "*" therefore needs a default.
      PV_CHECK(!optional_seen && !keyword_only, "required parameters come first");
      ++num_required;
    } else {
      optional_seen = true;
    }
    if (!keyword_only) {
      ++num_positional;
    }
  }
  // For a method, `arity` excludes the receiver, just as "$self" is left out of `names`.
  PV_CHECK(d->names.size() == arity, "the parameter names do not match the function");
  // This separator is what lets the interpreter split the signature from the doc string.
  text += ")\n--\n\n";
  text += doc;
  d->doc = std::move(text);
  // Runs only once `names` is complete: a growing vector relocates its strings, which would leave
  // earlier pointers dangling.
  for (const auto& n : d->names) {
    d->name_ptrs.push_back(n.c_str());
  }
  d->sig = Signature{d->qualified.c_str(), d->name_ptrs, num_positional, num_required};
  d->md.ml_name = d->name.c_str();
  // `ml_meth` is not set here; `define` fills it in for functions and methods, while a constructor
  // is reached through its type slot.
  d->md.ml_flags = METH_FASTCALL | METH_KEYWORDS;
  d->md.ml_doc = d->doc.c_str();
  return d;
}

std::string member_name(nb::handle cls, const char* name) {
  return type_name(reinterpret_cast<PyTypeObject*>(cls.ptr())) + "." + name;
}

void add_function(nb::module_& m, Definition* d) {
  nb::object module_name = nb::getattr(m, "__name__");
  m.attr(d->name.c_str()) = nb::steal(check(PyCFunction_NewEx(&d->md, nullptr, module_name.ptr())));
}

void add_method(nb::handle cls, Definition* d) {
  // The descriptor itself rejects receivers of another type, so the entry point only has to check
  // that the instance is initialised.
  nb::object descr = nb::steal(check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &d->md)));
  if (PyObject_SetAttrString(cls.ptr(), d->name.c_str(), descr.ptr()) < 0) {
    throw PyErrorSet{};
  }
}

void add_property(nb::handle cls, PropertyRecord* r) {
  r->md.ml_name = r->name.c_str();
  r->md.ml_flags = METH_O;
  r->md.ml_doc = r->doc.c_str();
  // The capsule becomes the getter's bound self, so `get_property` receives the record first and
  // the instance second. Its name is null, and the lookup there must pass null too.
  nb::object record = nb::steal(check(PyCapsule_New(r, nullptr, nullptr)));
  nb::object getter = nb::steal(check(PyCFunction_NewEx(&r->md, record.ptr(), nullptr)));
  nb::object doc = nb::steal(check(PyUnicode_FromString(r->doc.c_str())));
  // The two None arguments are the setter and deleter, which makes the property read-only.
  nb::object prop = nb::steal(check(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyProperty_Type),
                                                                 getter.ptr(), Py_None, Py_None, doc.ptr(), nullptr)));
  if (PyObject_SetAttrString(cls.ptr(), r->name.c_str(), prop.ptr()) < 0) {
    throw PyErrorSet{};
  }
}

void wrong_receiver(const PropertyRecord& r, PyObject* self) {
  throw_error(PyExc_TypeError, r.qualified + " read from " + type_name(Py_TYPE(self)) + ", which is not initialised or not of the class");
}

void add_static_method(nb::handle cls, Definition* d) {
  nb::object f = nb::steal(check(PyCFunction_NewEx(&d->md, nullptr, nullptr)));
  nb::object sm = nb::steal(check(PyStaticMethod_New(f.ptr())));
  if (PyObject_SetAttrString(cls.ptr(), d->name.c_str(), sm.ptr()) < 0) {
    throw PyErrorSet{};
  }
}

}  // namespace pypelvane::py::detail
