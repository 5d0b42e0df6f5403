// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_wsola(py::module_& m) {}

}  // namespace ferrule
