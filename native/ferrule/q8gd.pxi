# The int8 model variant gate: processor probe, manifest binding, runtime test and the gate
# with its one decision line.
COMBINED_MEMBER = "combined_litert.tflite"
Q8GD_MEMBER = "combined_litert_q8gd.tflite"
Q8GD_HEADER_KEY = "litert_q8gd"
Q8GD_ENV = "MARLOW2_Q8GD"
INT8_DOT_FLAGS = ("avx512_vnni", "avx_vnni")
Q8GD_LOG = "[q8gd]"


def int8_dot_isa(cpuinfo="/proc/cpuinfo"):
    """First int8 dot-product flag of the first "flags" line of cpuinfo, or None."""
    cdef FlagsScan scan
    raw = os.fsencode(cpuinfo)
    if b"\0" in raw:
        raise ValueError("embedded null byte")  # what opening such a path raises
    cdef string path = raw
    with nogil:  # file reading only; no Python state is touched
        scan = scan_flags_line(path)
    if scan.kind != FLAGS_FOUND and scan.kind != FLAGS_BAD_TEXT:
        return None  # unreadable, or no flags line
    line = scan.line.decode("utf-8")  # text that is not UTF-8 fails with the decoder's error
    _, colon, rest = line.partition(":")
    if not colon:
        raise ValueError(f"'flags' line without ':' in {cpuinfo}")
    flags = set(rest.split())
    for flag in INT8_DOT_FLAGS:
        if flag in flags:
            return flag
    return None


def _q8gd_bound(manifest):
    """(declared variant hash, "bound") when the manifest binds the int8 variant, else (None, reason)."""
    decl = (manifest or {}).get("members_sha256") or {}
    blk = (manifest or {}).get(Q8GD_HEADER_KEY)
    want = decl.get(Q8GD_MEMBER)
    if not isinstance(blk, dict) or not want:
        return None, "the header does not bind it (no members_sha256 entry / litert_q8gd block)"
    if blk.get("sha256") != want:
        return None, "litert_q8gd.sha256 disagrees with members_sha256"
    base = decl.get(COMBINED_MEMBER)
    if blk.get("base_member") != COMBINED_MEMBER or not base or blk.get("base_sha256") != base:
        return None, (f"STALE: cut from {COMBINED_MEMBER} {str(blk.get('base_sha256'))[:12]}, "
                      f"the header declares {str(base)[:12]}")
    return want, "bound"


def litert_runtime_version():
    """Installed ai-edge-litert version, or None."""
    try:
        import importlib.metadata
        return importlib.metadata.version("ai-edge-litert")
    except Exception:
        return None


def _q8gd_runtime_ok(manifest, running):
    """(accepted, reason) of the variant's recorded runtime against the running one."""
    gate = (((manifest or {}).get(Q8GD_HEADER_KEY) or {}).get("gate")) or {}
    declared = gate.get("runtime") if isinstance(gate, dict) else None
    if not declared:
        return True, "gate runtime not recorded (published before 2026-10-05)"
    if running is None:
        return False, f"gated on ai-edge-litert {declared}, this process's runtime is unreadable"
    if running != declared:
        return False, f"gated on ai-edge-litert {declared}, this process runs {running} — re-gate it"
    return True, f"gated on this runtime (ai-edge-litert {running})"


def _serving(why):
    return f"{Q8GD_LOG}{why} — serving {COMBINED_MEMBER}"


def _read_doc(path):
    """A whole JSON member file; one larger than any real one is refused unread."""
    with open(path, "rb") as f:
        if os.fstat(f.fileno()).st_size > _DOC_LIMIT:
            raise ValueError(f"{os.path.basename(path)} is larger than {_DOC_LIMIT} bytes")
        return f.read()


def _select_q8gd(bundle, cpuinfo="/proc/cpuinfo"):
    """(path of the int8 variant or None, one log line or "")."""
    try:
        if not os.path.isdir(bundle):
            return None, ""
        p = os.path.join(bundle, Q8GD_MEMBER)
        if not os.path.isfile(p):
            return None, ""
        mode = (os.environ.get(Q8GD_ENV) or "auto").strip().lower()
        if mode in ("0", "off", "false", "no"):
            return None, _serving(f" off ({Q8GD_ENV}={mode})")
        isa = int8_dot_isa(cpuinfo)
        if isa is None:
            return None, _serving(" FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; "
                                  "int8 measured 0.88-0.93x on AVX2)")
        manifest = json.loads(_read_doc(os.path.join(bundle, "manifest.json")).decode("utf-8"))
        want, why = _q8gd_bound(manifest)
        if want is None:
            return None, _serving(f" FALLBACK: {why}")
        rt_ok, rt_why = _q8gd_runtime_ok(manifest, litert_runtime_version())
        if not rt_ok:
            return None, _serving(f" FALLBACK: {rt_why}")
        h = hashlib.sha256()
        with open(p, "rb") as f:
            while piece := f.read(_PIECE):
                h.update(piece)
        digest = h.hexdigest()
        if digest != want:
            return None, _serving(f" FALLBACK: bytes {digest[:12]} != declared {str(want)[:12]}")
        return p, (f"{Q8GD_LOG} SELECTED {Q8GD_MEMBER} (int8 decoder; cpu {isa}; sha {str(want)[:12]} bound; "
                   f"{rt_why})")
    except Exception as e:
        # Every ordinary failure falls back to the combined model; an interrupt or an exit
        # request passes through.
        return None, _serving(f" FALLBACK: {type(e).__name__}: {e}")
