// Python face of the frame conversion and colour correction: ColorCorrect, the
// "color.json" parser and switch, the colour descriptor, the RGB888 conversions and the
// conversion pool. Exact Python behaviour (json and its messages, numpy conversions,
// reprs, int() parsing, hashlib) comes from the interpreter's own modules; the pixel work
// is the plain C++ of color.cpp and rgb.cpp, run without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "color.h"
#include "constants.h"
#include "cpu.h"
#include "log.h"
#include "rgb.h"

namespace ferrule {

namespace {

constexpr const char* COLOR_MEMBER = "color.json";
constexpr const char* COLOR_ENV = "MARLOW2_COLOR_CORRECT";
constexpr const char* COLOR_LOG_PREFIX = "colour-correct:";
constexpr const char* RGB_THREADS_ENV = "MARLOW2_RGB_THREADS";
constexpr const char* RGB_THREAD_PREFIX = "m2-rgb";

py::module_ np() { return py::module_::import("numpy"); }
py::module_ builtins() { return py::module_::import("builtins"); }

// Concatenation of text pieces as Python strings (pieces may carry any code point).
py::str join(std::initializer_list<py::object> parts) {
  py::list l;
  for (const auto& p : parts) l.append(py::str(p));
  return py::str("").attr("join")(l);
}

py::str env_text(const char* name) {
  return py::str(py::module_::import("os").attr("environ").attr("get")(name, ""));
}

// ---------------------------------------------------------------------------------------
// ColorCorrect

// Five attributes and nothing else: no per-instance dictionary, so setting any other name
// fails with AttributeError. Values are stored exactly as given.
struct ColorCorrect {
  py::object kind, lut, gain, bias, source;
};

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

// ---------------------------------------------------------------------------------------
// "color.json"

bool color_enabled() {
  py::str v = env_text(COLOR_ENV).attr("strip")().attr("lower")();
  for (const char* off : {"0", "false", "no", "off"})
    if (v.equal(py::str(off))) return false;
  return true;
}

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

// ---------------------------------------------------------------------------------------
// RGB888 conversion

py::object rgb_threads() {
  py::str v = env_text(RGB_THREADS_ENV).attr("strip")();
  if (py::len(v) > 0) {
    try {
      py::object n = builtins().attr("int")(v);  // the interpreter's int(): its accepted forms exactly
      return (n < py::int_(1)) ? py::int_(1) : n;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      elog(join({py::str(RGB_THREADS_ENV), py::str("="), py::repr(v),
                 py::str(" is not an integer — using the default")})
               .cast<std::string>());
    }
  }
  return py::int_(std::max(1L, std::min(8L, effective_cpu_count() / 3)));
}

// The process-wide pool, created with `n` workers by the first call that needs it and kept
// in _RGB_POOL under _RGB_POOL_LOCK; later calls get the same pool whatever their `n`.
py::object rgb_pool(long n) {
  py::module_ m = this_module();
  py::object lock = m.attr("_RGB_POOL_LOCK");
  lock.attr("acquire")();  // the interpreter's lock: waiting for it releases the GIL
  try {
    if (m.attr("_RGB_POOL").is_none()) {
      if (n <= 0) throw py::value_error("max_workers must be greater than 0");
      std::unique_ptr<RgbPool> pool;
      {
        // Starting threads needs no Python state; a concurrent caller waits on the lock.
        py::gil_scoped_release nogil;
        pool = std::make_unique<RgbPool>(static_cast<size_t>(n), RGB_THREAD_PREFIX);
      }
      m.attr("_RGB_POOL") = py::cast(std::move(pool));
    }
    py::object pool = m.attr("_RGB_POOL");
    lock.attr("release")();
    return pool;
  } catch (...) {
    lock.attr("release")();
    throw;
  }
}

// The frames of one conversion call, made ready on the calling thread with the GIL: what
// each frame's memory is, which frames may be scaled in place, and where each range stops.
struct FramePlan {
  std::vector<py::object> keep;  // owners of the memory the workers read and write
  std::vector<PlanarSource> src;
  std::vector<ByteSpan> span;
  std::vector<std::pair<size_t, size_t>> ranges;  // [lo, hi) as handed out
  std::vector<size_t> stop;                       // frames from stop[r] on are not converted
  std::vector<std::optional<py::error_already_set>> error;
};

bool aligned_f32(const py::array& a) {
  if (reinterpret_cast<uintptr_t>(a.data()) % alignof(float)) return false;
  for (py::ssize_t i = 0; i < a.ndim(); ++i)
    if (a.strides(i) % static_cast<py::ssize_t>(alignof(float))) return false;
  return true;
}

bool spans_intersect(const ByteSpan& a, const ByteSpan& b) {
  return a.lo != a.hi && b.lo != b.hi && a.lo < b.hi && b.lo < a.hi;
}

void describe_memory(const py::array& a, bool in_place, PlanarSource& src, ByteSpan& span) {
  src.base = static_cast<char*>(const_cast<void*>(a.data()));
  for (int i = 0; i < 3; ++i) src.stride[i] = a.strides(i);
  src.in_place = in_place;
  span = span_of(a.data(), a.shape(), a.strides(), 3, sizeof(float));
}

// One frame of px: a writeable float32 (3, FH, FW) array is converted in place; anything
// else is first made a float32 array of that shape (a view when it already is one) and
// read without being changed.
void plan_frame(const py::object& v, FramePlan& plan, size_t k) {
  auto numpy = np();
  if (py::isinstance<py::array>(v)) {
    py::array a = py::reinterpret_borrow<py::array>(v);
    if (a.dtype().equal(py::dtype::of<float>()) && a.ndim() == 3 && a.shape(0) == 3 && a.shape(1) == FH &&
        a.shape(2) == FW && a.writeable() && aligned_f32(a) &&
        layout_is_disjoint(a.shape(), a.strides(), 3, sizeof(float))) {
      describe_memory(a, true, plan.src[k], plan.span[k]);
      plan.keep[k] = v;
      return;
    }
  }
  py::array a = numpy.attr("asarray")(v, py::arg("dtype") = numpy.attr("float32")).attr("reshape")(3, FH, FW);
  if (!aligned_f32(a)) a = numpy.attr("array")(a, py::arg("dtype") = numpy.attr("float32"));
  describe_memory(a, false, plan.src[k], plan.span[k]);
  plan.keep[k] = a;
}

// Prepares frames of every range in order; a failing frame ends its own range only.
FramePlan plan_frames(const py::object& px, std::vector<std::pair<size_t, size_t>> ranges, size_t n_total,
                      std::optional<ByteSpan> output) {
  FramePlan plan;
  plan.keep.resize(n_total);
  plan.src.resize(n_total);
  plan.span.resize(n_total);
  plan.ranges = std::move(ranges);
  plan.stop.resize(plan.ranges.size());
  plan.error.resize(plan.ranges.size());
  for (size_t r = 0; r < plan.ranges.size(); ++r) {
    auto [lo, hi] = plan.ranges[r];
    plan.stop[r] = hi;
    for (size_t k = lo; k < hi; ++k) {
      try {
        plan_frame(px[py::int_(k)], plan, k);
      } catch (py::error_already_set& e) {
        plan.error[r].emplace(e);
        plan.stop[r] = k;
        break;
      }
    }
  }
  // Frames sharing memory with another frame of the call (the same frame twice, views of
  // one buffer) are not scaled in place: each would see the other's writes.
  std::vector<size_t> idx;
  std::vector<ByteSpan> spans;
  for (size_t r = 0; r < plan.ranges.size(); ++r)
    for (size_t k = plan.ranges[r].first; k < plan.stop[r]; ++k) {
      idx.push_back(k);
      spans.push_back(plan.span[k]);
    }
  if (output) spans.push_back(*output);
  std::vector<bool> hit = overlapping_spans(spans);
  auto numpy = np();
  for (size_t i = 0; i < idx.size(); ++i) {
    if (!hit[i]) continue;
    size_t k = idx[i];
    plan.src[k].in_place = false;
    if (output && spans_intersect(plan.span[k], *output)) {
      // Read from a private copy when the frame lies in the output buffer itself.
      py::array a = numpy.attr("array")(plan.keep[k], py::arg("dtype") = numpy.attr("float32"));
      describe_memory(a, false, plan.src[k], plan.span[k]);
      plan.keep[k] = a;
    }
  }
  return plan;
}


// Converts the planned frames of range r; frame k goes to out + k * frame_stride.
void convert_planned(const FramePlan& plan, size_t r, const ChannelTable* table, uint8_t* out,
                     ptrdiff_t frame_stride) {
  for (size_t k = plan.ranges[r].first; k < plan.stop[r]; ++k)
    convert_frame(plan.src[k], table, out + static_cast<ptrdiff_t>(k) * frame_stride);
}

// Requested workers, taken as an integer, raised to 1 and lowered to the frame count.
size_t worker_count(const py::object& threads, size_t n) {
  py::object t = builtins().attr("int")(threads);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(t.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) v = LLONG_MAX;
  if (overflow < 0 || v < 1) v = 1;
  return std::min(static_cast<size_t>(v), n);
}

const ChannelTable* table_ptr(const std::optional<ChannelTable>& t) { return t ? &*t : nullptr; }

py::array px_to_rgb888_chunk(py::object px, py::object cc, py::object threads) {
  size_t n = py::len(px);
  py::array_t<uint8_t> u8({static_cast<py::ssize_t>(n), static_cast<py::ssize_t>(FH), static_cast<py::ssize_t>(FW),
                           static_cast<py::ssize_t>(3)});
  size_t nt = worker_count(threads, n);
  if (n == 0) return u8;
  std::optional<ChannelTable> table = conversion_table(cc);
  const ChannelTable* tp = table_ptr(table);
  uint8_t* out = u8.mutable_data();
  const ptrdiff_t fstride = static_cast<ptrdiff_t>(RGB_FRAME_BYTES);

  if (nt <= 1) {
    FramePlan plan = plan_frames(px, {{0, n}}, n, std::nullopt);
    {
      // The plan holds every frame's owner and `u8` is not shared yet: no GIL needed.
      py::gil_scoped_release nogil;
      convert_planned(plan, 0, tp, out, fstride);
    }
    if (plan.error[0]) throw *plan.error[0];
    return u8;
  }

  // Held for the whole call, so the pool outlives every task handed to it.
  py::object pool_obj = rgb_pool(static_cast<long>(nt));
  RgbPool& pool = pool_obj.cast<RgbPool&>();
  FramePlan plan = plan_frames(px, split_ranges(n, nt), n, std::nullopt);
  const size_t nr = plan.ranges.size();
  std::vector<std::optional<std::string>> failed(nr);
  TaskLatch latch(nr);
  {
    // Workers touch only raw memory owned by `plan` and `u8`, which this frame keeps alive
    // until the latch opens; the GIL is free for other threads meanwhile.
    py::gil_scoped_release nogil;
    size_t submitted = 0;
    try {
      for (; submitted < nr; ++submitted) {
        const size_t r = submitted;
        pool.submit([&plan, &failed, &latch, tp, out, fstride, r] {
          try {
            convert_planned(plan, r, tp, out, fstride);
          } catch (const std::exception& e) {
            failed[r] = e.what();
          } catch (...) {
            failed[r] = "frame conversion failed";
          }
          latch.arrive();
        });
      }
    } catch (...) {
      for (size_t r = submitted; r < nr; ++r) {
        failed[r] = "could not hand the frame range to the conversion pool";
        latch.arrive();
      }
    }
    latch.wait();  // every handed-over range has ended before anything is raised
  }
  for (size_t r = 0; r < nr; ++r) {
    if (failed[r]) throw std::runtime_error(*failed[r]);
    if (plan.error[r]) throw *plan.error[r];
  }
  return u8;
}

void rgb_convert_range(py::object px, py::object u8_obj, py::object lo_obj, py::object hi_obj, py::object cc) {
  std::optional<ChannelTable> table = conversion_table(cc);
  if (!py::isinstance<py::array>(u8_obj)) throw py::type_error("u8 must be a uint8 array of shape (n, 720, 416, 3)");
  py::array u8 = py::reinterpret_borrow<py::array>(u8_obj);
  if (!u8.dtype().equal(py::dtype::of<uint8_t>()) || u8.ndim() != 4 || u8.shape(1) != FH || u8.shape(2) != FW ||
      u8.shape(3) != 3 || u8.strides(3) != 1 || u8.strides(2) != 3 || u8.strides(1) != 3 * FW)
    throw py::value_error("u8 must be a uint8 array of shape (n, 720, 416, 3) with contiguous frames");
  if (!u8.writeable()) throw py::value_error("u8 is read-only");
  long long lo = py::int_(lo_obj).cast<long long>(), hi = py::int_(hi_obj).cast<long long>();
  if (lo < 0 || hi > u8.shape(0)) throw py::index_error("frame range outside u8");
  if (hi <= lo) return;
  ByteSpan out_span = span_of(u8.data(), u8.shape(), u8.strides(), 4, 1);
  FramePlan plan = plan_frames(px, {{static_cast<size_t>(lo), static_cast<size_t>(hi)}}, static_cast<size_t>(hi),
                               out_span);
  uint8_t* out = static_cast<uint8_t*>(u8.mutable_data());
  {
    // The caller's arrays are held by this call and the plan: convert without the GIL.
    py::gil_scoped_release nogil;
    convert_planned(plan, 0, table_ptr(table), out, u8.strides(0));
  }
  if (plan.error[0]) throw *plan.error[0];
}

py::bytes px_to_rgb888(py::object px_chw, py::object cc) {
  auto numpy = np();
  py::array a = numpy.attr("asarray")(px_chw, py::arg("dtype") = numpy.attr("float32")).attr("reshape")(3, FH, FW);
  if (!aligned_f32(a)) a = numpy.attr("array")(a, py::arg("dtype") = numpy.attr("float32"));
  std::optional<ChannelTable> table = conversion_table(cc);
  PlanarSource src;
  ByteSpan span;
  describe_memory(a, false, src, span);
  PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<py::ssize_t>(RGB_FRAME_BYTES));
  if (!raw) throw py::error_already_set();
  py::bytes out = py::reinterpret_steal<py::bytes>(raw);
  uint8_t* dst = reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(raw));
  {
    // `a` is held here and the bytes object is not visible to anyone yet.
    py::gil_scoped_release nogil;
    convert_frame(src, table_ptr(table), dst);
  }
  return out;
}

}  // namespace

