// Renderer: chunk schedule, audio windows, presentation indices and chunk timing.
#include "renderer.h"

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bindings.h"

namespace ferrule {

namespace {

// Seconds on a monotonic clock (steady_clock is CLOCK_MONOTONIC on Linux).
double monotonic_seconds() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// Scales the compressed window by 3.0 in place. A writeable contiguous float32 array is
// scaled here; anything else goes through Python's in-place multiply.
py::object scale_in_place(py::object tempo) {
  if (py::isinstance<py::array>(tempo)) {
    auto arr = py::reinterpret_borrow<py::array>(tempo);
    if (arr.dtype().is(py::dtype::of<float>()) && arr.writeable() && (arr.flags() & py::array::c_style)) {
      float* p = static_cast<float*>(arr.mutable_data());
      const py::ssize_t n = arr.size();
      for (py::ssize_t i = 0; i < n; ++i) p[i] *= 3.0f;  // same rounding as float32 x 3.0
      return tempo;
    }
  }
  PyObject* r = PyNumber_InPlaceMultiply(tempo.ptr(), py::float_(3.0).ptr());
  if (r == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(r);
}

// Runs fn; when it throws, refreshes the audio mirrors before the error goes on, so they
// always describe the store as it now is.
template <class Fn>
void with_sync(Renderer& r, Fn&& fn) {
  try {
    fn();
  } catch (...) {
    try {
      r.sync_audio();
    } catch (py::error_already_set&) {
      // The first error is the one to report.
    }
    throw;
  }
  r.sync_audio();
}

}  // namespace

int64_t checked_chunk_index(int64_t ci) {
  if (ci > sched::MAX_CHUNK_INDEX || ci < -sched::MAX_CHUNK_INDEX) {
    PyErr_SetString(PyExc_OverflowError, "chunk index out of range");
    throw py::error_already_set();
  }
  return ci;
}

Renderer::Renderer(py::object chain_, py::object cc_) : chain(std::move(chain_)), cc(std::move(cc_)) {
  rgb_threads = this_module().attr("rgb_threads")();
  reset();
}

void Renderer::reset() {
  pcm = this_module().attr("_SlidingPCM")();
  sync_audio();
  ci = 0;
  hist = chain.attr("new_hist")();
  prev_lat = py::none();
  px_frame = 3;
  c_wall = 0.0;
  c_n = 0;
}

void Renderer::feed(py::object samples) {
  with_sync(*this, [&] { pcm.attr("append")(samples); });
}

void Renderer::sync_audio() {
  py::object live = pcm.attr("live");
  int64_t base = pcm.attr("base").cast<int64_t>();
  int64_t fed = pcm.attr("fed").cast<int64_t>();
  int64_t moved = pcm.attr("moved_samples").cast<int64_t>();
  buf = std::move(live);
  buf_base = base;
  fed_samples = fed;
  audio_compaction_samples = moved;
}

int64_t Renderer::need(int64_t ci) { return sched::need(checked_chunk_index(ci)); }

py::array_t<float> Renderer::window(int64_t ci) const {
  checked_chunk_index(ci);
  const int64_t s0 = sched::window_start(ci);
  const int64_t hi = std::min(sched::need(ci), fed_samples);
  py::array_t<float> win(WIN_SAMPLES);
  float* dst = win.mutable_data();
  int64_t filled = 0;
  if (hi > s0) {
    if (s0 < buf_base) throw std::runtime_error("consumed audio context requested");
    // A view when buf is already contiguous float32 (the store's live view): the window
    // is the only copy made of the stored audio.
    using f32c = py::array_t<float, py::array::c_style | py::array::forcecast>;
    f32c src = f32c(py::object(buf[py::slice(s0 - buf_base, hi - buf_base, 1)]));
    if (src.size() != hi - s0) throw std::runtime_error("retained audio shorter than the fed count");
    std::memcpy(dst, src.data(), static_cast<size_t>(hi - s0) * sizeof(float));
    filled = hi - s0;
  }
  std::memset(dst + filled, 0, static_cast<size_t>(WIN_SAMPLES - filled) * sizeof(float));
  return win;
}

py::list Renderer::process_chunk(int64_t ci) {
  checked_chunk_index(ci);
  const double t0 = monotonic_seconds();
  const int64_t blk = ci == 0 ? CHUNK0_LAT : STEADY_LAT;
  const int64_t row_base = ci == 0 ? 0 : 6;
  py::module_ mod = this_module();

  py::object tempo = mod.attr("tempo_wsola")(window(ci));
  tempo = scale_in_place(std::move(tempo));
  py::object feats = chain.attr("run_enc")(tempo);
  py::object tok = chain.attr("run_tok")(feats);

  py::object run_step = chain.attr("run_step");
  py::object shift_hist = chain.attr("shift_hist");
  py::list lats;
  for (int64_t j = 0; j < blk; ++j) {
    py::object atok = tok[py::int_(row_base + j)];
    py::object lat = run_step(hist, atok);
    shift_hist(hist, lat);
    lats.append(lat);
  }

  py::object dec_in = mod.attr("build_dec_inputs")(lats, blk, prev_lat);
  // Unpacked as a pair, exactly two items, as a two-name assignment would.
  py::tuple pair = py::tuple(dec_in);
  if (pair.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
  if (pair.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(pair.size()) + ")");
  py::object xs = pair[0];
  py::object n_obj = pair[1];
  py::object px = chain.attr("run_dec_frames")(xs, n_obj);
  prev_lat = lats[static_cast<size_t>(blk - 1)];

  py::object u8 = mod.attr("px_to_rgb888_chunk")(px, cc, rgb_threads);
  // Read-only from here on: every record is a view of this one buffer.
  u8.attr("setflags")(py::arg("write") = false);
  const int64_t n = n_obj.cast<int64_t>();
  py::object flat = u8.attr("reshape")(n, FH * FW * 3);

  // Nothing below can fail short of memory: px_frame advances only once the chunk's frames
  // exist, and the records leave only with the whole list.
  py::list out;
  for (int64_t k = 0; k < n; ++k) {
    py::object rgb = flat[py::int_(k)];  // a read-only row view, no copy
    const int64_t copies = (ci == 0 && k == 0) ? 1 + PRESENT_DELAY_FRAMES : 1;
    for (int64_t c = 0; c < copies; ++c) {
      out.append(py::make_tuple(px_frame, rgb));
      px_frame += 1;
    }
  }

  c_wall += monotonic_seconds() - t0;
  c_n += 1;
  return out;
}

void Renderer::trim_audio() {
  const int64_t first = sched::window_start(ci);
  with_sync(*this, [&] { pcm.attr("discard_before")(py::int_(first)); });
}

py::list Renderer::ready_chunks() {
  py::list out;
  while (fed_samples >= sched::need(ci)) {
    py::list recs = process_chunk(ci);
    for (auto r : recs) out.append(r);
    ci += 1;
    trim_audio();
  }
  return out;
}

py::list Renderer::flush_chunks() {
  const int64_t n_chunks = sched::flush_chunk_count(fed_samples);
  py::list out;
  while (ci < n_chunks) {
    py::list recs = process_chunk(ci);
    for (auto r : recs) out.append(r);
    ci += 1;
    trim_audio();
  }
  return out;
}

py::object Renderer::rtf() const {
  if (c_n == 0) return py::none();
  const double chunk_media_s = static_cast<double>(STEADY_PX) / static_cast<double>(FPS);
  return py::float_((c_wall / static_cast<double>(c_n)) / chunk_media_s);
}

}  // namespace ferrule
