// Shared-encoder resolution of two-artifact bundles: the base a bundle declares, and the search
// over the content store, the bundle's own copy, explicit places and installed engines.
#include "bindings.h"
#include "parts.h"
#include "pyglue.h"

namespace ferrule::bundle {

namespace {

constexpr const char* SHARED_ENC = "shared-enc.tflite";

py::object declared_base_sha(py::object bundle) {
  py::module_ m = ferrule::this_module();
  py::object sed = m.attr("_SED");
  if (sed.is_none()) return py::none();
  try {
    return with_python_errors([&]() -> py::object {
      py::tuple got = m.attr("_member_bytes")(bundle, py::make_tuple("manifest.json"));
      py::object data = got[1];
      if (data.is_none()) return py::none();
      py::object doc = py::module_::import("json").attr("loads")(data.attr("decode")("utf-8"));
      return sed.attr("base_sha256_of")(doc.attr("get")("dependencies"));
    });
  } catch (py::error_already_set& e) {
    // A damaged bundle or manifest looks like one that declares no base (deep nesting that
    // exhausts the parser's recursion included).
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

py::tuple resolve_shared_enc(py::object bundle, py::object engine, py::object want_sha) {
  py::module_ m = ferrule::this_module();
  py::list records;
  auto ok = [&](const py::object& p, const py::object& how) {
    if (want_sha.is_none()) return true;
    if (py::bool_(m.attr("_SED").attr("verify_base")(p, want_sha))) return true;
    records.append(cat({py::str(p), py::str(" ("), py::str(how), py::str("): sha mismatch")}));
    return false;
  };
  py::str name(SHARED_ENC);

  // 1. Content store: trusted by its name, which is its content address.
  if (py::bool_(want_sha)) {
    py::object sed = m.attr("_SED");
    py::object dirs = sed.attr("dependency_store_dirs")();
    for (auto cand : sed.attr("store_candidates")(want_sha, dirs)) {
      if (is_file(cand))
        return py::make_tuple(cand, cat({py::str("name-trusted content store "), py::str(cand)}));
    }
  }

  // 2. The bundle's own copy.
  {
    py::tuple got = m.attr("_member_bytes")(bundle, py::make_tuple(name));
    if (!got[1].is_none()) {
      py::object p = m.attr("_stage_tflite")(bundle, got[0], got[1]);
      if (ok(p, py::str("co-located in the bundle")))
        return py::make_tuple(p, cat({py::str("co-located in "), py::str(bundle)}));
    }
  }

  // 3. Explicit places, then installed engines in name order.
  py::list cands;
  if (py::bool_(engine)) cands.append(engine);
  py::object environ = py::module_::import("os").attr("environ");
  for (const char* var : {"MARLOW2_SHARED_ENC", "MARLOW2_ENGINE_DIR", "MARLOW2_ANE_ENGINE"}) {
    py::object v = environ.attr("get")(var);
    if (!v.is_none() && py::bool_(v)) cands.append(v);
  }
  py::object cache = py::module_::import("os.path").attr("expanduser")("~/.vorlane/engines");
  if (is_dir(cache)) {
    py::list names = py::module_::import("builtins").attr("sorted")(py::module_::import("os").attr("listdir")(cache));
    for (auto n : names) {
      py::object p = path_join(cache, n, name);
      if (is_file(p)) cands.append(p);
    }
  }

  // 4. Each candidate: a directory holding the file, the file itself, or a container.
  for (auto c : cands) {
    py::object cand = py::reinterpret_borrow<py::object>(c);
    if (!py::bool_(cand)) continue;
    if (is_dir(cand)) {
      py::object p = path_join(cand, name);
      if (is_file(p) && ok(p, py::str("engine dir"))) return py::make_tuple(p, cat({py::str("engine dir "), py::str(cand)}));
      continue;
    }
    if (!is_file(cand)) continue;
    if (base_name(cand).equal(name)) {
      if (ok(cand, py::str("explicit file"))) return py::make_tuple(cand, cat({py::str("explicit file "), py::str(cand)}));
      continue;
    }
    py::tuple got = m.attr("_member_bytes")(cand, py::make_tuple(name));
    if (got[1].is_none()) continue;
    py::object p = m.attr("_stage_tflite")(cand, got[0], got[1]);
    py::str label = cat({py::str("container "), py::str(cand)});
    if (ok(p, label)) return py::make_tuple(p, label);
  }

  if (py::len(records) == 0) return py::make_tuple(py::none(), "no candidate found");
  return py::make_tuple(py::none(), py::str("; ").attr("join")(records));
}

}  // namespace

void bind_shared_enc(py::module_& m) {
  m.def("_declared_base_sha", &declared_base_sha, py::arg("bundle"),
        "The shared-encoder base that the bundle's manifest declares, or None.");
  m.def("_resolve_shared_enc", &resolve_shared_enc, py::arg("bundle"), py::arg("engine"),
        py::arg("want_sha") = py::none(), "(accepted shared-encoder path or None, how it was found or why not).");
}

}  // namespace ferrule::bundle
