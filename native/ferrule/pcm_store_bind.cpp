// Python face of the PCM store: _SlidingPCM.
//
// Every method runs with the GIL held: the store takes no lock of its own, and the GIL keeps
// Python callers from using one store concurrently. The copies involved are short.
#include "pcm_store_bind.h"

#include <string>

#include "bindings.h"

namespace ferrule {

namespace {

constexpr int64_t SATURATED = INT64_C(1) << 62;  // stands for any larger int: no array gets that big

// Value of an object whose type is exactly int (not bool, not a NumPy integer) and which is at
// least `least`, saturated at SATURATED; throws ValueError(message) otherwise.
int64_t exact_int(py::handle obj, int64_t least, const char* message) {
  if (!PyLong_CheckExact(obj.ptr())) throw py::value_error(message);
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0 || v > SATURATED) v = SATURATED;
  if (overflow < 0 || v < least) throw py::value_error(message);
  return v;
}

}  // namespace

PcmStoreObject::PcmStoreObject(py::object minimum_capacity)
    : core(exact_int(minimum_capacity, 1, "positive capacity required")), minimum_capacity(minimum_capacity) {}

void PcmStoreObject::forget_stale_storage() {
  // Drop the array over a replaced backing array, so that its memory goes as soon as no
  // view of it is left.
  if (storage_generation_ != core.allocations) storage_array_ = py::object();
}

py::array PcmStoreObject::storage() {
  forget_stale_storage();
  if (!storage_array_) {
    // The capsule owns a reference to the backing array: views outlive reallocations.
    auto* keep = new std::shared_ptr<float[]>(core.storage());
    py::capsule owner(keep, [](void* p) { delete static_cast<std::shared_ptr<float[]>*>(p); });
    storage_array_ = py::array_t<float>({static_cast<py::ssize_t>(core.capacity())}, {sizeof(float)},
                                        keep->get(), owner);
    storage_generation_ = core.allocations;
  }
  return storage_array_;
}

py::array PcmStoreObject::live() { return storage()[py::slice(core.start, core.end, 1)]; }

void PcmStoreObject::append(py::object pcm) {
  auto numpy = py::module_::import("numpy");
  py::array a = numpy.attr("asarray")(pcm, py::arg("dtype") = numpy.attr("float32"));
  if (a.size() == 0) return;
  if (a.ndim() != 1) throw py::value_error("one-dimensional PCM required");
  // `a` is held until the copy is done, whatever the caller does with its own reference.
  core.append(a.data(), static_cast<std::size_t>(a.size()), a.strides(0));
  forget_stale_storage();
}

void PcmStoreObject::discard_before(py::object absolute_sample) {
  core.discard_before(exact_int(absolute_sample, 0, "nonnegative absolute sample offset required"));
  forget_stale_storage();
}

void PcmStoreObject::allocate(py::object capacity) {
  py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(capacity.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  long long cap = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (cap == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0) throw std::bad_alloc();
  if (overflow < 0 || cap < 0) throw py::value_error("negative dimensions are not allowed");
  // The live samples must fit: anything else would write past the new array.
  if (cap < core.live_count())
    throw py::value_error("could not broadcast input array from shape (" + std::to_string(core.live_count()) +
                          ",) into shape (" + std::to_string(cap) + ",)");
  core.allocate(cap);
  forget_stale_storage();
}

py::dict PcmStoreObject::counters() const {
  const PcmCounters c = core.counters();
  py::dict d;
  d["live_samples"] = c.live_samples;
  d["backing_bytes"] = c.backing_bytes;
  d["peak_backing_bytes"] = c.peak_backing_bytes;
  d["input_samples_copied"] = c.input_samples_copied;
  d["retained_samples_moved"] = c.retained_samples_moved;
  d["aliased_samples_snapshotted"] = c.aliased_samples_snapshotted;
  d["allocations"] = c.allocations;
  d["absolute_base"] = c.absolute_base;
  d["absolute_fed"] = c.absolute_fed;
  return d;
}

void bind_pcm_store(py::module_& m) {
  using S = PcmStoreObject;
  auto field = [](int64_t SlidingPCM::*f) { return [f](const S& s) { return s.core.*f; }; };
  py::class_<S>(m, "_SlidingPCM")
      .def(py::init<py::object>(), py::arg("minimum_capacity") = py::int_(SlidingPCM::DEFAULT_MINIMUM_CAPACITY))
      .def_readonly("minimum_capacity", &S::minimum_capacity)
      .def_property_readonly("storage", &S::storage)
      .def_property_readonly("start", field(&SlidingPCM::start))
      .def_property_readonly("end", field(&SlidingPCM::end))
      .def_property_readonly("base", field(&SlidingPCM::base))
      .def_property_readonly("fed", field(&SlidingPCM::fed))
      .def_property_readonly("appended_samples", field(&SlidingPCM::appended_samples))
      .def_property_readonly("moved_samples", field(&SlidingPCM::moved_samples))
      .def_property_readonly("allocations", field(&SlidingPCM::allocations))
      .def_property_readonly("aliased_samples_snapshotted", field(&SlidingPCM::aliased_samples_snapshotted))
      .def_property_readonly("peak_capacity", field(&SlidingPCM::peak_capacity))
      .def_property_readonly("live", &S::live)
      .def("append", &S::append, py::arg("pcm"))
      .def("discard_before", &S::discard_before, py::arg("absolute_sample"))
      .def("counters", &S::counters)
      .def("_allocate", &S::allocate, py::arg("capacity"));
}

}  // namespace ferrule
