// load_bundle: the bundle named on the command line turned into model files in load order, a
// model label and the canonical latent, or one "FATAL: " line and exit status 3.
#include "bindings.h"
#include "pyglue.h"

namespace ferrule {

namespace {

using namespace ferrule::bundle;

// Writes the fault line and asks the interpreter to exit with status 3. The SystemExit unwinds
// normally through the callers, so the exit handlers (staged-file removal) run.
[[noreturn]] void fatal(const py::str& line) {
  log_line(line);
  py::module_::import("sys").attr("exit")(3);
  // Writes the line through the module's _elog, so the FATAL text goes wherever that logger sends
  // it.
  throw std::logic_error("sys.exit returned");
}

// Wraps a C string as a Python str so that literals can sit among the py::object pieces that cat
// joins.
py::str S(const char* s) { return py::str(s); }

// Each step either returns or ends through fatal, so the order of steps is the precedence: the
// canonical latent is checked first, then a combined member wins over the two-artifact split, and
// the listing is searched for other .tflite names only when neither shape is present.
py::tuple load_bundle(py::object bundle, py::object engine) {
  py::module_ m = this_module();
  py::str where = py::str(bundle);
  py::object combined = m.attr("COMBINED_MEMBER");

  // 1. Canonical latent, before any model member is looked at.
  py::tuple canon = m.attr("_member_bytes")(bundle, py::make_tuple("canon.bin", "canon.f32"));
  // _member_bytes gives (None, None) when neither "canon.bin" nor "canon.f32" is present, so a
  // None at index 1 means no canonical member at all.
  if (canon[1].is_none()) fatal(cat({S("FATAL: no canon.bin in "), where, S(" (per-identity canon latent required)")}));
  py::module_ np = py::module_::import("numpy");
  // frombuffer views the member's bytes (refusing a length that is no multiple of four with
  // NumPy's own error); copy gives the caller a private, writable array.
  py::object canon_arr = np.attr("frombuffer")(canon[1], py::arg("dtype") = np.attr("float32")).attr("copy")();
  // The element count must equal LC times PLANE exactly; a member of 4·N bytes yields N float32
  // values, and any other N ends the process.
  py::object expected = m.attr("LC") * m.attr("PLANE");
  py::object count = canon_arr.attr("size");
  if (count.not_equal(expected))
    fatal(cat({S("FATAL: canon.bin has "), py::str(count), S(" floats, expected "), py::str(expected)}));

  // 2. Combined model; with it present nothing else of the bundle is looked at.
  py::tuple comb = m.attr("_member_bytes")(bundle, py::make_tuple(combined));
  if (!comb[1].is_none()) {
    // _select_q8gd gives a pair: a truthy note in q[1] is logged, and a non-None path in q[0]
    // becomes the only model path, with its base name as the label.
    py::tuple q = m.attr("_select_q8gd")(bundle);
    if (py::bool_(q[1])) log_line(py::str(q[1]));
    if (!q[0].is_none()) {
      py::list paths;
      paths.append(q[0]);
      return py::make_tuple(paths, base_name(q[0]), canon_arr);
    }
    py::list paths;
    // Otherwise the combined member's bytes are staged through _stage_tflite, and the member name
    // from comb[0] becomes the label.
    paths.append(m.attr("_stage_tflite")(bundle, comb[0], comb[1]));
    return py::make_tuple(paths, comb[0], canon_arr);
  }

  // 3. Two-artifact split.
  py::tuple ident = m.attr("_member_bytes")(bundle, py::make_tuple("identity.tflite"));
  if (!ident[1].is_none()) {
    // The split is refused before anything is staged when the _SED module was not found.
    if (m.attr("_SED").is_none())
      fatal(cat({S("FATAL: "), where,
                 S(" is a two-artifact split, but this engine has no shared_enc_dep (the base-verification policy) — "
                   "searched the repo tools/ dir and this host's own directory ("),
                 py::str(m.attr("_SED_WHY")),
                 S("). Without it the base pairing cannot be verified, and an unverified pairing renders a different "
                   "face with no error. Vendor tools/shared_enc_dep beside this host in the engine artifact. (The "
                   "combined-member path does not need it and is unaffected.)")}));
    py::object want_sha = m.attr("_declared_base_sha")(bundle);
    // With neither a declared base sha nor a shared-enc.tflite in the bundle, the base cannot be
    // identified and the process ends.
    bool colocated = !py::tuple(m.attr("_member_bytes")(bundle, py::make_tuple("shared-enc.tflite")))[1].is_none();
    if (want_sha.is_none() && !colocated)
      fatal(cat({S("FATAL: "), where,
                 S(" carries identity.tflite (the two-artifact split's DELTA half) and declares no "),
                 py::repr(m.attr("_SED").attr("SHARED_ENC_ID")),
                 S(" base in its manifest dependencies[], and carries no shared-enc.tflite of its own. There is no way "
                   "to tell which shared-enc.tflite it was cut against, and the wrong one renders a DIFFERENT FACE "
                   "with no error (measured 2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container "
                   "with tools/imx_from_bundle, which stamps the base content address.")}));
    py::tuple res = m.attr("_resolve_shared_enc")(bundle, engine, want_sha);
    py::object enc_path = res[0];
    py::object how = res[1];
    // None or any falsy value counts as no declaration here, which decides both the fatal message
    // and the log line below.
    bool declared = !want_sha.is_none() && py::bool_(want_sha);
    if (enc_path.is_none()) {
      // The message spells both store layouts: the full sha as the file name, or the same name
      // under a directory named by its first two characters.
      if (declared)
        fatal(cat({S("FATAL: "), where, S(" was cut against shared-enc.tflite sha256="), py::str(want_sha),
                   S(" and that base is NOT on this machine. Resolution: "), py::str(how),
                   S(". Put it in the content store (${VORLANE_DEPS_DIR} or ~/.vorlane/deps, as <store>/"),
                   py::str(want_sha), S(" or <store>/"), py::str(want_sha[py::slice(0, 2, 1)]), S("/"),
                   py::str(want_sha),
                   S("), or pass --engine <dir|.engine> holding exactly that base. A base with the right NAME and the "
                     "wrong CONTENT is refused here on purpose.")}));
      // Reached only when no sha was declared, because fatal above never returns.
      fatal(cat({S("FATAL: "), where,
                 S(" carries identity.tflite (two-artifact split) but no engine shared-enc.tflite was found. Provide it "
                   "via --engine <dir|.engine>, MARLOW2_SHARED_ENC=<file>, or install the linux engine (`vorlane "
                   "engine install linux`) into ~/.vorlane/engines/.")}));
    }
    // The identity member is staged only after the base has resolved, so a failed resolution
    // stages nothing in this step.
    py::object id_path = m.attr("_stage_tflite")(bundle, ident[0], ident[1]);
    // The how string from _resolve_shared_enc picks the log line: a declared base whose how starts
    // with "name-trusted" was not re-hashed, any other declared base was; an undeclared base gets
    // the UNVERIFIED line.
    if (declared && py::str(how).attr("startswith")("name-trusted").cast<bool>())
      log_line(cat({S("two-artifact split: base sha256="), py::str(want_sha[py::slice(0, 12, 1)]),
                    S("… resolved by CONTENT ADDRESS (name-trusted, NOT re-hashed, per dependency_resolver) via "),
                    py::str(how)}));
    else if (declared)
      log_line(cat({S("two-artifact split: base sha256="), py::str(want_sha[py::slice(0, 12, 1)]),
                    S("… VERIFIED (bytes hashed) via "), py::str(how)}));
    else
      log_line(cat({S("two-artifact split: base UNVERIFIED (artifact declares no "),
                    py::repr(m.attr("_SED").attr("SHARED_ENC_ID")),
                    S(" dependency; using the bundle's own copy) — re-emit with tools/imx_from_bundle to bind it")}));
    log_line(cat({S("two-artifact split: enc="), py::str(enc_path), S(" + id="), py::str(id_path)}));
    py::list paths;
    // Load order is the shared encoder first, then the identity half; the label names both.
    paths.append(enc_path);
    paths.append(id_path);
    return py::make_tuple(paths, "shared-enc.tflite+identity.tflite", canon_arr);
  }

  // 4. Neither shape.
  py::list odd;
  // Only str names ending in ".tflite" that are none of the three contract names are collected;
  // sorting them makes the message the same whatever order the listing gives.
  for (auto n : py::list(m.attr("_listing")(bundle))) {
    py::object name = py::reinterpret_borrow<py::object>(n);
    if (!py::isinstance<py::str>(name) || !name.attr("endswith")(".tflite").cast<bool>()) continue;
    if (name.equal(combined) || name.equal(S("identity.tflite")) || name.equal(S("shared-enc.tflite"))) continue;
    odd.append(name);
  }
  if (py::len(odd) > 0) {
    odd.attr("sort")();
    fatal(cat({S("FATAL: "), where, S(" carries UNEXPECTED tflite member(s) "), py::repr(odd),
               S(" and none of the contract renderers. marlow-2 names exactly two renderer shapes: "), py::str(combined),
               S(", OR identity.tflite + an engine shared-enc.tflite. Other .tflite names are not loaded: re-pack the "
                 "member under its contract name.")}));
  }
  // Reached when the listing holds no unexpected .tflite name, including a path that is no bundle,
  // for which _listing gives [].
  fatal(cat({S("FATAL: no LiteRT tflite member in "), where, S(" (expected "), py::str(combined),
             S(", OR identity.tflite + an engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in "
               "v1)")}));
}

}  // namespace

// engine defaults to None and is used only by _resolve_shared_enc on the two-artifact path.
void bind_load_bundle(py::module_& m) {
  m.def("load_bundle", &load_bundle, py::arg("bundle"), py::arg("engine") = py::none(),
        "(model paths in load order, model label, canonical latent) of a bundle; a bundle fault ends the "
        "process with one FATAL line and status 3.");
}

}  // namespace ferrule
