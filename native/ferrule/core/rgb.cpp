// Frame conversion kernels and the conversion thread pool.
#include "rgb.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <tmmintrin.h>
#endif

namespace ferrule {

namespace {

// Scale, clip and truncate one sample. NaN fails "f > 0" and becomes 0, so the cast never
// sees a NaN or an out-of-range value.
inline float scale_clip(float s) {
  float f = s * 255.0f;
  f = f > 0.0f ? f : 0.0f;
  f = f < 255.0f ? f : 255.0f;
  return f;
}

// One contiguous row of one channel: bytes into `b`, and, when InPlace, the scaled and
// clipped samples back into `p`.
template <bool InPlace>
void scale_row(float* p, uint8_t* b, size_t n) {
  size_t x = 0;
#if defined(__SSE2__)
  const __m128 k255 = _mm_set1_ps(255.0f);
  const __m128 zero = _mm_setzero_ps();
  const size_t simd_end = n - n % 16;
  for (; x < simd_end; x += 16) {
    __m128i q[4];
    for (int j = 0; j < 4; ++j) {
      __m128 v = _mm_mul_ps(_mm_loadu_ps(p + x + 4 * j), k255);
      v = _mm_max_ps(v, zero);  // (v > 0) ? v : 0 -- NaN takes the second operand, 0
      v = _mm_min_ps(v, k255);  // (v < 255) ? v : 255
      if constexpr (InPlace) _mm_storeu_ps(p + x + 4 * j, v);
      q[j] = _mm_cvttps_epi32(v);
    }
    __m128i lo = _mm_packs_epi32(q[0], q[1]);
    __m128i hi = _mm_packs_epi32(q[2], q[3]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), _mm_packus_epi16(lo, hi));
  }
#endif
  for (; x < n; ++x) {
    float f = scale_clip(p[x]);
    if constexpr (InPlace) p[x] = f;
    b[x] = static_cast<uint8_t>(static_cast<int>(f));
  }
}

// Byte shuffles that build a 48-byte run of 16 interleaved pixels out of three 16-byte source
// registers: for output block c (16 bytes) and source register k, the index of each output
// byte's source byte in register k, or 0x80 where it comes from another register.
struct ShuffleMasks {
  alignas(16) uint8_t m[3][3][16];
};

// Where one output byte comes from: a register and the byte's index in it.
struct ByteSource {
  int reg, at;
};

// `source(o)` is the ByteSource of output byte o (0 to 47).
template <class Source>
constexpr ShuffleMasks make_shuffle_masks(Source source) {
  ShuffleMasks s{};
  for (int c = 0; c < 3; ++c)
    for (int k = 0; k < 3; ++k)
      for (int t = 0; t < 16; ++t) {
        const auto [reg, at] = source(16 * c + t);
        s.m[c][k][t] = static_cast<uint8_t>(reg == k ? at : 0x80);
      }
  return s;
}

// Interleaving: the registers are the R, G and B rows of 16 pixels.
inline constexpr ShuffleMasks INTERLEAVE_MASKS =
    make_shuffle_masks([](int o) { return ByteSource{o % 3, o / 3}; });

void interleave_scalar(const uint8_t* r, const uint8_t* g, const uint8_t* b, uint8_t* out, size_t n) {
  for (size_t x = 0; x < n; ++x) {
    out[3 * x] = r[x];
    out[3 * x + 1] = g[x];
    out[3 * x + 2] = b[x];
  }
}

#if defined(__x86_64__)
// Sixteen pixels at a time: each 16-byte block of output is three byte shuffles, one per
// channel, merged. Built for SSSE3 and chosen at run time.
__attribute__((target("ssse3"))) void interleave_ssse3(const uint8_t* r, const uint8_t* g, const uint8_t* b,
                                                       uint8_t* out, size_t n) {
  size_t x = 0;
  for (; x + 16 <= n; x += 16) {
    const __m128i ch[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + x)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(g + x)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + x))};
    for (int c = 0; c < 3; ++c) {
      __m128i v = _mm_setzero_si128();
      for (int k = 0; k < 3; ++k)
        v = _mm_or_si128(v, _mm_shuffle_epi8(ch[k], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                        INTERLEAVE_MASKS.m[c][k]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x + 16 * c), v);
    }
  }
  interleave_scalar(r + x, g + x, b + x, out + 3 * x, n - x);
}

const bool HAS_SSSE3 = __builtin_cpu_supports("ssse3");
#endif

// Reversing the channels: the registers are the run's own three blocks, and each byte comes from
// the other end of its pixel.
inline constexpr ShuffleMasks REVERSE_MASKS = make_shuffle_masks([](int o) {
  const int from = o - o % 3 + (2 - o % 3);
  return ByteSource{from / 16, from % 16};
});

