// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_main(py::module_& m) {}
void bind_run(py::module_& m) {}

}  // namespace ferrule
