// Python face of the decoder input layout: build_dec_inputs.
#include <pybind11/numpy.h>

#include <climits>
#include <vector>

#include "bindings.h"
#include "constants.h"
#include "dec_inputs.h"

namespace ferrule {

namespace {

// One latent as LC contiguous float32 planes. NumPy's reshape sees the latent first, so a
// latent of the wrong size fails with NumPy's own message; other float types are converted.
py::array_t<float> latent_planes(const py::module_& numpy, py::handle lat) {
  py::object planes = numpy.attr("reshape")(lat, py::make_tuple(LC, PLANE));
  return numpy.attr("ascontiguousarray")(planes, py::arg("dtype") = numpy.attr("float32"));
}

// The latent count as range() reads it: anything with __index__, else range's type error.
long long block_count(py::handle blk) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(blk.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (overflow) return overflow > 0 ? LLONG_MAX : 0;  // too many: the index error comes first
  return v;
}

py::tuple build(py::object lats, py::object blk_obj, py::object prev_lat) {
  auto numpy = py::module_::import("numpy");
  const long long blk = block_count(blk_obj);
  const bool has_prev = !prev_lat.is_none();

  // Every latent is fetched and checked in record order before anything is allocated, so
  // the first failing latent raises, as it would while filling the records.
  std::vector<py::array_t<float>> held;
  py::array_t<float> prev;
  for (long long j = 0; j < blk; ++j) {
    held.push_back(latent_planes(numpy, lats[py::int_(j)]));
    if (j == 0 && has_prev) prev = latent_planes(numpy, prev_lat);
  }
  std::vector<const float*> src;
  for (auto& a : held) src.push_back(a.data());

  const long count = static_cast<long>(held.size());
  const long n = dec_input_count(count, has_prev);
  py::array_t<float> xs({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(DEC_CHANNELS),
                         static_cast<py::ssize_t>(LH), static_cast<py::ssize_t>(LW)});
  float* out = xs.mutable_data();
  const float* prev_data = has_prev ? prev.data() : nullptr;
  {
    // Plain copies between arrays this call holds references to (held, prev, xs), so other
    // Python threads may run meanwhile.
    py::gil_scoped_release nogil;
    build_dec_inputs(src.data(), count, prev_data, out);
  }
  return py::make_tuple(std::move(xs), n);
}

}  // namespace

void bind_dec_inputs(py::module_& m) {
  m.def("build_dec_inputs", &build, py::arg("lats"), py::arg("blk"), py::arg("prev_lat"),
        "Decoder inputs (n, 36, LH, LW) for the first blk latents, in display order, and n.");
}

}  // namespace ferrule
