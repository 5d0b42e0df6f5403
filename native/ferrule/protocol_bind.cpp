// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_protocol_io(py::module_& m) {}
void bind_serve(py::module_& m) {}

}  // namespace ferrule
