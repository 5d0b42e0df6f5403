// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_color_defs(py::module_& m) {}
void bind_rgb(py::module_& m) {}
void bind_load_color_correct(py::module_& m) {}

}  // namespace ferrule
