// Command line and start-up of the render_stream_ferrule program.
#pragma once

#include <pybind11/pybind11.h>

namespace ferrule {
namespace py = pybind11;

inline constexpr const char* USAGE =
    "usage: render_stream_ferrule render-stream <bundle> [--engine <dir|.engine>] [--threads N]";

// main(argv): scans the command line, resolves the thread count and runs the host. Returns
// the exit status: 2 without a bundle, else the serving status. Catches nothing.
py::object program_main(py::object argv);

// _run(bundle, engine, threads): loads the bundle and colour correction, builds the chain and
// the renderer, and serves. Returns the serving status. Catches nothing.
py::object program_run(py::object bundle, py::object engine, py::object threads);

}  // namespace ferrule
