// Planar float frames (3 x FH x FW, R, G, B) to interleaved RGB888, and the process-wide
// pool of conversion threads. Plain C++: no Python object is touched here, so every
// function may run without the GIL.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "color.h"
#include "constants.h"

namespace ferrule {

inline constexpr size_t RGB_FRAME_BYTES = static_cast<size_t>(FH) * FW * 3;

// One planar float32 frame in memory: sample (c, y, x) lives at base + c*stride[0] +
// y*stride[1] + x*stride[2]. The address of every sample must be 4-byte aligned.
struct PlanarSource {
  char* base = nullptr;
  ptrdiff_t stride[3] = {0, 0, 0};
  // Write every scaled and clipped sample back into the frame (the frame's memory must then
  // be writeable and no two samples may share memory).
  bool in_place = false;
};

// Converts one frame into the FH*FW*3 bytes at `out`: each sample times 255 (float32),
// clipped to [0, 255] with NaN as 0, truncated to a byte; then `table`, when given, maps
// channel c through its row c. Bytes are written R, G, B per pixel, row-major.
void convert_frame(const PlanarSource& src, const ChannelTable* table, uint8_t* out);

// Reverses the byte order of each of the `pixels` 3-byte pixels at `px`, in place: RGB888
// becomes BGR888 and back.
void reverse_channels(uint8_t* px, size_t pixels);

// The half-open byte interval that an array's elements occupy.
struct ByteSpan {
  uintptr_t lo = 0, hi = 0;
};
ByteSpan span_of(const void* base, const ptrdiff_t* shape, const ptrdiff_t* strides, int ndim, size_t itemsize);

// True when the layout cannot place two elements at overlapping addresses (a sufficient
// test: each stride, sorted by size, steps over the whole extent of the smaller ones).
bool layout_is_disjoint(const ptrdiff_t* shape, const ptrdiff_t* strides, int ndim, size_t itemsize);

// For each span, whether it intersects any other span of the list.
std::vector<bool> overlapping_spans(const std::vector<ByteSpan>& spans);

// Consecutive ranges [lo, hi) of ceil(n / workers) items covering [0, n).
std::vector<std::pair<size_t, size_t>> split_ranges(size_t n, size_t workers);

// A fixed set of worker threads, named prefix + "_" + index, running submitted tasks in
// submission order. Tasks must not throw.
//
// Fork: a child process inherits the pool object but none of its threads, and its mutex may
// have been held by one of them at the fork. The pool records the process that made it; in any
// other process it is stale: it must not be used, and its destructor abandons the inherited
// state without locking or joining (a small leak in the child instead of a hang).
class RgbPool {
 public:
  RgbPool(size_t workers, const std::string& name_prefix);  // throws if a thread cannot start
  ~RgbPool();
  RgbPool(const RgbPool&) = delete;
  RgbPool& operator=(const RgbPool&) = delete;

  size_t size() const { return size_; }
  // False in a process forked from the one that made the pool.
  bool usable() const;
  void submit(std::function<void()> task);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    std::vector<std::thread> threads;
  };
  static void work(State* st);
  void stop_and_join();

  std::unique_ptr<State> st_;
  size_t size_ = 0;
  long owner_pid_ = 0;
};

// Counts finished tasks of one call; the caller waits until all have reported.
class TaskLatch {
 public:
  explicit TaskLatch(size_t count) : left_(count) {}
  void arrive();
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t left_;
};

// Converts the frames of every range r, [ranges[r].first, stop[r]), from src[k] into
// out + k * frame_stride: on the pool, one task per range, waiting for all of them (pool null:
// inline on the calling thread). Returns one text per range, empty when it succeeded; every
// handed-over range has ended when this returns. Needs no Python state.
std::vector<std::string> convert_ranges(RgbPool* pool, const std::vector<PlanarSource>& src,
                                        const std::vector<std::pair<size_t, size_t>>& ranges,
                                        const std::vector<size_t>& stop, const ChannelTable* table, uint8_t* out,
                                        ptrdiff_t frame_stride);

}  // namespace ferrule
