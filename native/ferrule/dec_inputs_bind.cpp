// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_dec_inputs(py::module_& m) {}

}  // namespace ferrule
