// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_load_bundle(py::module_& m) {}

}  // namespace ferrule
