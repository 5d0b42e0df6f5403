// Standard streams of the protocol (_IN, _OUT) and the log channel _elog.
#include "log.h"

#include "bindings.h"

namespace ferrule {

namespace {
// Writes the given text forms with single blanks between them and a line feed, to the
// sys.stderr current at the time of the call. Never falls back to standard output.
void write_log_line(const py::list& parts) {
  py::object err = py::module_::import("sys").attr("stderr");
  if (err.is_none()) return;
  py::str line = py::str(" ").attr("join")(parts);
  err.attr("write")(line + py::str("\n"));
  err.attr("flush")();
}
}  // namespace

void elog(std::string_view text) {
  py::list parts;
  parts.append(py::str(LOG_TAG));
  parts.append(py::str(text.data(), text.size()));
  write_log_line(parts);
}

void bind_streams(py::module_& m) {
  // Byte mode matters only where the C runtime translates line ends (msvcrt); elsewhere the
  // module is absent and the step does nothing.
  try {
    auto msvcrt = py::module_::import("msvcrt");
    auto os = py::module_::import("os");
    auto sys = py::module_::import("sys");
    msvcrt.attr("setmode")(sys.attr("stdin").attr("fileno")(), os.attr("O_BINARY"));
    msvcrt.attr("setmode")(sys.attr("stdout").attr("fileno")(), os.attr("O_BINARY"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ModuleNotFoundError)) throw;
  }
  auto sys = py::module_::import("sys");
  m.attr("_IN") = sys.attr("stdin").attr("buffer");
  m.attr("_OUT") = sys.attr("stdout").attr("buffer");
}

void bind_elog(py::module_& m) {
  m.def(
      "_elog",
      [](py::args a, py::kwargs kw) {
        if (kw.size() > 0) {
          auto key = py::str(kw.begin()->first);
          PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", "_elog", key.ptr());
          throw py::error_already_set();
        }
        py::list parts;
        parts.append(py::str(LOG_TAG));
        for (auto v : a) parts.append(py::str(v));
        write_log_line(parts);
      },
      "Write one line on standard error: the render host tag and the given values.");
}

}  // namespace ferrule
