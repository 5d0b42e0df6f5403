// The int8 model variant gate: processor probe, manifest binding, runtime test and the gate
// with its one decision line.
#include <vector>

#include "bindings.h"
#include "cpuinfo.h"
#include "parts.h"
#include "pyglue.h"

namespace ferrule::bundle {

namespace {

// Member name of the full-precision model. Every fallback log line ends with it, and the int8
// variant's block must name it as its base_member.
constexpr const char* COMBINED = "combined_litert.tflite";
constexpr const char* Q8GD = "combined_litert_q8gd.tflite";
// Manifest key of the block that binds the variant: its sha256, base_member, base_sha256 and the
// gate with its recorded runtime.
constexpr const char* HEADER_KEY = "litert_q8gd";
// Unset or empty counts as "auto". After strip and lower-casing, only "0", "off", "false" and "no"
// switch the variant off; any other value lets selection go on.
constexpr const char* ENV = "MARLOW2_Q8GD";
constexpr const char* LOG = "[q8gd]";
// Size of the one buffer each file_sha256 call allocates and reuses for every read.
constexpr std::size_t HASH_PIECE = 4194304;

py::module_ this_mod() { return ferrule::this_module(); }

// value or {} when it is absent, empty or false; key lookups then use the value's own get.
py::object or_empty(py::object v) { return v.is_none() || !py::bool_(v) ? py::object(py::dict()) : v; }

py::object get(py::handle obj, const char* key) { return obj.attr("get")(key); }

// First 12 characters of str(v), used to shorten digests in log lines; a None value prints as
// "None".
py::object head12(py::handle v) { return py::str(v)[py::slice(0, 12, 1)]; }

// Returns None when the file can't be read, has no flags line or lists no int8 dot-product flag.
// It raises on a path with a null byte, on a flags line that is not UTF-8 and on a flags line with
// no colon.
py::object int8_dot_isa(py::object cpuinfo) {
  auto p = fs_path(cpuinfo);
  if (!p) raise_py(PyExc_ValueError, "embedded null byte");  // what opening such a path raises
  FlagsScan scan;
  {
    // File reading only; no Python state is touched.
    py::gil_scoped_release nogil;
    scan = scan_flags_line(*p);
  }
  switch (scan.kind) {
    case FlagsScan::Unreadable:
    case FlagsScan::NoFlagsLine:
      return py::none();
    case FlagsScan::BadText:
      // The platform's decoder raises its own UnicodeDecodeError for the line.
      py::bytes(scan.line).attr("decode")("utf-8");
      // Reached only if the platform decoder accepted the bytes that the scan rejected.
      raise_py(PyExc_UnicodeError, "cpuinfo text is not UTF-8");
    case FlagsScan::Found:
      break;
  }
  auto rest = after_colon(scan.line);
  if (!rest) raise_py(PyExc_ValueError, "'flags' line without ':' in " + *p);
  auto flag = int8_dot_flag(*rest);
  if (!flag) return py::none();
  return py::str(*flag);
}

// Checks run in order, and the first failure decides the reason. A None or empty manifest becomes
// {}, so it reports "does not bind" rather than raising. The returned hash is what
// select_q8gd_steps later compares against the file's own digest.
py::tuple q8gd_bound(py::object manifest) {
  py::object man = or_empty(manifest);
  py::object decl = or_empty(get(man, "members_sha256"));
  py::object blk = get(man, HEADER_KEY);
  py::object want = get(decl, Q8GD);
  // A block that is not a dict, or a declared hash that is missing or empty, both count as
  // unbound.
  if (!py::isinstance<py::dict>(blk) || !py::bool_(want))
    return py::make_tuple(py::none(), "the header does not bind it (no members_sha256 entry / litert_q8gd block)");
  if (get(blk, "sha256").not_equal(want))
    return py::make_tuple(py::none(), "litert_q8gd.sha256 disagrees with members_sha256");
  py::object base = get(decl, COMBINED);
  py::object cut_from = get(blk, "base_sha256");
  // Stale unless the block names COMBINED as its base, the header declares a non-empty hash for
  // COMBINED and the two base hashes are equal. A mismatch reports the first 12 characters of
  // each, for example "STALE: cut from combined_litert.tflite <12 chars>, the header declares <12
  // chars>".
  if (get(blk, "base_member").not_equal(py::str(COMBINED)) || !py::bool_(base) || cut_from.not_equal(base))
    return py::make_tuple(py::none(), cat({py::str("STALE: cut from "), py::str(COMBINED), py::str(" "),
                                           head12(cut_from), py::str(", the header declares "), head12(base)}));
  return py::make_tuple(want, "bound");
}

// Any Exception during lookup, such as an uninstalled package, gives None. An interrupt or exit
// request propagates.
py::object litert_runtime_version() {
  try {
    return py::module_::import("importlib.metadata").attr("version")("ai-edge-litert");
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return py::none();
  }
}

// A missing manifest, block or gate at any level collapses to {} and is treated as "not recorded",
// which is accepted. A recorded runtime needs an exact Python equality with the running version,
// so "1.2" and "1.2.0" are rejected as different.
py::tuple q8gd_runtime_ok(py::object manifest, py::object running) {
  py::object gate = or_empty(get(or_empty(get(or_empty(manifest), HEADER_KEY)), "gate"));
  // A truthy gate that is not a dict is treated like one with no recorded runtime.
  py::object declared = py::isinstance<py::dict>(gate) ? get(gate, "runtime") : py::none();
  if (declared.is_none() || !py::bool_(declared))
    return py::make_tuple(true, "gate runtime not recorded (published before 2026-10-05)");
  if (running.is_none())
    return py::make_tuple(false, cat({py::str("gated on ai-edge-litert "), py::str(declared),
                                      py::str(", this process's runtime is unreadable")}));
  if (running.not_equal(declared))
    return py::make_tuple(false, cat({py::str("gated on ai-edge-litert "), py::str(declared),
                                      py::str(", this process runs "), py::str(running), py::str(" — re-gate it")}));
  return py::make_tuple(true, cat({py::str("gated on this runtime (ai-edge-litert "), py::str(running), py::str(")")}));
}

// Lower-case hexadecimal SHA-256 of a file, read in pieces of HASH_PIECE bytes.
py::str file_sha256(py::handle path) {
  std::optional<ReadFile> f;
  open_for_read(path, f);
  py::object h = py::module_::import("hashlib").attr("sha256")();
  std::vector<char> piece(HASH_PIECE);
  while (true) {
    // A return of 0 ends the loop. Each chunk is hashed before the next read overwrites the shared
    // buffer.
    std::size_t got = read_some(*f, piece.data(), piece.size(), path);
    if (got == 0) break;
    h.attr("update")(py::memoryview::from_memory(piece.data(), static_cast<py::ssize_t>(got), true));
  }
  return h.attr("hexdigest")();
}

// Joins LOG, the middle pieces and " — serving combined_litert.tflite". For example, the pieces "
// off (", ENV, "=", "0", ")" give "[q8gd] off (<ENV>=0) — serving combined_litert.tflite".
py::str serving(std::initializer_list<py::object> middle) {
  py::list parts;
  parts.append(py::str(LOG));
  for (const auto& p : middle) parts.append(p);
  parts.append(py::str(" — serving "));
  parts.append(py::str(COMBINED));
  return py::str("").attr("join")(parts);
}

// Cheap checks come first and whole-file hashing comes last. A bundle that is not a directory, or
// that lacks the variant file, returns (None, "") and so logs nothing. Every later refusal returns
// None with one FALLBACK or "off" line.
py::tuple select_q8gd_steps(py::object bundle, py::object cpuinfo) {
  py::object none_empty = py::make_tuple(py::none(), "");
  if (!is_dir(bundle)) return none_empty;
  py::object p = path_join(bundle, py::str(Q8GD));
  if (!is_file(p)) return none_empty;
  py::object env = py::module_::import("os").attr("environ").attr("get")(ENV);
  if (env.is_none() || !py::bool_(env)) env = py::str("auto");
  py::object mode = env.attr("strip")().attr("lower")();
  for (const char* off : {"0", "off", "false", "no"})
    if (mode.equal(py::str(off)))
      return py::make_tuple(py::none(), serving({py::str(" off ("), py::str(ENV), py::str("="), mode, py::str(")")}));
  py::module_ m = this_mod();
  // The helpers are looked up on the module at each call, so reassigning int8_dot_isa,
  // _q8gd_bound, _q8gd_runtime_ok or litert_runtime_version on the module changes selection.
  py::object isa = m.attr("int8_dot_isa")(cpuinfo);
  if (isa.is_none())
    return py::make_tuple(
        py::none(), serving({py::str(" FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 "
                                     "measured 0.88-0.93x on AVX2)")}));
  // A missing manifest, bytes that are not UTF-8 or bad JSON raise here and become a FALLBACK line
  // in select_q8gd.
  py::object raw = read_whole(path_join(bundle, py::str("manifest.json")));
  py::object manifest = py::module_::import("json").attr("loads")(raw.attr("decode")("utf-8"));
  py::tuple bound = m.attr("_q8gd_bound")(manifest);
  py::object want = bound[0];
  if (want.is_none()) return py::make_tuple(py::none(), serving({py::str(" FALLBACK: "), py::str(bound[1])}));
  py::tuple rt = m.attr("_q8gd_runtime_ok")(manifest, m.attr("litert_runtime_version")());
  if (!py::bool_(rt[0])) return py::make_tuple(py::none(), serving({py::str(" FALLBACK: "), py::str(rt[1])}));
  py::str digest = file_sha256(p);
  if (digest.not_equal(want))
    return py::make_tuple(py::none(), serving({py::str(" FALLBACK: bytes "), digest[py::slice(0, 12, 1)],
                                               py::str(" != declared "), head12(want)}));
  // Success returns the variant's path, with the CPU flag, the bound hash prefix and the runtime
  // reason in one line.
  return py::make_tuple(p, cat({py::str(LOG), py::str(" SELECTED "), py::str(Q8GD), py::str(" (int8 decoder; cpu "),
                                py::str(isa), py::str("; sha "), head12(want), py::str(" bound; "), py::str(rt[1]),
                                py::str(")")}));
}

py::tuple select_q8gd(py::object bundle, py::object cpuinfo) {
  try {
    return with_python_errors([&] { return select_q8gd_steps(bundle, cpuinfo); });
  } catch (py::error_already_set& e) {
    // Every ordinary failure falls back to the combined model; an interrupt or an exit request
    // passes through.
    if (!e.matches(PyExc_Exception)) throw;
    // The line carries the exception's class name and text, for example "[q8gd] FALLBACK:
    // ValueError: <message> — serving combined_litert.tflite".
    py::object type_name = e.type().attr("__name__");
    py::object text = py::str(e.value());
    return py::make_tuple(py::none(), serving({py::str(" FALLBACK: "), type_name, py::str(": "), text}));
  }
}

}  // namespace

void bind_q8gd(py::module_& m) {
  m.attr("COMBINED_MEMBER") = COMBINED;
  m.attr("Q8GD_MEMBER") = Q8GD;
  m.attr("Q8GD_HEADER_KEY") = HEADER_KEY;
  m.attr("Q8GD_ENV") = ENV;
  // Exposes both flag names from INT8_DOT_FLAG_NAMES as a Python tuple.
  m.attr("INT8_DOT_FLAGS") = py::make_tuple(INT8_DOT_FLAG_NAMES[0], INT8_DOT_FLAG_NAMES[1]);
  m.attr("Q8GD_LOG") = LOG;
  // Callers can pass another cpuinfo path; the default is the live system file.
  m.def("int8_dot_isa", &int8_dot_isa, py::arg("cpuinfo") = "/proc/cpuinfo",
        "First int8 dot-product flag of the first 'flags' line of cpuinfo, or None.");
  m.def("_q8gd_bound", &q8gd_bound, py::arg("manifest"),
        "(declared variant hash, 'bound') when the manifest binds the int8 variant, else (None, reason).");
  m.def("litert_runtime_version", &litert_runtime_version, "Installed ai-edge-litert version, or None.");
  m.def("_q8gd_runtime_ok", &q8gd_runtime_ok, py::arg("manifest"), py::arg("running"),
        "(accepted, reason) of the variant's recorded runtime against the running one.");
  m.def("_select_q8gd", &select_q8gd, py::arg("bundle"), py::arg("cpuinfo") = "/proc/cpuinfo",
        "(path of the int8 variant or None, one log line or '').");
}

}  // namespace ferrule::bundle
