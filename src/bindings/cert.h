// Registration of the certificate classes (Cert, Tsk, UserId) and of Sig.
#pragma once

#include <nanobind/nanobind.h>

namespace pypelvane::bindings {

namespace nb = nanobind;

void bind_cert(nb::module_& m);
void bind_tsk(nb::module_& m);
void bind_user_id(nb::module_& m);
void bind_sig(nb::module_& m);

}  // namespace pypelvane::bindings
