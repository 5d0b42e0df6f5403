// Staged model files: members that exist only as bytes are written to private temporary files
// so that an interpreter can load them by path; the registry of those files, their release
// once the interpreters are built, and the exit handler that removes whatever is left.
#include <unistd.h>

#include "bindings.h"
#include "files.h"
#include "parts.h"
#include "pyglue.h"

namespace ferrule {

namespace {

using namespace ferrule::bundle;

constexpr const char* STAGE_ENV = "MARLOW2_STAGE_DIR";

// Deletes a file; false when the platform reports an OSError. Other errors propagate.
bool remove_file(const py::object& path) {
  try {
    py::module_::import("os").attr("remove")(path);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

py::object stage_dir() {
  py::object os = py::module_::import("os");
  py::object d = os.attr("environ").attr("get")(STAGE_ENV, "").attr("strip")();
  if (!py::bool_(d)) return py::none();
  try {
    os.attr("makedirs")(d, py::arg("exist_ok") = true);
    return d;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    log_line(cat({py::str(STAGE_ENV), py::str("="), py::repr(d), py::str(" unusable ("), py::str(e.value()),
                  py::str(") — staging in the default temp dir instead")}));
    return py::none();
  }
}

// Writes data to the new file behind fd and closes it. On any failure the file is removed
// (it is not recorded, so nothing else would) and the error is raised.
void fill_staged_file(int fd, const py::object& path, const py::bytes& data) {
  std::string_view bytes = data;  // borrowed from data, which the caller keeps alive
  int err = 0;
  {
    // Writing touches only the descriptor and the immutable bytes buffer.
    py::gil_scoped_release nogil;
    try {
      write_all(fd, bytes.data(), bytes.size());
    } catch (const SysFailure& e) {
      err = e.err;
    }
    if (err) {
      ::close(fd);
    } else {
      try {
        close_fd(fd);
      } catch (const SysFailure& e) {
        err = e.err;
      }
    }
  }
  if (err) {
    remove_file(path);
    raise_os_error(err, py::none());
  }
}

}  // namespace

void bind_staging(py::module_& m) {
  // One list object for the whole process; only its contents change.
  py::list staged;
  m.attr("_STAGED") = staged;
  m.def("_stage_dir", &stage_dir, "MARLOW2_STAGE_DIR, created when needed, or None.");
  m.def(
      "_drop_staged",
      [staged]() {
        while (py::len(staged) > 0) remove_file(staged.attr("pop")());
      },
      "Delete every staged model file still recorded (exit handler).");
  py::module_::import("atexit").attr("register")(m.attr("_drop_staged"));
  m.def(
      "_release_staged",
      [staged](py::iterable paths) {
        py::list items(paths);
        for (auto p : items) {
          py::str text = py::str(p);
          if (staged.contains(text) && remove_file(text)) staged.attr("remove")(text);
        }
      },
      py::arg("paths"), "Delete those of paths that are recorded staged files and forget them.");
  m.def(
      "_stage_tflite",
      [staged](py::object bundle, py::object nm, py::bytes data) mutable -> py::object {
        if (is_dir(bundle)) {
          py::object own = path_join(bundle, nm);
          if (is_file(own)) return own;
        }
        py::object dir = this_module().attr("_stage_dir")();
        py::object suffix = py::str("_") + base_name(nm);
        // mkstemp creates the file exclusively, owner-only, with a non-inheritable descriptor.
        py::tuple made = py::module_::import("tempfile").attr("mkstemp")(py::arg("suffix") = suffix,
                                                                         py::arg("dir") = dir);
        int fd = made[0].cast<int>();
        py::object path = made[1];
        fill_staged_file(fd, path, data);
        staged.append(path);
        return path;
      },
      py::arg("bundle"), py::arg("nm"), py::arg("data"),
      "Path to load member nm from: the directory bundle's own file, else a recorded temporary copy.");
  bundle::bind_shared_enc(m);
}

}  // namespace ferrule
