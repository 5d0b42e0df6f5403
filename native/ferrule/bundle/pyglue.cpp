#include "pyglue.h"

#include <cerrno>
#include <cstring>

#include "bindings.h"

namespace ferrule::bundle {

void raise_py(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

void raise_os_error(int err, py::handle filename) {
  errno = err;
  if (filename.is_none())
    PyErr_SetFromErrno(PyExc_OSError);
  else
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, filename.ptr());
  throw py::error_already_set();
}

std::optional<std::string> fs_path(py::handle path) {
  py::bytes b = py::module_::import("os").attr("fsencode")(path);
  std::string s = b;
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return s;
}

bool is_dir(py::handle path) { return py::module_::import("os.path").attr("isdir")(path).cast<bool>(); }

bool is_file(py::handle path) { return py::module_::import("os.path").attr("isfile")(path).cast<bool>(); }

py::object path_join(py::handle a, py::handle b) { return py::module_::import("os.path").attr("join")(a, b); }

py::object path_join(py::handle a, py::handle b, py::handle c) {
  return py::module_::import("os.path").attr("join")(a, b, c);
}

py::object base_name(py::handle path) { return py::module_::import("os.path").attr("basename")(path); }

namespace {

// A bytes object under construction: filled without the GIL, trimmed to what was read.
struct BytesBuf {
  PyObject* obj = nullptr;
  std::size_t cap = 0;
  explicit BytesBuf(std::size_t n) : obj(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n))), cap(n) {
    if (obj == nullptr) throw py::error_already_set();
  }
  ~BytesBuf() { Py_XDECREF(obj); }
  char* data() { return PyBytes_AS_STRING(obj); }
  void resize(std::size_t n) {
    if (_PyBytes_Resize(&obj, static_cast<Py_ssize_t>(n)) != 0) {
      obj = nullptr;
      throw py::error_already_set();
    }
    cap = n;
  }
  py::bytes release(std::size_t n) {
    if (n != cap) resize(n);
    PyObject* o = obj;
    obj = nullptr;
    return py::reinterpret_steal<py::bytes>(o);
  }
};

}  // namespace

void open_for_read(py::handle path, std::optional<ReadFile>& f) {
  auto p = fs_path(path);
  if (!p) raise_py(PyExc_ValueError, "embedded null byte");
  int err = 0;
  {
    // Opening may wait on a slow file system; no Python state is touched.
    py::gil_scoped_release nogil;
    try {
      f.emplace(*p);
    } catch (const SysFailure& e) {
      err = e.err;
    }
  }
  if (err) raise_os_error(err, path);
}

std::size_t read_some(ReadFile& f, char* buf, std::size_t n, py::handle path) {
  std::size_t got = 0;
  int err = 0;
  {
    // The buffer belongs to the caller alone while the read waits.
    py::gil_scoped_release nogil;
    try {
      got = f.read(buf, n);
    } catch (const SysFailure& e) {
      err = e.err;
    }
  }
  if (err) raise_os_error(err, path);
  return got;
}

py::bytes read_whole(py::handle path) {
  std::optional<ReadFile> f;
  open_for_read(path, f);
  // One byte beyond the recorded size, so that the read that confirms the end needs no growth.
  BytesBuf buf(static_cast<std::size_t>(f->size()) + 1);
  std::size_t done = 0;
  while (true) {
    if (done == buf.cap) buf.resize(buf.cap < 65536 ? 65536 : buf.cap * 2);
    std::size_t got = read_some(*f, buf.data() + done, buf.cap - done, path);
    if (got == 0) break;
    done += got;
  }
  return buf.release(done);
}

py::bytes read_span(const ReadFile& f, std::uint64_t offset, std::uint64_t size, py::handle filename) {
  // Clamped to the file's size before anything is allocated: a table cannot make this call
  // allocate more than the file holds.
  std::uint64_t n = clamp_span(f.size(), offset, size);
  BytesBuf buf(static_cast<std::size_t>(n));
  std::size_t got = 0;
  int err = 0;
  {
    // The buffer belongs to this call alone until it is returned.
    py::gil_scoped_release nogil;
    try {
      got = n ? f.read_at(offset, buf.data(), static_cast<std::size_t>(n)) : 0;
    } catch (const SysFailure& e) {
      err = e.err;
    }
  }
  if (err) raise_os_error(err, filename);
  return buf.release(got);
}

py::str cat(std::initializer_list<py::object> pieces) {
  py::list parts;
  for (const auto& p : pieces) parts.append(p);
  return py::str("").attr("join")(parts);
}

void log_line(const py::str& text) { ferrule::this_module().attr("_elog")(text); }

}  // namespace ferrule::bundle
