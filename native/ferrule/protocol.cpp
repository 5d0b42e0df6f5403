// The step protocol: request words and samples from _IN, frame records and end markers to
// _OUT, one request at a time on the main thread.
#include "protocol.h"

#include <fcntl.h>
#include <pybind11/numpy.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "bindings.h"
#include "constants.h"
#include "renderer.h"

namespace ferrule {

// ---- Wire format -------------------------------------------------------------------------

StepKind classify_step(std::uint32_t word) {
  if (word == FLUSH_WORD) return StepKind::Flush;
  if (word == RESET_WORD) return StepKind::Reset;
  if (word <= MAX_STEP_SAMPLES) return StepKind::Audio;
  return StepKind::Desync;
}

std::uint32_t decode_u32le(const unsigned char* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}

void encode_i32le(std::int32_t v, unsigned char* out) {
  const auto u = static_cast<std::uint32_t>(v);
  out[0] = static_cast<unsigned char>(u & 0xFF);
  out[1] = static_cast<unsigned char>((u >> 8) & 0xFF);
  out[2] = static_cast<unsigned char>((u >> 16) & 0xFF);
  out[3] = static_cast<unsigned char>((u >> 24) & 0xFF);
}

std::optional<std::int32_t> wire_index(long long idx) {
  if (idx < std::numeric_limits<std::int32_t>::min() || idx > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(idx);
}

std::string rtf_line(double rtf, long long chunks, double wall) {
  // A zero (or unmeasurably small) wall time means unbounded throughput, not a failure.
  const double mean = wall / static_cast<double>(chunks > 1 ? chunks : 1);
  const double fps = mean > 0.0 ? static_cast<double>(STEADY_PX) / mean : std::numeric_limits<double>::infinity();
  char buf[128];
  std::snprintf(buf, sizeof buf, "rtf=%.3f chunks=%lld fps=%.1f", rtf, chunks, fps);
  return buf;
}

// ---- Streams -----------------------------------------------------------------------------

namespace {

// The streams are module attributes, looked up at every use like any module-level name.
py::object in_stream() { return this_module().attr("_IN"); }
py::object out_stream() { return this_module().attr("_OUT"); }

// The parent closed its end of our standard output. The bytes still held by the buffered
// writer can never be delivered; point the descriptor at /dev/null so that the interpreter's
// final flush of standard output succeeds and the process ends as for any uncaught error
// (traceback, status 1) instead of with the failed-flush status.
void silence_broken_output(const py::object& out) {
  try {
    const int fd = out.attr("fileno")().cast<int>();
    const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, fd);
      ::close(devnull);
    }
  } catch (py::error_already_set&) {
    // Not a file-backed stream: nothing buffered for the interpreter to flush at exit.
  }
}

template <class F>
void out_call(const py::object& out, F&& f) {
  try {
    f();
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_BrokenPipeError)) silence_broken_output(out);
    throw;
  }
}

// Hands all of `bytes_view` (bytes or a one-dimensional memoryview of bytes) to the stream.
// A buffered writer takes it whole; an unbuffered one (interpreter run with -u) may take
// part of it, and the rest follows.
void out_write(const py::object& out, const py::object& bytes_view) {
  out_call(out, [&] {
    py::object write = out.attr("write");
    py::object r = write(bytes_view);
    if (!py::isinstance<py::int_>(r)) return;  // a writer that reports no count took it all
    const Py_ssize_t total = py::len(bytes_view);
    Py_ssize_t done = r.cast<Py_ssize_t>();
    while (done < total) {
      py::object k = write(bytes_view[py::slice(done, total, 1)]);
      if (!py::isinstance<py::int_>(k)) return;
      if (k.cast<Py_ssize_t>() <= 0) throw py::value_error("standard output accepted no bytes");
      done += k.cast<Py_ssize_t>();
    }
  });
}

void out_flush(const py::object& out) {
  out_call(out, [&] { out.attr("flush")(); });
}

void log_line(const py::str& text) { this_module().attr("_elog")(text); }

// Writes one record to `out`. The pixel bytes go out as a memoryview of the renderer's
// buffer (no copy); the memoryview keeps that buffer alive for the duration of the write.
void write_record(const py::object& out, py::handle idx, py::handle rgb) {
  // An integer of any width (Python or NumPy); anything else is refused as operator.index does.
  py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(idx.ptr()));
  if (!as_int) throw py::error_already_set();
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
  if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
  const auto wire = overflow ? std::nullopt : wire_index(v);
  if (!wire) {
    PyErr_Format(PyExc_OverflowError, "frame index %S does not fit a signed 32-bit record index", idx.ptr());
    throw py::error_already_set();
  }
  unsigned char head[RECORD_HEADER_BYTES];
  encode_i32le(*wire, head);
  out_write(out, py::bytes(reinterpret_cast<const char*>(head), sizeof head));
  py::object view = py::memoryview(py::reinterpret_borrow<py::object>(rgb)).attr("cast")("B");
  out_write(out, view);
}

