// Placeholder until this subsystem's names are built.
#include "bindings.h"

namespace ferrule {

void bind_pcm_store(py::module_& m) {}

}  // namespace ferrule
