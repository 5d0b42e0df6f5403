// LitertChain: runners of the five signatures across one or two model files.
#include "chain.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "bindings.h"
#include "constants.h"

namespace ferrule {

namespace {

// Imports NumPy on each call; the import returns the module already loaded.
py::module_ np() { return py::module_::import("numpy"); }

// Bracket form of a list of texts: ['a', 'b'].
std::string bracket_list(const std::vector<std::string>& items) {
  std::string s = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) s += ", ";
    s += "'" + items[i] + "'";
  }
  return s + "]";
}

// Text form of a model path: bytes are decoded with the file-system encoding.
py::str path_text(py::handle p) {
  if (py::isinstance<py::bytes>(p)) return py::module_::import("os").attr("fsdecode")(p);
  return py::str(p);
}

// Runs a signature with keyword inputs and keeps only its "output_0" entry.
py::object call_runner(const py::object& runner, py::dict inputs) {
  return runner(**inputs)[py::str("output_0")];
}

// One decoder batch of B rows from xs[done:done+take], zero rows after a partial batch.
py::object dec_batch_input(const py::object& xs, py::ssize_t done, py::ssize_t take, py::ssize_t B,
                           bool allow_view) {
  auto numpy = np();
  py::object rows = xs[py::slice(done, done + take, 1)];
  if (allow_view && take == B) return numpy.attr("ascontiguousarray")(rows, py::arg("dtype") = numpy.attr("float32"));
  py::object buf = numpy.attr("zeros")(py::make_tuple(B, 36, LH, LW), py::arg("dtype") = numpy.attr("float32"));
  buf[py::slice(0, take, 1)] = rows;
  return buf;
}

}  // namespace

// A NumPy array that owns its data, is writeable and is float32 is returned unchanged. Anything
// else, including views and read-only arrays, becomes a new float32 array.
py::object owned_f32(py::object out) {
  auto numpy = np();
  if (py::isinstance<py::array>(out)) {
    py::object flags = out.attr("flags");
    if (flags.attr("owndata").cast<bool>() && flags.attr("writeable").cast<bool>() &&
        py::object(out.attr("dtype")).equal(numpy.attr("dtype")("float32")))
      return out;
  }
  return numpy.attr("array")(out, py::arg("dtype") = numpy.attr("float32"));
}

LitertChain::LitertChain(py::object tflite_paths, py::object canon_in, py::object threads) {
  // Imported on every construction, not at module load: only building a chain needs LiteRT.
  py::object Interpreter = py::module_::import("ai_edge_litert.interpreter").attr("Interpreter");
  py::object PathLike = py::module_::import("os").attr("PathLike");
  py::list paths;
  // A single str, bytes or PathLike is one model file, not an iterable of characters. Any other
  // value is iterated as a list of paths.
  if (py::isinstance<py::str>(tflite_paths) || py::isinstance<py::bytes>(tflite_paths) ||
      py::isinstance(tflite_paths, PathLike)) {
    paths.append(tflite_paths);
  } else {
    for (auto p : tflite_paths) paths.append(p);
  }

  py::dict runners;  // insertion order = first file wins
  for (auto p : paths) {
    // Each interpreter is kept in its so that the runners taken from it stay backed by a live
    // interpreter.
    py::object it = Interpreter(py::arg("model_path") = path_text(p), py::arg("num_threads") = threads);
    it.attr("allocate_tensors")();
    its.append(it);
    for (auto name : it.attr("get_signature_list")()) {
      if (!runners.contains(name)) runners[name] = it.attr("get_signature_runner")(name);
    }
  }

  // Runs before the missing-signature check, so recorded staged copies among the paths are deleted
  // even when construction then fails. If an interpreter fails to build, this is skipped and the
  // exit handler removes them instead.
  this_module().attr("_release_staged")(paths);

  std::vector<std::string> missing;
  for (const char* s : SIGS)
    if (!runners.contains(s)) missing.push_back(s);
  if (!missing.empty()) {
    std::vector<std::string> texts, have;
    for (auto p : paths) texts.push_back(path_text(p).cast<std::string>());
    for (auto kv : runners) have.push_back(py::str(kv.first).cast<std::string>());
    std::sort(have.begin(), have.end());  // byte order of UTF-8 = code-point order
    throw std::runtime_error("LiteRT chain missing signature(s) " + bracket_list(missing) + " across " +
                             bracket_list(texts) + " (have " + bracket_list(have) +
                             "); need combined_litert.tflite OR shared-enc.tflite + identity.tflite");
  }
  enc = runners["enc"];
  tok = runners["tok14"];
  step = runners["step"];
  dec16 = runners["dec16"];
  dec8 = runners["dec8"];

  std::vector<std::string> rank5;
  py::dict details = step.attr("get_input_details")();
  for (auto kv : details) {
    if (py::len(kv.second[py::str("shape")]) == 5) rank5.push_back(py::str(kv.first).cast<std::string>());
  }
  // The step input whose shape has five dimensions is the history. If none has five, args_0 is
  // assumed. The token input is whichever of args_0 or args_1 the history did not take: history
  // "args_1" gives token "args_0".
  hist_key = rank5.empty() ? "args_0" : rank5.front();
  atok_key = hist_key == "args_0" ? "args_1" : "args_0";

  // Always the chain's own copy, whatever the caller's array.
  auto numpy = np();
  canon = canon_in.attr("reshape")(LC, PLANE).attr("astype")(numpy.attr("float32"));
}

