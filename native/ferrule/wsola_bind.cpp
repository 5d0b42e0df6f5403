// Python face of the WSOLA time compression: sliding_window_view, SR_WSOLA_*, _wsola_to_buf,
// _wsola_from_buf, tempo_wsola.
#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

#include "bindings.h"
#include "constants.h"
#include "wsola.h"

namespace ferrule {

namespace {

// The samples as a C-contiguous float64 array. NumPy's asarray does the conversion, so an
// input that has no float64 form fails with NumPy's own error.
py::array_t<double> as_f64(py::handle x) {
  auto numpy = py::module_::import("numpy");
  py::object a = numpy.attr("asarray")(x, py::arg("dtype") = numpy.attr("float64"));
  auto arr = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
  if (!arr) throw py::error_already_set();
  return arr;
}

std::vector<py::ssize_t> shape_of(const py::array& a) { return {a.shape(), a.shape() + a.ndim()}; }

// Element-wise conversion into a new float32 array of the input's shape. The GIL stays held:
// one pass over the samples, and the input array is the caller's to change.
template <void (*Convert)(const double*, float*, std::size_t)>
py::array_t<float> convert(py::object x) {
  py::array_t<double> in = as_f64(x);
  py::array_t<float> out(shape_of(in));
  Convert(in.data(), out.mutable_data(), static_cast<std::size_t>(in.size()));
  return out;
}

py::array_t<float> tempo(py::object x, py::object factor_obj) {
  py::array_t<double> in = as_f64(x);
  // The factor is read as a Python float, the way n / factor would read it.
  const double factor = PyFloat_AsDouble(factor_obj.ptr());
  if (factor == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  if (factor == 0.0) {
    PyErr_SetString(PyExc_ZeroDivisionError, "float division by zero");
    throw py::error_already_set();
  }
  if (std::isnan(factor)) throw py::value_error("cannot convert float NaN to integer");
  if (in.ndim() != 1) throw py::value_error("one-dimensional samples required");

  const auto n = static_cast<std::size_t>(in.size());
  py::array_t<float> out(static_cast<py::ssize_t>(tempo_wsola_length(n, factor)));
  const double* src = in.data();
  float* dst = out.mutable_data();
  {
    // The search is pure arithmetic on memory this call holds references to (the float64
    // input and the new result), so other Python threads may run meanwhile.
    py::gil_scoped_release nogil;
    tempo_wsola(src, n, factor, dst);
  }
  return out;
}

}  // namespace

void bind_wsola(py::module_& m) {
  m.attr("sliding_window_view") = py::module_::import("numpy.lib.stride_tricks").attr("sliding_window_view");
  m.attr("SR_WSOLA_SEGMENT") = SR_WSOLA_SEGMENT;
  m.attr("SR_WSOLA_OVERLAP") = SR_WSOLA_OVERLAP;
  m.attr("SR_WSOLA_SEARCH") = SR_WSOLA_SEARCH;
  m.def("_wsola_to_buf", &convert<static_cast<void (*)(const double*, float*, std::size_t)>(wsola_to_buf)>,
        py::arg("d"), "Samples to the 2^24 fixed-point buffer scale, as float32 of the same shape.");
  m.def("_wsola_from_buf", &convert<static_cast<void (*)(const double*, float*, std::size_t)>(wsola_from_buf)>,
        py::arg("v"), "Buffer-scale values back to float32 samples of the same shape.");
  m.def("tempo_wsola", &tempo, py::arg("x"), py::arg("factor") = 1.25,
        "Shorten mono speech by factor without changing its pitch (WSOLA); a new float32 array.");
}

}  // namespace ferrule
