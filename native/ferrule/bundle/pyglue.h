// Glue shared by the bundle binding files: paths as the platform's os module sees them,
// platform errors raised exactly as CPython raises them, whole-file reads into bytes objects.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>

#include "files.h"

namespace ferrule::bundle {
namespace py = pybind11;

// Sets a Python exception of the given type and message and throws it into pybind11.
[[noreturn]] void raise_py(PyObject* type, const std::string& message);
// Raises the OSError subclass and message CPython gives for errno err, naming filename when
// it is not None.
[[noreturn]] void raise_os_error(int err, py::handle filename);

// The file-system bytes of a path (os.fsencode), or nullopt when it holds a NUL byte, which no
// system call can take.
std::optional<std::string> fs_path(py::handle path);

// os.path.isdir, os.path.isfile, os.path.join, os.path.basename.
bool is_dir(py::handle path);
bool is_file(py::handle path);
py::object path_join(py::handle a, py::handle b);
py::object path_join(py::handle a, py::handle b, py::handle c);
py::object base_name(py::handle path);

// Opens the file at path into f for reading, without the GIL while the system call waits.
// Errors are the ValueError (NUL in the path) or OSError, with the path as its file name,
// that CPython's open gives.
void open_for_read(py::handle path, std::optional<ReadFile>& f);

// Reads up to n bytes into buf (which must belong to the caller alone), without the GIL.
// Returns 0 at the end of the file; a read error is raised as CPython's OSError for path.
std::size_t read_some(ReadFile& f, char* buf, std::size_t n, py::handle path);

// The whole content of the file at path. Errors are the OSError (with the path as its file
// name) or ValueError that CPython's open and read give.
py::bytes read_whole(py::handle path);

// Up to size bytes at offset of an open file, never more than the file holds from offset on.
py::bytes read_span(const ReadFile& f, std::uint64_t offset, std::uint64_t size, py::handle filename);

// Runs f, turning a failed allocation of this module's own code into the Python MemoryError it
// would be at the module's surface, so that callers that settle every Exception see it too.
template <class F>
auto with_python_errors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    throw py::error_already_set();
  }
}

// Text pieces joined with nothing between them.
py::str cat(std::initializer_list<py::object> pieces);

// Writes one ready-made text through the module's _elog.
void log_line(const py::str& text);

}  // namespace ferrule::bundle
