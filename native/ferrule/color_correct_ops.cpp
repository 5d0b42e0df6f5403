// ColorCorrect seen from Python: its per-channel table, apply, describe and the colour
// descriptor of the header. The byte work is color.cpp's, run without the GIL.
#include <string>
#include <vector>

#include "color_bind.h"

namespace ferrule {

namespace {

bool is_lut_kind(const py::object& kind) { return kind.equal(py::str("lut")); }

// The table of a "lut" correction, from a uint8 array of shape (3, 256).
ChannelTable lut_table(const py::object& lut) {
  if (py::isinstance<py::array>(lut)) {
    py::array a = py::reinterpret_borrow<py::array>(lut);
    if (a.dtype().equal(py::dtype::of<uint8_t>()) && a.ndim() == 2 && a.shape(0) == 3 && a.shape(1) == 256) {
      auto v = a.unchecked<uint8_t, 2>();
      ChannelTable t{};
      for (py::ssize_t c = 0; c < 3; ++c)
        for (py::ssize_t i = 0; i < 256; ++i) t[c][i] = v(c, i);
      return t;
    }
  }
  throw py::type_error("ColorCorrect.lut must be a uint8 array of shape (3, 256)");
}

void float3(const py::object& obj, const char* name, float out[3]) {
  if (py::isinstance<py::array>(obj)) {
    py::array a = py::reinterpret_borrow<py::array>(obj);
    if (a.dtype().equal(py::dtype::of<float>()) && a.ndim() == 1 && a.shape(0) == 3) {
      auto v = a.unchecked<float, 1>();
      for (py::ssize_t c = 0; c < 3; ++c) out[c] = v(c);
      return;
    }
  }
  throw py::type_error(std::string("ColorCorrect.") + name + " must be a float32 array of shape (3,)");
}

// The correction as a per-channel byte table: the table itself for "lut", the tabulated
// gain and bias for every other kind (both act on each channel's 8-bit value alone).
ChannelTable table_of(const ColorCorrect& cc) {
  if (is_lut_kind(cc.kind)) return lut_table(cc.lut);
  float gain[3], bias[3];
  float3(cc.gain, "gain", gain);
  float3(cc.bias, "bias", bias);
  return gain_bias_table(gain, bias);
}

}  // namespace

// The table to convert with, or none; refuses anything but a ColorCorrect or None.
std::optional<ChannelTable> conversion_table(const py::object& cc) {
  if (cc.is_none()) return std::nullopt;
  if (!py::isinstance<ColorCorrect>(cc))
    throw py::type_error("cc must be a ColorCorrect or None, not " +
                         py::str(py::type::handle_of(cc).attr("__name__")).cast<std::string>());
  return table_of(cc.cast<const ColorCorrect&>());
}

py::array apply_correction(const ColorCorrect& cc, py::object rgb) {
  ChannelTable table = table_of(cc);
  py::array a = np().attr("asarray")(rgb);
  if (!a.dtype().equal(py::dtype::of<uint8_t>()))
    throw py::type_error("apply() needs a uint8 array, got dtype " + py::str(a.dtype()).cast<std::string>());
  if (a.ndim() < 1 || a.shape(a.ndim() - 1) != 3)
    throw py::value_error("apply() needs the channels R, G, B on the last axis, got shape " +
                          py::str(py::object(a.attr("shape"))).cast<std::string>());
  py::array src = np().attr("ascontiguousarray")(a);
  std::vector<py::ssize_t> shape(a.shape(), a.shape() + a.ndim());
  py::array_t<uint8_t> out(shape);
  const uint8_t* in = static_cast<const uint8_t*>(src.data());
  uint8_t* dst = out.mutable_data();
  size_t pixels = static_cast<size_t>(src.size() / 3);
  {
    // `src` and `out` are held by this frame and `out` is not shared yet: the loop needs no GIL.
    py::gil_scoped_release nogil;
    apply_table_interleaved(in, dst, pixels, table);
  }
  return out;
}

py::str describe_correction(const ColorCorrect& cc) {
  if (is_lut_kind(cc.kind)) return py::str(describe_lut(lut_table(cc.lut)));
  // The lists' text is the interpreter's str() of the array elements.
  return join({py::str("per-channel gain="), py::str(py::list(cc.gain)), py::str(" bias="), py::str(py::list(cc.bias))});
}

py::object color_descriptor(py::object cc) {
  if (cc.is_none()) return py::none();
  auto numpy = np();
  py::object kind = cc.attr("kind");
  py::bytes payload;
  if (is_lut_kind(kind)) {
    payload = numpy.attr("ascontiguousarray")(cc.attr("lut"), py::arg("dtype") = numpy.attr("uint8")).attr("tobytes")();
  } else {
    py::bytes g = numpy.attr("ascontiguousarray")(cc.attr("gain"), py::arg("dtype") = numpy.attr("float32")).attr("tobytes")();
    py::bytes b = numpy.attr("ascontiguousarray")(cc.attr("bias"), py::arg("dtype") = numpy.attr("float32")).attr("tobytes")();
    payload = g + b;
  }
  py::dict d;
  d["kind"] = kind;
  d["sha256"] = py::module_::import("hashlib").attr("sha256")(payload).attr("hexdigest")();
  return d;
}

}  // namespace ferrule
