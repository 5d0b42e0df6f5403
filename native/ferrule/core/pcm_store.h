// PCM store: the samples of one stream in one growable float32 array, each named by its
// absolute sample offset (the number of samples appended before it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ferrule {

struct PcmCounters {
  int64_t live_samples;
  int64_t backing_bytes;
  int64_t peak_backing_bytes;
  int64_t input_samples_copied;
  int64_t retained_samples_moved;
  int64_t aliased_samples_snapshotted;
  int64_t allocations;
  int64_t absolute_base;
  int64_t absolute_fed;
};

class SlidingPCM {
 public:
  static constexpr int64_t DEFAULT_MINIMUM_CAPACITY = 51200;  // 3.2 s at 16 kHz

  // minimum_capacity > 0. The store starts with an empty backing array.
  explicit SlidingPCM(int64_t minimum_capacity = DEFAULT_MINIMUM_CAPACITY);

  // Appends n float32 samples read at data, data + stride_bytes, ... (any stride, any
  // alignment). An input overlapping the backing array is copied first. Compacts when the
  // discarded front leaves room, else grows; throws std::bad_alloc with nothing appended.
  void append(const void* data, std::size_t n, std::ptrdiff_t stride_bytes = sizeof(float));

  // Releases the live samples below absolute_sample (>= 0), clamped to the live samples;
  // then shrinks a large array left at most a quarter full.
  void discard_before(int64_t absolute_sample);

  // Replaces the backing array by one of capacity elements (>= the live count) that holds the
  // live samples at its front.
  void allocate(int64_t capacity);

  PcmCounters counters() const;

  // Backing array, shared so that views handed out before a reallocation stay valid.
  const std::shared_ptr<float>& storage() const { return storage_; }
  int64_t capacity() const { return capacity_; }
  int64_t live_count() const { return end - start; }
  const float* live_data() const { return storage_.get() + start; }

  // Read-only in spirit: the operations above keep them consistent.
  int64_t minimum_capacity;
  int64_t start = 0;  // index in storage of the oldest live sample
  int64_t end = 0;    // index in storage one past the newest live sample
  int64_t base = 0;   // absolute offset of storage[start]
  int64_t fed = 0;    // absolute offset one past the newest sample
  int64_t appended_samples = 0;
  int64_t moved_samples = 0;
  int64_t allocations = 0;
  int64_t aliased_samples_snapshotted = 0;
  int64_t peak_capacity = 0;

 private:
  std::shared_ptr<float> storage_;
  int64_t capacity_ = 0;
};

}  // namespace ferrule
