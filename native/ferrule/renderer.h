// The streaming renderer: cuts one stream's audio into 1.6 s chunks, runs each chunk through
// time compression, the LiteRT chain and the decoder input layout, has the frames converted
// to RGB888 and numbers them with presentation indices.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>

#include "constants.h"

namespace ferrule {
namespace py = pybind11;

// Chunk schedule arithmetic, in absolute sample offsets counted from the last reset.
namespace sched {

// Largest chunk index (in magnitude) whose sample offsets fit comfortably in 64 bits.
inline constexpr int64_t MAX_CHUNK_INDEX = int64_t{1} << 40;

// Frame slots that chunk 0 decodes fewer than a steady chunk: 21 instead of 32.
inline constexpr int64_t CHUNK0_SHORTFALL = STEADY_PX - (4 * CHUNK0_LAT - 3);

constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// First frame slot of chunk ci's window.
constexpr int64_t start_pix(int64_t ci) { return ci <= 1 ? 0 : (ci - 1) * STEADY_PX; }

// First sample of chunk ci's window.
constexpr int64_t window_start(int64_t ci) { return start_pix(ci) * SPF; }

// Samples that must have been fed before chunk ci renders.
constexpr int64_t need(int64_t ci) { return std::min(window_start(ci) + WIN_SAMPLES, (ci + 1) * SPC); }

// Chunks an utterance of `fed` samples needs in all: the smallest count whose decoded frames
// (21 for chunk 0, 32 for each later one) reach every frame slot that holds fed audio.
constexpr int64_t flush_chunk_count(int64_t fed) {
  int64_t end_fi = floor_div(fed + SPF - 1, SPF) - 1;  // last slot with audio, -1 for none
  return std::max<int64_t>(1, floor_div(end_fi + 1 + CHUNK0_SHORTFALL + STEADY_PX - 1, STEADY_PX));
}

static_assert(need(0) == 25600 && need(1) == 44000 && need(2) == 69600);
static_assert(flush_chunk_count(0) == 1 && flush_chunk_count(16800) == 1 && flush_chunk_count(16801) == 2);

}  // namespace sched

// Throws OverflowError for a chunk index outside the schedule's arithmetic range.
int64_t checked_chunk_index(int64_t ci);

// All operations run on the caller's thread with the GIL held (they call into Python objects:
// the chain, the store and the module's conversion); the renderer takes no lock because the
// serving loop drives it from one thread, one request at a time.
class Renderer {
 public:
  Renderer(py::object chain, py::object cc);

  void reset();
  void feed(py::object pcm);
  py::list ready_chunks();
  py::list flush_chunks();
  py::object rtf() const;
  void sync_audio();
  static int64_t need(int64_t ci);
  py::array_t<float> window(int64_t ci) const;
  py::list process_chunk(int64_t ci);
  void trim_audio();

  // Fields, in the order the constructor and reset set them. Python objects are held as
  // references (the renderer shares the chain and the correction with start-up code).
  py::object chain;
  py::object cc;
  py::object rgb_threads;  // as rgb_threads() returned it; passed on unchanged
  py::object pcm;          // the stream's _SlidingPCM, replaced by every reset
  py::object buf;          // the store's live view, refreshed after every change of the store
  int64_t buf_base = 0;
  int64_t fed_samples = 0;
  int64_t audio_compaction_samples = 0;
  int64_t ci = 0;
  py::object hist;
  py::object prev_lat;
  int64_t px_frame = 3;
  double c_wall = 0.0;
  int64_t c_n = 0;
};

}  // namespace ferrule
