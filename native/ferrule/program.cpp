// Command line and start-up: everything runs on the main thread, one step after another, and
// every error (including a bundle fault's exit request) travels to the caller unchanged.
#include "program.h"

#include <string>
#include <vector>

#include "bindings.h"

#include <malloc.h>

namespace ferrule {

namespace {

void log_line(const py::object& text) { this_module().attr("_elog")(text); }

// The items of `obj` when it holds exactly n of them, as a tuple assignment would take them.
std::vector<py::object> unpack(const py::object& obj, std::size_t n) {
  std::vector<py::object> items;
  for (auto x : obj) {
    if (items.size() == n) throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
    items.push_back(py::reinterpret_borrow<py::object>(x));
  }
  if (items.size() != n)
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  return items;
}

bool is_text(const py::handle& a, const char* s) { return py::isinstance<py::str>(a) && a.equal(py::str(s)); }

}  // namespace

py::object program_main(py::object argv) {
  py::module_ m = this_module();
  py::object bundle = py::str("");
  py::object engine = py::none();
  py::object threads = py::int_(0);

  const std::size_t n = py::len(argv);
  std::size_t i = 1;  // argv[0] is the program's own name and is never examined
  while (i < n) {
    py::object a = argv[py::int_(i)];
    if (is_text(a, "render-stream")) {
      i += 1;
    } else if (is_text(a, "--engine") && i + 1 < n) {
      engine = argv[py::int_(i + 1)];
      i += 2;
    } else if (is_text(a, "--threads") && i + 1 < n) {
      // CPython's int() does the conversion, so accepted forms and the error are its own.
      py::object v = argv[py::int_(i + 1)];
      threads = py::reinterpret_steal<py::object>(PyNumber_Long(v.ptr()));
      if (!threads) throw py::error_already_set();
      i += 2;
    } else {
      if (py::isinstance<py::str>(a) && py::len(a) > 0 && !a.attr("startswith")("-").cast<bool>() &&
          py::len(bundle) == 0)
        bundle = a;
      i += 1;
    }
  }

  if (py::len(bundle) == 0) {
    log_line(py::str(USAGE));
    return py::int_(2);
  }
  threads = m.attr("default_threads")(1, threads);
  return m.attr("_run")(bundle, engine, threads);
}

py::object program_run(py::object bundle, py::object engine, py::object threads) {
  py::module_ m = this_module();
  log_line(py::str("warming up identity={} threads={} ...").format(bundle, threads));

  // A bundle fault never returns from here: the loader logs its FATAL line and raises the
  // exit request for status 3, which passes through untouched.
  auto loaded = unpack(m.attr("load_bundle")(bundle, engine), 3);
  const py::object& tfl_paths = loaded[0];
  const py::object& nm = loaded[1];
  const py::object& canon = loaded[2];

  auto color = unpack(m.attr("load_color_correct")(bundle), 2);
  const py::object& cc = color[0];
  log_line(color[1]);

  if (py::len(tfl_paths) >= 2) {
    py::object capped = m.attr("default_threads")(py::len(tfl_paths), threads);
    if (!capped.equal(threads)) {
      log_line(py::str("2-interpreter split: threads {} -> {} (<= cores/2)").format(threads, capped));
      threads = capped;
    }
  }

  // Every decoder call hands back tens of megabytes. Left to mmap, each such block would be
  // mapped, faulted in page by page and unmapped again on every call; kept on the heap, the
  // next chunk reuses memory that is already resident.
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);

  py::object chain = m.attr("LitertChain")(tfl_paths, canon, threads);
  py::object renderer = m.attr("Renderer")(chain, cc);
  return m.attr("_serve")(renderer, nm);
}

}  // namespace ferrule
