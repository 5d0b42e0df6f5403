// Registration steps inside the bundle subsystem's binding functions, in load order.
#pragma once

#include <pybind11/pybind11.h>

namespace ferrule::bundle {
namespace py = pybind11;

void bind_q8gd(py::module_& m);        // COMBINED_MEMBER ... _select_q8gd
void bind_shared_enc(py::module_& m);  // _declared_base_sha, _resolve_shared_enc

}  // namespace ferrule::bundle