// Every one of the CTX time slots of each channel c starts as canon's row c, giving shape (1, LC,
// CTX, LH, LW).
py::array_t<float> LitertChain::new_hist() const {
  py::array_t<float> h({1L, LC, CTX, LH, LW});
  float* dst = h.mutable_data();
  auto src = canon.unchecked<2>();
  for (long c = 0; c < LC; ++c)
    for (long t = 0; t < CTX; ++t) std::memcpy(dst + (c * CTX + t) * PLANE, src.data(c, 0), PLANE * sizeof(float));
  return h;
}

// Drops time slot 0, moves slots 1 to CTX-1 down one place and writes lat into the last slot. Only
// batch row 0 changes.
void LitertChain::shift_hist(py::object h, py::object lat) {
  auto numpy = np();
  py::object lat3 = numpy.attr("asarray")(lat).attr("reshape")(LC, LH, LW);
  bool fast = py::isinstance<py::array>(h);
  if (fast) {
    py::array arr = h.cast<py::array>();
    // The raw-memory path needs exactly this layout and dtype. Any other array goes through NumPy
    // slicing, which gives the same result.
    fast = arr.dtype().is(py::dtype::of<float>()) && arr.writeable() &&
           (arr.flags() & py::array::c_style) && arr.ndim() == 5 && arr.shape(0) >= 1 && arr.shape(1) == LC &&
           arr.shape(2) == CTX && arr.shape(3) == LH && arr.shape(4) == LW;
    // A latent that is a view into the history is read after the move, as NumPy's two
    // assignments read it: only the plain path keeps that order.
    if (fast) fast = !numpy.attr("may_share_memory")(lat3, h).cast<bool>();
  }
  if (!fast) {
    py::object all = py::slice(py::none(), py::none(), py::none());
    h[py::make_tuple(0, all, py::slice(py::none(), py::int_(-1), py::none()))] =
        h[py::make_tuple(0, all, py::slice(py::int_(1), py::none(), py::none()))];
    h[py::make_tuple(0, all, -1)] = lat3;
    return;
  }
  py::array_t<float> src = numpy.attr("ascontiguousarray")(lat3, py::arg("dtype") = numpy.attr("float32"));
  py::array arr = h.cast<py::array>();
  float* d = static_cast<float*>(arr.mutable_data());
  const float* s = src.data();
  for (long c = 0; c < LC; ++c) {
    float* ch = d + c * CTX * PLANE;
    // memmove because the source and destination ranges of one channel overlap.
    std::memmove(ch, ch + PLANE, (CTX - 1) * PLANE * sizeof(float));
    std::memcpy(ch + (CTX - 1) * PLANE, s + c * PLANE, PLANE * sizeof(float));
  }
}

py::object LitertChain::run_enc(py::object tempo) const {
  py::dict in;
  in["args_0"] = tempo.attr("reshape")(1, TEMPO_SAMPLES);
  return call_runner(enc, in);
}

