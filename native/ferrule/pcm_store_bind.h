// The Python object _SlidingPCM: the PCM store and the NumPy face of its backing array.
// Declared here so that other bindings (the renderer) can hold one and read its views.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "pcm_store.h"

namespace ferrule {
namespace py = pybind11;

class PcmStoreObject {
 public:
  // minimum_capacity: exactly an int, > 0, else ValueError "positive capacity required".
  explicit PcmStoreObject(py::object minimum_capacity = py::int_(SlidingPCM::DEFAULT_MINIMUM_CAPACITY));

  void append(py::object pcm);
  void discard_before(py::object absolute_sample);
  py::dict counters() const;
  void allocate(py::object capacity);

  // NumPy array over the current backing array: the same object until the store allocates
  // another array; it keeps its memory alive on its own.
  py::array storage();
  // storage[start:end], a view.
  py::array live();

  SlidingPCM core;
  py::object minimum_capacity;  // the constructor's int as given

 private:
  void forget_stale_storage();

  py::object storage_array_;
  int64_t storage_generation_ = -1;  // core.allocations when storage_array_ was made
};

}  // namespace ferrule
