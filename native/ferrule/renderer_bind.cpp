// Python face of Renderer: constructor, fields as read-only attributes, methods.
#include "bindings.h"
#include "renderer.h"

namespace ferrule {

namespace {

// A chunk index from Python: any int (bool included); out of the schedule's range is an
// OverflowError whatever its size, anything else a TypeError.
int64_t chunk_index(const py::object& ci) {
  // PyLong_Check admits int subclasses, so True and False pass as 1 and 0; floats and strings stop
  // here.
  if (!PyLong_Check(ci.ptr())) throw py::type_error("chunk index must be an int");
  int overflow = 0;
  // Values beyond long long do not raise here: overflow is set to +1 or -1 and -1 is returned.
  long long v = PyLong_AsLongLongAndOverflow(ci.ptr(), &overflow);
  // A result of -1 is an error only when one is pending; a genuine -1 index goes on to the range
  // check.
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  // An index too large to read is pinned one step past MAX_CHUNK_INDEX on its own side, so
  // checked_chunk_index meets it like any other out-of-range value.
  if (overflow != 0) v = overflow > 0 ? sched::MAX_CHUNK_INDEX + 1 : -sched::MAX_CHUNK_INDEX - 1;
  return checked_chunk_index(v);
}

}  // namespace

// Every field is read-only from Python, and each method taking a chunk index passes the Python int
// through chunk_index before it reaches the C++ int64 parameter.
void bind_renderer(py::module_& m) {
  py::class_<Renderer>(m, "Renderer")
      .def(py::init<py::object, py::object>(), py::arg("chain"), py::arg("cc") = py::none())
      .def_readonly("chain", &Renderer::chain)
      .def_readonly("cc", &Renderer::cc)
      .def_readonly("rgb_threads", &Renderer::rgb_threads)
      .def_readonly("_pcm", &Renderer::pcm)
      .def_readonly("buf", &Renderer::buf)
      .def_readonly("buf_base", &Renderer::buf_base)
      .def_readonly("fed_samples", &Renderer::fed_samples)
      .def_readonly("audio_compaction_samples", &Renderer::audio_compaction_samples)
      .def_readonly("ci", &Renderer::ci)
      .def_readonly("hist", &Renderer::hist)
      .def_readonly("prev_lat", &Renderer::prev_lat)
      .def_readonly("px_frame", &Renderer::px_frame)
      .def_readonly("_c_wall", &Renderer::c_wall)
      .def_readonly("_c_n", &Renderer::c_n)
      .def("reset", &Renderer::reset)
      .def("feed", &Renderer::feed, py::arg("pcm"))
      .def("ready_chunks", &Renderer::ready_chunks)
      .def("flush_chunks", &Renderer::flush_chunks)
      .def("rtf", &Renderer::rtf)
      .def("_sync_audio", &Renderer::sync_audio)
      .def_static("_need", [](const py::object& ci) { return Renderer::need(chunk_index(ci)); }, py::arg("ci"))
      .def("_window", [](const Renderer& r, const py::object& ci) { return r.window(chunk_index(ci)); }, py::arg("ci"))
      .def("_process_chunk", [](Renderer& r, const py::object& ci) { return r.process_chunk(chunk_index(ci)); },
           py::arg("ci"))
      .def("_trim_audio", &Renderer::trim_audio);
}

}  // namespace ferrule
