// Bundle member access: directory bundles, IMX containers and zip archives.
#include "bindings.h"
#include "files.h"
#include "parts.h"
#include "pyglue.h"

namespace ferrule {

namespace {

using namespace ferrule::bundle;

py::tuple absent() { return py::make_tuple(py::none(), py::none()); }

// The IMX table of a file, or nullopt; never raises for the file itself.
std::optional<std::vector<ImxEntry>> toc_of(py::handle path) {
  std::optional<std::string> p;
  try {
    p = fs_path(path);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError)) throw;  // not a path at all
    return std::nullopt;
  }
  if (!p) return std::nullopt;
  // Pure file reading; no Python state is touched.
  py::gil_scoped_release nogil;
  return read_imx_toc(*p);
}

py::str entry_name(const std::string& name) { return py::str(name.data(), name.size()); }

py::str entry_base(const std::string& name) {
  auto b = bundle::base_name(name);
  return py::str(b.data(), b.size());
}

// The zip test, made only for regular files: opening a FIFO to look for its end record would
// wait for a writer forever.
bool is_zip(py::handle path) {
  return is_file(path) && py::module_::import("zipfile").attr("is_zipfile")(path).cast<bool>();
}

// Closes a zip archive on every way out; errors of the close on the normal path are raised
// by the explicit close, on an error path they must not replace the error under way.
struct ZipCloser {
  py::object zf;
  ~ZipCloser() {
    if (!zf) return;
    try {
      zf.attr("close")();
    } catch (py::error_already_set&) {
    }
  }
  void close() {
    py::object z = std::move(zf);
    z.attr("close")();
  }
};

py::object imx_toc(py::object path) {
  auto toc = toc_of(path);
  if (!toc) return py::none();
  py::list out;
  for (const auto& e : *toc) out.append(py::make_tuple(entry_name(e.name), e.offset, e.size));
  return out;
}

py::tuple member_bytes(py::object bundle, py::object names) {
  if (is_dir(bundle)) {
    for (auto name : names) {
      py::object p = path_join(bundle, name);
      if (is_file(p)) return py::make_tuple(name, read_whole(p));
    }
    return absent();
  }
  if (!is_file(bundle)) return absent();
  if (auto toc = toc_of(bundle)) {
    // Base name -> entry; a later entry of the same base name replaces an earlier one.
    py::dict index;
    for (std::size_t i = 0; i < toc->size(); ++i) index[entry_base((*toc)[i].name)] = i;
    std::optional<ReadFile> f;
    open_for_read(bundle, f);
    for (auto name : names) {
      if (!index.contains(name)) continue;
      const ImxEntry& e = (*toc)[index[name].cast<std::size_t>()];
      return py::make_tuple(name, read_span(*f, e.offset, e.size, bundle));
    }
    return absent();
  }
  if (is_zip(bundle)) {
    ZipCloser zc{py::module_::import("zipfile").attr("ZipFile")(bundle)};
    py::dict index;
    for (auto n : zc.zf.attr("namelist")()) index[n.attr("rpartition")("/")[py::int_(2)]] = n;
    for (auto name : names) {
      if (!index.contains(name)) continue;
      py::object data = zc.zf.attr("read")(index[name]);
      zc.close();
      return py::make_tuple(name, data);
    }
    zc.close();
  }
  return absent();
}

py::list listing(py::object bundle) {
  if (is_dir(bundle)) return py::module_::import("os").attr("listdir")(bundle);
  py::list out;
  if (!is_file(bundle)) return out;
  if (auto toc = toc_of(bundle)) {
    for (const auto& e : *toc) out.append(entry_base(e.name));
    return out;
  }
  if (is_zip(bundle)) {
    ZipCloser zc{py::module_::import("zipfile").attr("ZipFile")(bundle)};
    for (auto n : zc.zf.attr("namelist")()) out.append(n.attr("rpartition")("/")[py::int_(2)]);
    zc.close();
  }
  return out;
}

}  // namespace

void bind_bundle_access(py::module_& m) {
  m.def("_imx_toc", &imx_toc, py::arg("path"),
        "Table of the IMX container at path as (name, offset, size) triples, or None.");
  m.def("_member_bytes", &member_bytes, py::arg("bundle"), py::arg("names"),
        "(name, bytes) of the first wanted member the bundle holds, else (None, None).");
  m.def("_listing", &listing, py::arg("bundle"), "Member names of a bundle; [] for a path that is no bundle.");
  bundle::bind_q8gd(m);
}

}  // namespace ferrule
