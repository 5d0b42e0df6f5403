// Python names of the command line and start-up: main and _run.
#include "bindings.h"
#include "program.h"

namespace ferrule {

void bind_main(py::module_& m) {
  m.def("main", &program_main, py::arg("argv"),
        "Run the render host with an argument vector (program name first); returns the exit status.");
}

void bind_run(py::module_& m) {
  m.def("_run", &program_run, py::arg("bundle"), py::arg("engine"), py::arg("threads"),
        "Load the bundle and colour correction, build the chain and renderer, and serve.");
}

}  // namespace ferrule