// One (idx, rgb) pair of a record list, unpacked as a two-item sequence.
std::pair<py::object, py::object> unpack_record(py::handle rec) {
  if (PyTuple_Check(rec.ptr()) && PyTuple_GET_SIZE(rec.ptr()) == 2)
    return {py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rec.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(rec.ptr(), 1))};
  py::list items;
  for (auto x : rec) items.append(x);
  if (items.size() != 2)
    throw py::value_error("a frame record is a pair (idx, rgb), got " + std::to_string(items.size()) + " items");
  return {items[0], items[1]};
}

// Writes the records of one list; returns how many there were.
std::size_t write_records(const py::object& out, py::handle frames) {
  std::size_t n = 0;
  for (auto rec : frames) {
    auto [idx, rgb] = unpack_record(rec);
    write_record(out, idx, rgb);
    ++n;
  }
  return n;
}

}  // namespace

bool read_exact_into(const py::object& in, char* dst, std::size_t n) {
  std::size_t got = 0;
  py::object readinto = in.attr("readinto");
  while (got < n) {
    // A writable view over the caller's memory; the stream fills it in place (the buffered
    // reader releases the GIL while it waits in the system call).
    py::object view = py::reinterpret_steal<py::object>(
        PyMemoryView_FromMemory(dst + got, static_cast<Py_ssize_t>(n - got), PyBUF_WRITE));
    if (!view) throw py::error_already_set();
    py::object r = readinto(view);
    // The memory belongs to the caller: a stream that kept the view can no longer reach it.
    view.attr("release")();
    if (r.is_none()) return false;  // a non-blocking stream with nothing to give: no data
    const auto k = r.cast<long long>();
    if (k <= 0) return false;
    got += static_cast<std::size_t>(k);
  }
  return true;
}

py::object read_exact(std::size_t n) {
  py::object in = in_stream();
  // A fresh bytes object is filled before anyone else can see it, the usual way to build one.
  py::object out = py::reinterpret_steal<py::object>(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n)));
  if (!out) throw py::error_already_set();
  if (n > 0 && !read_exact_into(in, PyBytes_AS_STRING(out.ptr()), n)) return py::none();
  return out;
}

void write_frame(py::handle idx, py::handle rgb) { write_record(out_stream(), idx, rgb); }

void emit(py::handle frames) {
  py::object out = out_stream();
  if (write_records(out, frames) > 0) out_flush(out);
}

// ---- Serving loop ------------------------------------------------------------------------

