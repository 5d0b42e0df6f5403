// The LiteRT signature chain of one bundle: encoder, tokeniser, latent step, decoders, and
// the latent history seeded from the canonical latent.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace ferrule {
namespace py = pybind11;

// Every operation runs with the GIL held: it calls the LiteRT runners and NumPy through
// Python. The chain takes no lock because the renderer drives it from one thread.
class LitertChain {
 public:
  LitertChain(py::object tflite_paths, py::object canon, py::object threads);

  py::array_t<float> new_hist() const;
  static void shift_hist(py::object h, py::object lat);
  py::object run_enc(py::object tempo) const;
  py::object run_tok(py::object feats) const;
  py::object run_step(py::object hist, py::object atok) const;
  py::list run_dec_frames(py::object xs, py::ssize_t n) const;
  py::array_t<float> run_dec_batch(py::object xs, py::ssize_t n) const;

  py::list its;
  py::object enc, tok, step, dec16, dec8;
  std::string hist_key, atok_key;
  py::array_t<float> canon;
};

// Float32 array that may be handed on and scaled in place: the runtime's own array when it
// owns its memory and is writeable, else a float32 copy.
py::object owned_f32(py::object out);

}  // namespace ferrule