void bind_color_defs(py::module_& m) {
  m.attr("COLOR_MEMBER") = COLOR_MEMBER;
  m.attr("COLOR_ENV") = COLOR_ENV;
  m.attr("COLOR_LOG_PREFIX") = COLOR_LOG_PREFIX;
  m.def("_color_enabled", &color_enabled,
        "False when MARLOW2_COLOR_CORRECT is 0, false, no or off (any case, blanks around); read at every call.");

  py::class_<ColorCorrect> cls(m, "ColorCorrect", py::is_final(),
                               "Per-channel colour correction of one bundle, kind 'lut' or 'gain_bias'.");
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
        py::object ColorCorrect::*fields[] = {&ColorCorrect::kind, &ColorCorrect::lut, &ColorCorrect::gain,
                                              &ColorCorrect::bias, &ColorCorrect::source};
        const char* names[] = {"kind", "lut", "gain", "bias", "source"};
        for (int i = 0; i < 5; ++i)
          if (name.equal(py::str(names[i]))) {
            self.*fields[i] = std::move(value);
            return;
          }
        PyErr_Format(PyExc_AttributeError, "'ColorCorrect' object has no attribute '%U'", name.ptr());
        throw py::error_already_set();
      });
  cls.attr("__slots__") = py::make_tuple("kind", "lut", "gain", "bias", "source");

  m.def("color_descriptor", &color_descriptor, py::arg("cc"),
        "None without a correction, else {'kind': ..., 'sha256': digest of the table bytes}.");
  m.def("parse_color_correct", &parse_color_correct, py::arg("raw"), py::arg("source") = "",
        "(ColorCorrect or None, reason) from the bytes, text or parsed object of color.json.");
}

