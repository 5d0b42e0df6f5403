// Python face of the colour correction, registered in load order: the names of the
// switch, ColorCorrect, the colour descriptor, the "color.json" parser and the bundle
// loader. Their glue is in color_correct_ops.cpp and color_json.cpp.
#include <pybind11/stl.h>

#include "bindings.h"
#include "color_bind.h"

namespace ferrule {

// The color and COLOR_* names become module attributes before the ColorCorrect class is
// registered.
void bind_color_defs(py::module_& m) {
  m.attr("COLOR_MEMBER") = COLOR_MEMBER;
  m.attr("COLOR_ENV") = COLOR_ENV;
  m.attr("COLOR_LOG_PREFIX") = COLOR_LOG_PREFIX;
  m.def("_color_enabled", &color_enabled,
        "False when MARLOW2_COLOR_CORRECT is 0, false, no or off (any case, blanks around); read at every call.");

  // py::is_final stops Python code from subclassing ColorCorrect.
  py::class_<ColorCorrect> cls(m, "ColorCorrect", py::is_final(),
                               "Per-channel colour correction of one bundle, kind 'lut' or 'gain_bias'.");
  // Only kind is positional; the other fields are keyword-only. Values are stored as given, with
  // no check of kind or of the table shapes.
  cls.def(py::init([](py::object kind, py::object lut, py::object gain, py::object bias, py::object source) {
            return ColorCorrect{kind, lut, gain, bias, source};
          }),
          py::arg("kind"), py::kw_only(), py::arg("lut") = py::none(), py::arg("gain") = py::none(),
          py::arg("bias") = py::none(), py::arg("source") = "")
      .def_readwrite("kind", &ColorCorrect::kind)
      .def_readwrite("lut", &ColorCorrect::lut)
      .def_readwrite("gain", &ColorCorrect::gain)
      .def_readwrite("bias", &ColorCorrect::bias)
      .def_readwrite("source", &ColorCorrect::source)
      .def("apply", &apply_correction, py::arg("rgb"),
           "Corrected copy of a uint8 array whose last axis holds R, G, B.")
      .def("describe", &describe_correction, "One-line text of the correction.")
      // Any other attribute name fails as it does on a class with exactly these slots.
      .def("__setattr__", [](ColorCorrect& self, py::str name, py::object value) {
        // The five names and their members are matched by position, so the two arrays must stay in
        // the same order.
        py::object ColorCorrect::*fields[] = {&ColorCorrect::kind, &ColorCorrect::lut, &ColorCorrect::gain,
                                              &ColorCorrect::bias, &ColorCorrect::source};
        const char* names[] = {"kind", "lut", "gain", "bias", "source"};
        for (int i = 0; i < 5; ++i)
          if (name.equal(py::str(names[i]))) {
            self.*fields[i] = std::move(value);
            return;
          }
        // %U inserts the Python string, so the message matches the one Python's own attribute
        // error would give.
        PyErr_Format(PyExc_AttributeError, "'ColorCorrect' object has no attribute '%U'", name.ptr());
        throw py::error_already_set();
      });
  // Set after the class exists, so it lists the five names for introspection without creating
  // storage; the values live in the C++ members.
  cls.attr("__slots__") = py::make_tuple("kind", "lut", "gain", "bias", "source");

  m.def("color_descriptor", &color_descriptor, py::arg("cc"),
        "None without a correction, else {'kind': ..., 'sha256': digest of the table bytes}.");
  m.def("parse_color_correct", &parse_color_correct, py::arg("raw"), py::arg("source") = "",
        "(ColorCorrect or None, reason) from the bytes, text or parsed object of color.json.");
}

// Kept in its own function so the loader is registered at its own point in the load order.
void bind_load_color_correct(py::module_& m) {
  m.def("load_color_correct", &load_color_correct, py::arg("bundle"),
        "(ColorCorrect or None, 'colour-correct: ...' report line) for a bundle path.");
}

}  // namespace ferrule