py::object LitertChain::run_tok(py::object feats) const {
  py::dict in;
  in["args_0"] = feats;
  return call_runner(tok, in).attr("reshape")(14, NA, CA);
}

py::object LitertChain::run_step(py::object hist, py::object atok) const {
  py::dict in;
  in[py::str(hist_key)] = hist;
  in[py::str(atok_key)] = atok.attr("reshape")(1, NA, CA);
  // The renderer keeps every latent across later steps: never hand out the runtime's buffer.
  return owned_f32(call_runner(step, in)).attr("reshape")(LC, LH, LW);
}

py::list LitertChain::run_dec_frames(py::object xs, py::ssize_t n) const {
  py::list frames;
  py::ssize_t done = 0;
  while (done < n) {
    py::ssize_t rem = n - done;
    // More than 8 frames left uses the 16-frame decoder, otherwise the 8-frame one. For n=21, the
    // first batch takes 16 frames and the second takes 5 in a batch of 8 with 3 zero rows. For
    // n=9, one batch of 16 holds 7 padding rows.
    py::ssize_t B = rem > 8 ? 16 : 8;
    py::ssize_t take = std::min(rem, B);
    py::dict in;
    in["args_0"] = dec_batch_input(xs, done, take, B, true);
    py::object out = owned_f32(call_runner(B == 16 ? dec16 : dec8, in));
    // Each frame is a view into its batch's owned output, so later decoder calls don't overwrite
    // it. n <= 0 returns an empty list.
    for (py::ssize_t i = 0; i < take; ++i) frames.append(out[py::int_(i)]);
    done += take;
  }
  return frames;
}

py::array_t<float> LitertChain::run_dec_batch(py::object xs, py::ssize_t n) const {
  // A negative n is clamped to zero rows, and the loop then never runs.
  py::array_t<float> result({static_cast<py::ssize_t>(std::max<py::ssize_t>(n, 0)), (py::ssize_t)3, (py::ssize_t)FH,
                             (py::ssize_t)FW});
  py::object res = result;
  py::ssize_t done = 0;
  while (done < n) {
    py::ssize_t rem = n - done;
    py::ssize_t B = rem > 8 ? 16 : 8;
    py::ssize_t take = std::min(rem, B);
    py::dict in;
    in["args_0"] = dec_batch_input(xs, done, take, B, false);
    py::object out = call_runner(B == 16 ? dec16 : dec8, in);
    // Only the first take output rows are copied, so padding rows never reach the result.
    res[py::slice(done, done + take, 1)] = out[py::slice(0, take, 1)];
    done += take;
  }
  return result;
}

void bind_chain(py::module_& m) {
  py::tuple sigs(5);
  for (int i = 0; i < 5; ++i) sigs[i] = py::str(SIGS[i]);
  m.attr("_SIGS") = sigs;
  py::class_<LitertChain>(m, "LitertChain")
      .def(py::init<py::object, py::object, py::object>(), py::arg("tflite_paths"), py::arg("canon"),
           py::arg("threads"))
      .def_readonly("_its", &LitertChain::its)
      .def_readonly("enc", &LitertChain::enc)
      .def_readonly("tok", &LitertChain::tok)
      .def_readonly("step", &LitertChain::step)
      .def_readonly("dec16", &LitertChain::dec16)
      .def_readonly("dec8", &LitertChain::dec8)
      .def_readonly("_hist_key", &LitertChain::hist_key)
      .def_readonly("_atok_key", &LitertChain::atok_key)
      .def_readonly("canon", &LitertChain::canon)
      .def("new_hist", &LitertChain::new_hist)
      .def_static("shift_hist", &LitertChain::shift_hist, py::arg("h"), py::arg("lat"))
      .def("run_enc", &LitertChain::run_enc, py::arg("tempo"))
      .def("run_tok", &LitertChain::run_tok, py::arg("feats"))
      .def("run_step", &LitertChain::run_step, py::arg("hist"), py::arg("atok"))
      .def("run_dec_frames", &LitertChain::run_dec_frames, py::arg("xs"), py::arg("n"))
      .def("run_dec_batch", &LitertChain::run_dec_batch, py::arg("xs"), py::arg("n"));
}

}  // namespace ferrule
