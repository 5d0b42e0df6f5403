// Python face of the RGB888 frame conversion: the conversion thread count, the
// process-wide pool in _RGB_POOL, and the frame, range and chunk conversions. Frames are
// prepared with the GIL; the pixel work is the plain C++ of rgb.cpp, run without it.
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings.h"
#include "color_bind.h"
#include "constants.h"
#include "cpu.h"
#include "log.h"
#include "rgb.h"

namespace ferrule {

namespace {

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

}  // namespace ferrule
