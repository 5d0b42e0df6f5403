// The colour-correction switch, the "color.json" parser and the bundle loader. JSON and
// its messages, the array conversions and the reprs are the interpreter's own.
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>

#include "bindings.h"
#include "color_bind.h"

namespace ferrule {

namespace {

// First table entry whose value lies outside 0..255 or has a fraction, found by walking
// lists, tuples and arrays: the array library wraps, truncates or rejects those in a
// version-dependent way. Entries it converts exactly (integers and integral reals in range,
// booleans, integer texts in range) pass; anything else that is not a number is left to the
// array library, whose refusal words itself, and is refused afterwards if it converted.
struct LutScan {
  py::object integral = py::module_::import("numbers").attr("Integral");
  py::object real = py::module_::import("numbers").attr("Real");
  py::object number = py::module_::import("numbers").attr("Number");
  py::object np_bool = np().attr("bool_");
  std::optional<std::pair<std::string, py::object>> numeric, other;
  size_t visited = 0;
};

bool int_in_byte_range(const py::int_& v) { return !(v < py::int_(0)) && !(v > py::int_(255)); }

void scan_lut(const py::handle& x, const std::string& path, int depth, LutScan& scan) {
  // Bounded walk: very deep or self-referencing structures are left to the array library.
  if (depth > 64 || ++scan.visited > (1u << 20) || (scan.numeric && scan.other)) return;
  if (py::isinstance<py::list>(x) || py::isinstance<py::tuple>(x)) {
    size_t i = 0;
    for (auto item : x) scan_lut(item, path + "[" + std::to_string(i++) + "]", depth + 1, scan);
    return;
  }
  if (py::isinstance<py::array>(x)) {
    scan_lut(x.attr("tolist")(), path, depth, scan);
    return;
  }
  auto record = [&](std::optional<std::pair<std::string, py::object>>& slot) {
    if (!slot) slot.emplace(path, py::reinterpret_borrow<py::object>(x));
  };
  if (py::isinstance<py::bool_>(x) || py::isinstance(x, scan.np_bool)) return;  // 0 or 1
  if (py::isinstance(x, scan.integral)) {
    if (!int_in_byte_range(py::int_(py::reinterpret_borrow<py::object>(x)))) record(scan.numeric);
    return;
  }
  if (py::isinstance(x, scan.real)) {
    double f;
    try {
      f = py::float_(py::reinterpret_borrow<py::object>(x)).cast<double>();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_OverflowError)) throw;
      record(scan.numeric);  // a real too large for a double is out of range
      return;
    }
    // NaN fails every comparison and is refused with the fractions and the out-of-range.
    if (!(f >= 0.0 && f <= 255.0 && f == std::floor(f))) record(scan.numeric);
    return;
  }
  if (py::isinstance<py::str>(x) || py::isinstance<py::bytes>(x)) {
    // The array library reads a text entry as int() does; a text int() refuses is its to refuse.
    py::object v;
    try {
      v = builtins().attr("int")(x);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
      return;
    }
    if (!int_in_byte_range(py::int_(v))) record(scan.numeric);
    return;
  }
  record(py::isinstance(x, scan.number) ? scan.numeric : scan.other);
}

py::str lut_entry_reason(const std::pair<std::string, py::object>& bad) {
  return join({py::str("entry "), py::str(bad.first), py::str(" = "), py::repr(bad.second),
               py::str(" is not an integer in 0..255")});
}

py::tuple refuse(py::str reason) { return py::make_tuple(py::none(), reason); }

py::str source_name(const py::object& source) {
  return py::bool_(source) ? py::str(source) : py::str(COLOR_MEMBER);
}

}  // namespace

bool color_enabled() {
  py::str v = env_text(COLOR_ENV).attr("strip")().attr("lower")();
  for (const char* off : {"0", "false", "no", "off"})
    if (v.equal(py::str(off))) return false;
  return true;
}