void bind_rgb(py::module_& m) {
  m.def("px_to_rgb888", &px_to_rgb888, py::arg("px_chw"), py::arg("cc") = py::none(),
        "RGB888 bytes of one planar float frame; the frame is not changed.");
  m.attr("RGB_THREADS_ENV") = RGB_THREADS_ENV;
  // The pool is made by the first conversion that needs it, never while loading.
  m.attr("_RGB_POOL") = py::none();
  auto threading = py::module_::import("threading");
  m.attr("_RGB_POOL_LOCK") = threading.attr("Lock")();
  // Kept for the module's shape: the C++ kernels interleave straight into the output and
  // need no per-thread scratch plane.
  m.attr("_RGB_TLS") = threading.attr("local")();
  m.def("rgb_threads", &rgb_threads,
        "Conversion threads: MARLOW2_RGB_THREADS when set (at least 1), else max(1, min(8, cpus // 3)).");
  // What _RGB_POOL holds: a fixed set of native threads named "m2-rgb_<i>" that never run
  // Python code. Nothing shuts it down; it lives as long as _RGB_POOL refers to it.
  py::class_<RgbPool>(m, "_RgbPool", "The process-wide frame conversion pool.")
      .def_property_readonly("_max_workers", [](const RgbPool& p) { return p.size(); })
      .def_property_readonly("_thread_name_prefix", [](const RgbPool&) { return RGB_THREAD_PREFIX; })
      .def("__repr__", [](const RgbPool& p) {
        return "<_RgbPool m2-rgb, " + std::to_string(p.size()) + " workers>";
      });
  m.def("_rgb_pool", &rgb_pool, py::arg("n"), "The process-wide conversion pool, created with n workers if missing.");
  m.def("_rgb_convert_range", &rgb_convert_range, py::arg("px"), py::arg("u8"), py::arg("lo"), py::arg("hi"),
        py::arg("cc"), "Converts frames lo..hi-1 of px into u8 on the calling thread.");
  m.def("px_to_rgb888_chunk", &px_to_rgb888_chunk, py::arg("px"), py::arg("cc") = py::none(),
        py::arg("threads") = 1, "(n, 720, 416, 3) uint8 RGB of n planar frames, converted on up to `threads` workers.");
}

void bind_load_color_correct(py::module_& m) {
  m.def("load_color_correct", &load_color_correct, py::arg("bundle"),
        "(ColorCorrect or None, 'colour-correct: ...' report line) for a bundle path.");
}

}  // namespace ferrule