void reverse_scalar(uint8_t* px, size_t pixels) {
  for (size_t i = 0; i < pixels; ++i) std::swap(px[3 * i], px[3 * i + 2]);
}

#if defined(__x86_64__)
// Sixteen pixels at a time: the three input blocks are loaded before any output is stored, so
// the run is rewritten in place.
__attribute__((target("ssse3"))) void reverse_ssse3(uint8_t* px, size_t pixels) {
  size_t i = 0;
  for (; i + 16 <= pixels; i += 16) {
    uint8_t* run = px + 3 * i;
    const __m128i in[3] = {_mm_loadu_si128(reinterpret_cast<const __m128i*>(run)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + 16)),
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(run + 32))};
    for (int c = 0; c < 3; ++c) {
      __m128i v = _mm_setzero_si128();
      for (int k = 0; k < 3; ++k)
        v = _mm_or_si128(v, _mm_shuffle_epi8(in[k], _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                        REVERSE_MASKS.m[c][k]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(run + 16 * c), v);
    }
  }
  reverse_scalar(px + 3 * i, pixels - i);
}
#endif

// Interleave three byte rows into RGB triples, first mapping each row through its channel's
// table when there is one (the rows are the caller's scratch).
void interleave_row(uint8_t* r, uint8_t* g, uint8_t* b, const ChannelTable* table, uint8_t* out, size_t n) {
  if (table) {
    uint8_t* rows[3] = {r, g, b};
    for (int c = 0; c < 3; ++c) {
      const uint8_t* t = (*table)[c].data();
      for (size_t x = 0; x < n; ++x) rows[c][x] = t[rows[c][x]];
    }
  }
#if defined(__x86_64__)
  if (HAS_SSSE3) return interleave_ssse3(r, g, b, out, n);
#endif
  interleave_scalar(r, g, b, out, n);
}

template <bool InPlace>
void convert_rows(const PlanarSource& src, const ChannelTable* table, uint8_t* out) {
  constexpr size_t W = static_cast<size_t>(FW);
  alignas(64) uint8_t bytes[3][W];
  alignas(64) float gathered[W];
  const bool contiguous = src.stride[2] == static_cast<ptrdiff_t>(sizeof(float));
  for (long y = 0; y < FH; ++y) {
    for (int c = 0; c < 3; ++c) {
      char* row = src.base + c * src.stride[0] + y * src.stride[1];
      if (contiguous) {
        scale_row<InPlace>(reinterpret_cast<float*>(row), bytes[c], W);
      } else {
        // Strided rows go through a contiguous copy (memcpy: no aliasing assumptions).
        for (size_t x = 0; x < W; ++x) std::memcpy(&gathered[x], row + x * src.stride[2], sizeof(float));
        scale_row<InPlace>(gathered, bytes[c], W);
        if constexpr (InPlace)
          for (size_t x = 0; x < W; ++x) std::memcpy(row + x * src.stride[2], &gathered[x], sizeof(float));
      }
    }
    interleave_row(bytes[0], bytes[1], bytes[2], table, out + y * W * 3, W);
  }
}

}  // namespace

void reverse_channels(uint8_t* px, size_t pixels) {
#if defined(__x86_64__)
  if (HAS_SSSE3) return reverse_ssse3(px, pixels);
#endif
  reverse_scalar(px, pixels);
}

void convert_frame(const PlanarSource& src, const ChannelTable* table, uint8_t* out) {
  if (src.in_place)
    convert_rows<true>(src, table, out);
  else
    convert_rows<false>(src, table, out);
}

ByteSpan span_of(const void* base, const ptrdiff_t* shape, const ptrdiff_t* strides, int ndim, size_t itemsize) {
  intptr_t lo = reinterpret_cast<intptr_t>(base), hi = lo;
  for (int i = 0; i < ndim; ++i) {
    if (shape[i] == 0) return {uintptr_t(lo), uintptr_t(lo)};
    intptr_t reach = static_cast<intptr_t>(shape[i] - 1) * strides[i];
    if (reach < 0)
      lo += reach;
    else
      hi += reach;
  }
  return {static_cast<uintptr_t>(lo), static_cast<uintptr_t>(hi + static_cast<intptr_t>(itemsize))};
}

bool layout_is_disjoint(const ptrdiff_t* shape, const ptrdiff_t* strides, int ndim, size_t itemsize) {
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> dims;  // (|stride|, extent) of dimensions longer than 1
  for (int i = 0; i < ndim; ++i) {
    if (shape[i] == 0) return true;
    if (shape[i] > 1) dims.emplace_back(strides[i] < 0 ? -strides[i] : strides[i], shape[i]);
  }
  std::sort(dims.begin(), dims.end());
  ptrdiff_t covered = static_cast<ptrdiff_t>(itemsize);  // bytes spanned by the smaller dimensions
  for (auto [stride, extent] : dims) {
    if (stride < covered) return false;
    covered = stride * extent;
  }
  return true;
}