py::tuple parse_color_correct(py::object raw, py::object source) {
  const py::str member(COLOR_MEMBER);
  if (raw.is_none()) return refuse(join({py::str("this container carries no "), member}));

  py::object obj;
  if (py::isinstance<py::dict>(raw)) {
    obj = raw;
  } else {
    try {
      py::object text = raw;
      if (py::isinstance<py::bytes>(raw) || PyByteArray_Check(raw.ptr())) text = raw.attr("decode")("utf-8");
      obj = py::module_::import("json").attr("loads")(text);
    } catch (py::error_already_set& e) {
      // Nesting too deep for the parser is unparsable content too, not a start-up failure.
      if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
      return refuse(join({member, py::str(" is present but is not parsable json ("), py::str(e.value()),
                          py::str(") — refusing to invent an identity LUT")}));
    }
  }
  if (!py::isinstance<py::dict>(obj))
    return refuse(join({member, py::str(" is present but is not a json object (got "),
                        py::type::handle_of(obj).attr("__name__"), py::str(")")}));

  auto numpy = np();
  if (obj.contains("lut")) {
    py::object value = obj[py::str("lut")];
    auto not_uint8 = [&](py::str why) {
      return refuse(join({member, py::str(": 'lut' is not a uint8 array ("), why, py::str(")")}));
    };
    // Entries outside 0..255 and fractions are refused here, before the array library gets
    // to wrap, truncate or reject them in a version-dependent way.
    LutScan scan;
    scan_lut(value, "", 0, scan);
    if (scan.numeric) return not_uint8(lut_entry_reason(*scan.numeric));
    py::object arr;
    try {
      arr = numpy.attr("asarray")(value, py::arg("dtype") = numpy.attr("uint8"));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
      return not_uint8(py::str(e.value()));
    }
    if (scan.other) return not_uint8(lut_entry_reason(*scan.other));
    py::object shape = arr.attr("shape");
    if (!shape.equal(py::make_tuple(3, 256)))
      return refuse(join({member, py::str(": 'lut' has shape "), py::str(shape),
                          py::str(", the contract is (3, 256) — refusing to apply a mis-shaped table")}));
    auto cc = std::make_unique<ColorCorrect>(ColorCorrect{py::str("lut"), arr, py::none(), py::none(), source});
    return py::make_tuple(py::cast(std::move(cc)),
                          join({py::str("per-channel LUT (model->driver) from "), source_name(source)}));
  }

  if (obj.contains("gain") && obj.contains("bias")) {
    py::object gain, bias;
    try {
      gain = numpy.attr("asarray")(obj[py::str("gain")], py::arg("dtype") = numpy.attr("float32"));
      bias = numpy.attr("asarray")(obj[py::str("bias")], py::arg("dtype") = numpy.attr("float32"));
    } catch (py::error_already_set& e) {
      // An integer too large for a float is bad content like any other.
      if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError)) throw;
      return refuse(join({member, py::str(": 'gain'/'bias' are not float arrays ("), py::str(e.value()), py::str(")")}));
    }
    py::object three = py::make_tuple(3);
    py::object gs = gain.attr("shape"), bs = bias.attr("shape");
    if (!gs.equal(three) || !bs.equal(three))
      return refuse(join({member, py::str(": gain"), py::str(gs), py::str("/bias"), py::str(bs),
                          py::str(", the contract is (3,)/(3,)")}));
    auto cc = std::make_unique<ColorCorrect>(ColorCorrect{py::str("gain_bias"), py::none(), gain, bias, source});
    return py::make_tuple(py::cast(std::move(cc)),
                          join({py::str("per-channel gain/bias from "), source_name(source)}));
  }

  py::object keys = builtins().attr("sorted")(obj.attr("keys")());
  return refuse(join({member, py::str(" is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: "),
                      py::str(keys), py::str(")")}));
}

py::tuple load_color_correct(py::object bundle) {
  if (!color_enabled())
    return py::make_tuple(
        py::none(),
        join({py::str(COLOR_LOG_PREFIX), py::str(" DISABLED by "), py::str(COLOR_ENV),
              py::str("=0 — the frames are the RAW model output and will NOT match a live session's colours. "
                      "This switch exists to isolate the renderer for measurement; it is not a serving mode.")}));
  // Looked up on the module at call time: the bundle reader is a module-level function.
  py::list names;
  names.append(py::str(COLOR_MEMBER));
  py::tuple found = py::tuple(this_module().attr("_member_bytes")(bundle, names));
  if (found.size() != 2)
    throw py::value_error("_member_bytes returned " + std::to_string(found.size()) + " values, expected 2");
  py::object data = found[1];
  py::str source = join({py::str(bundle), py::str("!"), py::str(COLOR_MEMBER)});
  py::tuple parsed = parse_color_correct(data, source);
  py::object cc = parsed[0];
  if (cc.is_none())
    return py::make_tuple(
        py::none(),
        join({py::str(COLOR_LOG_PREFIX), py::str(" NOT APPLIED — "), parsed[1],
              py::str(". The frames are the raw model output. A container carries the correction only if its "
                      "producer packed one, so this says nothing about whether the identity HAS one; it is not "
                      "an error and the render proceeds.")}));
  return py::make_tuple(cc, join({py::str(COLOR_LOG_PREFIX), py::str(" APPLIED — "), cc.attr("describe")()}));
}

}  // namespace ferrule
