// Python-side pieces shared by the colour-correction and frame-conversion bindings: the
// ColorCorrect object, the names of the environment variables and the bundle member, and
// the glue functions that the registration files hand to the module.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>

#include "color.h"

namespace ferrule {
namespace py = pybind11;

inline constexpr const char* COLOR_MEMBER = "color.json";
inline constexpr const char* COLOR_ENV = "MARLOW2_COLOR_CORRECT";
inline constexpr const char* COLOR_LOG_PREFIX = "colour-correct:";
inline constexpr const char* RGB_THREADS_ENV = "MARLOW2_RGB_THREADS";
inline constexpr const char* RGB_THREAD_PREFIX = "m2-rgb";

inline py::module_ np() { return py::module_::import("numpy"); }
inline py::module_ builtins() { return py::module_::import("builtins"); }

// Concatenation of text pieces as Python strings (pieces may carry any code point).
inline py::str join(std::initializer_list<py::object> parts) {
  py::list l;
  for (const auto& p : parts) l.append(py::str(p));
  return py::str("").attr("join")(l);
}

inline py::str env_text(const char* name) {
  return py::str(py::module_::import("os").attr("environ").attr("get")(name, ""));
}

// Five attributes and nothing else: no per-instance dictionary, so setting any other name
// fails with AttributeError. Values are stored exactly as given.
struct ColorCorrect {
  py::object kind, lut, gain, bias, source;
};

// color_correct_ops.cpp: the correction's table, apply, describe and the header descriptor.
std::optional<ChannelTable> conversion_table(const py::object& cc);
py::array apply_correction(const ColorCorrect& cc, py::object rgb);
py::str describe_correction(const ColorCorrect& cc);
py::object color_descriptor(py::object cc);

// color_json.cpp: the switch, the "color.json" parser and the bundle loader.
bool color_enabled();
py::tuple parse_color_correct(py::object raw, py::object source);
py::tuple load_color_correct(py::object bundle);

}  // namespace ferrule