std::vector<bool> overlapping_spans(const std::vector<ByteSpan>& spans) {
  std::vector<size_t> order(spans.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return spans[a].lo < spans[b].lo; });
  std::vector<bool> hit(spans.size(), false);
  for (size_t i = 0; i < order.size(); ++i) {
    const ByteSpan& a = spans[order[i]];
    if (a.lo == a.hi) continue;
    for (size_t j = i + 1; j < order.size() && spans[order[j]].lo < a.hi; ++j) {
      if (spans[order[j]].lo == spans[order[j]].hi) continue;
      hit[order[i]] = hit[order[j]] = true;
    }
  }
  return hit;
}

std::vector<std::pair<size_t, size_t>> split_ranges(size_t n, size_t workers) {
  std::vector<std::pair<size_t, size_t>> out;
  if (n == 0 || workers == 0) return out;
  size_t step = (n + workers - 1) / workers;
  for (size_t lo = 0; lo < n; lo += step) out.emplace_back(lo, std::min(lo + step, n));
  return out;
}

RgbPool::RgbPool(size_t workers, const std::string& name_prefix)
    : st_(std::make_unique<State>()), size_(workers), owner_pid_(static_cast<long>(::getpid())) {
  try {
    for (size_t i = 0; i < workers; ++i) {
      st_->threads.emplace_back(&RgbPool::work, st_.get());
      // Named here, before the pool is handed out, not by the thread once it first runs: a
      // worker is known by its name from the start. Linux limits names to 15 bytes.
      std::string name = name_prefix + "_" + std::to_string(i);
      pthread_setname_np(st_->threads.back().native_handle(), name.substr(0, 15).c_str());
    }
  } catch (...) {
    // A pool that could not start all its workers is not handed out: stop the started ones.
    stop_and_join();
    throw;
  }
}

bool RgbPool::usable() const { return owner_pid_ == static_cast<long>(::getpid()); }

void RgbPool::stop_and_join() {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->stopping = true;
  }
  st_->cv.notify_all();
  for (auto& t : st_->threads) t.join();
}

RgbPool::~RgbPool() {
  if (!usable()) {
    // Forked child: the threads belong to the parent and the mutex may be held forever.
    (void)st_.release();
    return;
  }
  // Only reached when no call holds the pool, so the queue is empty and workers are idle.
  stop_and_join();
}

void RgbPool::submit(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(st_->mu);
    st_->queue.push_back(std::move(task));
  }
  st_->cv.notify_one();
}

void RgbPool::work(State* st) {
  while (true) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(st->mu);
      st->cv.wait(lock, [&] { return st->stopping || !st->queue.empty(); });
      if (st->queue.empty()) return;  // stopping, and nothing left to run
      task = std::move(st->queue.front());
      st->queue.pop_front();
    }
    task();
  }
}

void TaskLatch::arrive() {
  std::lock_guard<std::mutex> lock(mu_);
  if (left_ > 0 && --left_ == 0) cv_.notify_all();
}

void TaskLatch::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return left_ == 0; });
}

namespace {

void convert_range(const std::vector<PlanarSource>& src, size_t lo, size_t hi, const ChannelTable* table,
                   uint8_t* out, ptrdiff_t frame_stride) {
  for (size_t k = lo; k < hi; ++k) convert_frame(src[k], table, out + static_cast<ptrdiff_t>(k) * frame_stride);
}

}  // namespace

std::vector<std::string> convert_ranges(RgbPool* pool, const std::vector<PlanarSource>& src,
                                        const std::vector<std::pair<size_t, size_t>>& ranges,
                                        const std::vector<size_t>& stop, const ChannelTable* table, uint8_t* out,
                                        ptrdiff_t frame_stride) {
  const size_t nr = ranges.size();
  std::vector<std::string> failed(nr);
  if (pool == nullptr) {
    for (size_t r = 0; r < nr; ++r) convert_range(src, ranges[r].first, stop[r], table, out, frame_stride);
    return failed;
  }
  TaskLatch latch(nr);
  size_t submitted = 0;
  try {
    for (; submitted < nr; ++submitted) {
      const size_t r = submitted;
      pool->submit([&, r] {
        try {
          convert_range(src, ranges[r].first, stop[r], table, out, frame_stride);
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
  latch.wait();  // every handed-over range has ended before anything is reported
  return failed;
}

}  // namespace ferrule
