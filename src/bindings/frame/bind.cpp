#include "bindings/frame/bind.h"

namespace pypelvane::py::detail {

Definition* make_definition(Form form, std::string_view name, std::string_view qualified,
                            std::initializer_list<const char*> params, std::string_view doc, unsigned flags,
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
    if (param == "*") {
      keyword_only = true;
      continue;
    }
    const auto eq = param.find('=');
    d->names.emplace_back(param.substr(0, eq));
    if (eq == std::string_view::npos) {
      PV_CHECK(!optional_seen && !keyword_only, "required parameters come first");
      ++num_required;
    } else {
      optional_seen = true;
    }
    if (!keyword_only) {
      ++num_positional;
    }
  }
  PV_CHECK(d->names.size() == arity, "the parameter names do not match the function");
  text += ")\n--\n\n";
  text += doc;
  d->doc = std::move(text);
  for (const auto& n : d->names) {
    d->name_ptrs.push_back(n.c_str());
  }
  d->sig = Signature{d->qualified.c_str(), d->name_ptrs, num_positional, num_required};
  d->md.ml_name = d->name.c_str();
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
  nb::object descr = nb::steal(check(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &d->md)));
  if (PyObject_SetAttrString(cls.ptr(), d->name.c_str(), descr.ptr()) < 0) {
    throw PyErrorSet{};
  }
}

void add_static_method(nb::handle cls, Definition* d) {
  nb::object f = nb::steal(check(PyCFunction_NewEx(&d->md, nullptr, nullptr)));
  nb::object sm = nb::steal(check(PyStaticMethod_New(f.ptr())));
  if (PyObject_SetAttrString(cls.ptr(), d->name.c_str(), sm.ptr()) < 0) {
    throw PyErrorSet{};
  }
}

}  // namespace pypelvane::py::detail
