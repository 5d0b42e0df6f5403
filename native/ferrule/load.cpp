// First load steps: the standard modules the render host uses, the module object handle,
// and the search for the optional base-verification module shared_enc_dep.
#include <dlfcn.h>

#include <string>

#include "bindings.h"

namespace ferrule {

namespace {
// Borrowed handle to this module, set once while it loads (the module lives until exit).
PyObject* g_module = nullptr;

std::string this_library_path() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&this_library_path), &info) == 0 || info.dli_fname == nullptr)
    throw std::runtime_error("cannot locate the _ferrule module file");
  return info.dli_fname;
}
}  // namespace

py::module_ this_module() { return py::reinterpret_borrow<py::module_>(g_module); }

void bind_imports(py::module_& m) {
  g_module = m.ptr();
  for (const char* name : {"atexit", "hashlib", "json", "os", "struct", "sys", "threading", "time", "zipfile"})
    m.attr(name) = py::module_::import(name);
  auto futures = py::module_::import("concurrent.futures");
  m.attr("ThreadPoolExecutor") = futures.attr("ThreadPoolExecutor");
  m.attr("_futures_wait") = futures.attr("wait");
  m.attr("np") = py::module_::import("numpy");
}

void bind_sed_search(py::module_& m) {
  m.attr("_SED") = py::none();
  m.attr("_SED_WHY") = "";
  auto os_path = py::module_::import("os.path");
  auto sys_path = py::module_::import("sys").attr("path");
  // The module's own directory, from the shared library that holds this code (an extension
  // module's __file__ is only set after its initialisation returns).
  py::object here = os_path.attr("dirname")(os_path.attr("abspath")(this_library_path()));
  py::object tools = os_path.attr("abspath")(os_path.attr("join")(here, "..", "..", "..", "tools"));
  for (py::object cand : {tools, here}) {
    if (!sys_path.contains(cand)) sys_path.attr("insert")(0, cand);
    try {
      m.attr("_SED") = py::module_::import("shared_enc_dep");
      m.attr("_SED_WHY") = cand;
      return;
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ImportError)) throw;
      m.attr("_SED_WHY") = py::str(e.value());
      m.attr("_SED") = py::none();
    }
  }
}

}  // namespace ferrule
