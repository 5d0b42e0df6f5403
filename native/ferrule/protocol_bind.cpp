// Python names of the step protocol: read_exact, write_frame, emit and _serve.
#include "bindings.h"
#include "protocol.h"

namespace ferrule {

// Registers the three stream helpers; each looks up the module's _IN or _OUT at call time, so
// rebinding those attributes redirects them.
void bind_protocol_io(py::module_& m) {
  m.def("read_exact", &read_exact, py::arg("n"),
        "Read exactly n bytes from _IN; None when the input ends first.");
  m.def("write_frame", &write_frame, py::arg("idx"), py::arg("rgb"),
        "Write one frame record to _OUT: the index as int32 little-endian, then the pixel bytes.");
  // An empty frame list writes nothing and skips the flush.
  m.def("emit", &emit, py::arg("frames"),
        "Write every (idx, rgb) record to _OUT in order and flush once if there was any.");
}

void bind_serve(py::module_& m) {
  // The status is 0 when input ends, even inside an audio payload, and 1 for a step word above the
  // sample limit that is neither flush nor reset.
  m.def("_serve", &serve, py::arg("renderer"), py::arg("nm"),
        "Announce READY and answer step requests until end of input (0) or a desync (1).");
}

}  // namespace ferrule
