// PCM store with absolute sample offsets.
#include "pcm_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace ferrule {

namespace {

// Capacities are counted in int64; beyond this no allocation can succeed anyway.
constexpr int64_t CAPACITY_LIMIT = INT64_C(1) << 60;

// Rejects a negative or oversized capacity before anything is allocated, so a failing growth
// leaves the store as it was. Capacity 0 gives the zero-length array the store starts with.
std::shared_ptr<float> new_array(int64_t capacity) {
  if (capacity < 0 || capacity > CAPACITY_LIMIT) throw std::bad_alloc();
  // Uninitialised, like numpy.empty: only [start, end) ever holds meaningful samples.
  return std::shared_ptr<float>(new float[static_cast<std::size_t>(capacity)], std::default_delete<float[]>());
}

}  // namespace

// With capacity_ 0, the first append always allocates max(n, 0, minimum_capacity) elements.
SlidingPCM::SlidingPCM(int64_t minimum_capacity) : minimum_capacity(minimum_capacity), storage_(new_array(0)) {}

void SlidingPCM::append(const void* data, std::size_t n, std::ptrdiff_t stride_bytes) {
  if (n == 0) return;
  const auto* src = static_cast<const char*>(data);

  // Address range of the input against that of the backing array.
  const char* first = src;
  // With a negative stride the last sample lies below the first, hence the min and max. hi adds
  // one float so the last sample's bytes are covered.
  const char* last = src + static_cast<std::ptrdiff_t>(n - 1) * stride_bytes;
  const char* lo = std::min(first, last);
  const char* hi = std::max(first, last) + sizeof(float);
  const auto* store_lo = reinterpret_cast<const char*>(storage_.get());
  const char* store_hi = store_lo + capacity_ * static_cast<int64_t>(sizeof(float));
  std::vector<float> snapshot;
  // Half-open ranges intersect. Compaction or reallocation could overwrite or release the input
  // before it is read, so it is first gathered into a contiguous copy.
  if (lo < store_hi && store_lo < hi) {
    snapshot.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(&snapshot[i], src + static_cast<std::ptrdiff_t>(i) * stride_bytes, sizeof(float));
    src = reinterpret_cast<const char*>(snapshot.data());
    stride_bytes = sizeof(float);
    aliased_samples_snapshotted += static_cast<int64_t>(n);
  }

  const int64_t count = static_cast<int64_t>(n);
  const int64_t live = end - start;
  // Capacity 100, start 60, end 90: for count 30 only 10 slots remain, but 100 >= 30 + 30, so the
  // store compacts. For count 80, 100 < 110, so it grows to max(110, 200, minimum_capacity).
  if (capacity_ - end < count) {
    if (capacity_ >= live + count) {
      // Compaction: source and destination may overlap.
      std::memmove(storage_.get(), storage_.get() + start, static_cast<std::size_t>(live) * sizeof(float));
      moved_samples += live;
      start = 0;
      end = live;
    } else {
      allocate(std::max({live + count, 2 * capacity_, minimum_capacity}));
    }
  }

  float* dst = storage_.get() + end;
  if (stride_bytes == static_cast<std::ptrdiff_t>(sizeof(float))) {
    std::memcpy(dst, src, n * sizeof(float));
  } else {
    for (std::size_t i = 0; i < n; ++i)
      std::memcpy(dst + i, src + static_cast<std::ptrdiff_t>(i) * stride_bytes, sizeof(float));
  }
  // fed - base stays equal to end - start: appends raise end and fed, discards raise start and
  // base, and moves keep the difference.
  end += count;
  fed += count;
  appended_samples += count;
}

void SlidingPCM::discard_before(int64_t absolute_sample) {
  // With base 1000 and 500 live samples: 1200 drops 200, 900 drops nothing, 2000 drops all 500.
  const int64_t drop = std::min(end - start, std::max<int64_t>(0, absolute_sample - base));
  start += drop;
  base += drop;
  const int64_t live = end - start;
  // Halving to twice the live count leaves the array half full. For example, capacity 400000 with
  // 50000 live becomes 100000, so the next appends neither regrow nor reshrink at once.
  if (capacity_ > minimum_capacity && live <= capacity_ / 4) allocate(std::max(minimum_capacity, 2 * live));
}

void SlidingPCM::allocate(int64_t capacity) {
  const int64_t live = end - start;
  std::shared_ptr<float> replacement = new_array(capacity);
  std::memcpy(replacement.get(), storage_.get() + start, static_cast<std::size_t>(live) * sizeof(float));
  moved_samples += live;
  storage_ = std::move(replacement);  // the old array lives on while a view still holds it
  capacity_ = capacity;
  start = 0;
  end = live;
  allocations += 1;
  if (capacity > peak_capacity) peak_capacity = capacity;
}

// Byte figures are element counts times 4, the size of a float32.
PcmCounters SlidingPCM::counters() const {
  return PcmCounters{end - start,      capacity_ * 4,   peak_capacity * 4, appended_samples, moved_samples,
                     aliased_samples_snapshotted, allocations, base,          fed};
}

}  // namespace ferrule