namespace {

const char* const STDIN_CLOSED = "stdin closed \xE2\x80\x94 exiting";

double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Renders, one chunk at a time, every chunk for which `more()` holds, writing each chunk's
// records as soon as it is rendered; the caller flushes once for the whole reply. This is
// the renderer's own chunk loop (render ci, advance ci, trim the store) with the records
// handed on instead of collected, so a step that completes hundreds of chunks holds one
// chunk of frames at a time. Returns how many records were written.
template <class More>
std::size_t stream_chunks(Renderer& r, const py::object& out, More&& more) {
  std::size_t written = 0;
  while (more()) {
    {
      // The chunk's records (and its pixel buffer) are released at the end of this scope,
      // before the next chunk renders.
      py::list frames = r.process_chunk(r.ci);
      written += write_records(out, frames);
    }
    r.ci += 1;
    r.trim_audio();
  }
  return written;
}

// The records of an audio step: every chunk that the fed audio completes.
std::size_t reply_ready(const py::object& renderer, Renderer* native, const py::object& out) {
  if (native)
    return stream_chunks(*native, out, [&] { return native->fed_samples >= sched::need(native->ci); });
  // Any other renderer object answers with its whole list.
  return write_records(out, renderer.attr("ready_chunks")());
}

// The records of a flush request: the chunks the fed audio still needs.
std::size_t reply_flush(const py::object& renderer, Renderer* native, const py::object& out) {
  if (native) {
    const std::int64_t target = sched::flush_chunk_count(native->fed_samples);
    return stream_chunks(*native, out, [&] { return native->ci < target; });
  }
  return write_records(out, renderer.attr("flush_chunks")());
}

long long as_ll(const py::object& o) { return o.cast<long long>(); }

// Samples of one audio step: a float32 array read straight from the input, read-only, or
// nothing when the input ended inside the payload.
std::optional<py::array_t<float>> read_samples(const py::object& in, std::uint32_t n) {
  py::array_t<float> pcm(static_cast<py::ssize_t>(n));
  if (n > 0 && !read_exact_into(in, reinterpret_cast<char*>(pcm.mutable_data()), std::size_t(n) * sizeof(float)))
    return std::nullopt;
  pcm.attr("setflags")(py::arg("write") = false);
  return pcm;
}

// A steady chunk's records are about 29 MB; through the default 64 KiB pipe each chunk would
// cost hundreds of hand-offs between the host and its parent. When standard output is a pipe,
// ask for a larger one so the host can write ahead of the reader. Best effort: any failure
// (not a pipe, over the system's limit) leaves it as it is, and no byte on the stream changes.
void enlarge_output_pipe() {
  int fd = -1;
  try {
    fd = out_stream().attr("fileno")().cast<int>();
  } catch (py::error_already_set&) {
    return;
  }
  if (::fcntl(fd, F_GETPIPE_SZ) < 0) return;
  for (int size : {1 << 20, 1 << 18}) {
    if (::fcntl(fd, F_SETPIPE_SZ, size) >= 0) return;
  }
}

void write_ready_line(const py::object& renderer) {
  py::module_ m = this_module();
  py::dict hello;
  hello["fps"] = FPS;
  hello["width"] = FW;
  hello["height"] = FH;
  hello["sample_rate"] = SR;
  hello["color"] = m.attr("color_descriptor")(renderer.attr("cc"));
  // The interpreter's json gives the exact compact, ASCII-only form.
  py::str body = py::module_::import("json").attr("dumps")(hello, py::arg("separators") = py::make_tuple(",", ":"));
  py::object line = (py::str("READY ") + body + py::str("\n")).attr("encode")("ascii");
  py::object out = out_stream();
  out_write(out, line);
  out_flush(out);
}

}  // namespace

int serve(py::object renderer, py::object nm) {
  // Runs on the main thread with the GIL held throughout: every object touched here is a
  // Python object, and the blocking reads and writes release the GIL inside the streams.
  // The module's own renderer is driven chunk by chunk; `renderer` keeps it alive meanwhile.
  // Any other object, a subclass included, is asked through its own methods.
  Renderer* native = py::type::of(renderer).is(py::type::of<Renderer>()) ? &renderer.cast<Renderer&>() : nullptr;
  enlarge_output_pipe();
  write_ready_line(renderer);
  log_line(py::str("ready {}x{} @{}fps  model={}").format(FW, FH, FPS, nm));
  double last_rtf_log = monotonic_seconds();

  for (;;) {
    unsigned char word_bytes[4];
    if (!read_exact_into(in_stream(), reinterpret_cast<char*>(word_bytes), sizeof word_bytes)) {
      log_line(py::str(STDIN_CLOSED));
      return 0;
    }
    const std::uint32_t word = decode_u32le(word_bytes);

    switch (classify_step(word)) {
      case StepKind::Flush: {
        py::object out = out_stream();
        reply_flush(renderer, native, out);
        // The end marker closes the reply; one flush delivers its records and the marker.
        unsigned char end[4];
        encode_i32le(-1, end);
        out_write(out, py::bytes(reinterpret_cast<const char*>(end), sizeof end));
        out_flush(out);
        continue;
      }
      case StepKind::Reset:
        renderer.attr("reset")();
        continue;
      case StepKind::Desync:
        log_line(py::str("bad step size {} \xE2\x80\x94 protocol desync").format(word));
        return 1;
      case StepKind::Audio:
        break;
    }

    {
      // The payload lives only until the renderer has stored it.
      auto pcm = read_samples(in_stream(), word);
      if (!pcm) {
        log_line(py::str(STDIN_CLOSED));
        return 0;
      }
      renderer.attr("feed")(*pcm);
    }
    py::object out = out_stream();
    if (reply_ready(renderer, native, out) > 0) out_flush(out);

    const double now = monotonic_seconds();
    if (now - last_rtf_log > 5.0) {
      py::object rtf = renderer.attr("rtf")();
      if (!rtf.is_none()) {
        log_line(py::str(rtf_line(rtf.cast<double>(), as_ll(renderer.attr("_c_n")),
                                  renderer.attr("_c_wall").cast<double>())));
        last_rtf_log = now;
      }
    }
  }
}

}  // namespace ferrule
