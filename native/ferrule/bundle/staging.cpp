// Staged model files: the list of temporary copies, their release once the interpreters are
// built, and the exit handler that removes whatever is left.
#include "bindings.h"

namespace ferrule {

namespace {

bool remove_file(const py::object& path) {
  try {
    py::module_::import("os").attr("remove")(path);
    return true;
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_OSError)) throw;
    return false;
  }
}

}  // namespace

void bind_staging(py::module_& m) {
  // One list object for the whole process; only its contents change.
  py::list staged;
  m.attr("_STAGED") = staged;
  m.def("_drop_staged", [staged]() {
    while (py::len(staged) > 0) remove_file(staged.attr("pop")());
  });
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
      py::arg("paths"));
}

}  // namespace ferrule
