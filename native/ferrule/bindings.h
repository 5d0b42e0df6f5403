// Registration functions of the _ferrule module, one per group of module-level names.
// module.cpp calls them in load order; each lives in the binding file of its subsystem.
#pragma once

#include <pybind11/pybind11.h>

namespace ferrule {
namespace py = pybind11;

void bind_imports(py::module_& m);          // standard modules and NumPy as module names
void bind_sed_search(py::module_& m);       // _SED, _SED_WHY
void bind_color_defs(py::module_& m);       // COLOR_*, _color_enabled, ColorCorrect, color_descriptor, parse_color_correct
void bind_streams(py::module_& m);          // byte mode, _IN, _OUT
void bind_elog(py::module_& m);             // _elog
void bind_constants(py::module_& m);        // SR ... FRAME36
void bind_wsola(py::module_& m);            // sliding_window_view, SR_WSOLA_*, _wsola_to_buf, _wsola_from_buf, tempo_wsola
void bind_chain(py::module_& m);            // _SIGS, LitertChain
void bind_dec_inputs(py::module_& m);       // build_dec_inputs
void bind_rgb(py::module_& m);              // px_to_rgb888 ... px_to_rgb888_chunk
void bind_pcm_store(py::module_& m);        // _SlidingPCM
void bind_renderer(py::module_& m);         // Renderer
void bind_protocol_io(py::module_& m);      // read_exact, write_frame, emit
void bind_bundle_access(py::module_& m);    // _imx_toc ... _select_q8gd
void bind_staging(py::module_& m);          // _STAGED, _stage_dir, _drop_staged (+atexit), _release_staged, ... _resolve_shared_enc
void bind_cpu(py::module_& m);              // effective_cpu_count, default_threads
void bind_load_bundle(py::module_& m);      // load_bundle
void bind_main(py::module_& m);             // main
void bind_load_color_correct(py::module_& m);  // load_color_correct
void bind_run(py::module_& m);              // _run
void bind_serve(py::module_& m);            // _serve

// The module object, for code that calls module-level names after loading.
py::module_ this_module();

}  // namespace ferrule
