# load_bundle: the bundle named on the command line turned into model files in load order, a
# model label and the canonical latent, or one "FATAL: " line and exit status 3. Members are
# judged by their size before they are read, and model members are staged by streaming.


def _fatal(line):
    """The fault line, then the exit request for status 3. It unwinds normally through the
    callers, so the exit handlers (staged-file removal) run."""
    _elog(line)
    sys.exit(3)


def _canon(bundle):
    """The canonical latent as a private float32 array of exactly LC x PLANE values."""
    name, size = _member_size(bundle, ["canon.bin", "canon.f32"])
    if name is None:
        _fatal(f"FATAL: no canon.bin in {bundle} (per-identity canon latent required)")
    expected = LC * PLANE
    if size % 4:
        np.frombuffer(bytes(size % 4), dtype=np.float32)  # NumPy's own refusal of the length
    if size // 4 != expected:
        _fatal(f"FATAL: canon.bin has {size // 4} floats, expected {expected}")
    _, data = _member_bytes(bundle, [name])
    # frombuffer views the member's bytes; copy gives the caller a private, writable array.
    canon = np.frombuffer(data, dtype=np.float32).copy()
    if canon.size != expected:  # the member changed between the two reads
        _fatal(f"FATAL: canon.bin has {canon.size} floats, expected {expected}")
    return canon


def load_bundle(bundle, engine=None):
    """(model paths in load order, model label, canonical latent) of a bundle; a bundle fault
    ends the process with one FATAL line and status 3."""
    canon = _canon(bundle)

    cnm, _ = _member_size(bundle, [COMBINED_MEMBER])
    if cnm is not None:
        q8, q8_why = _select_q8gd(bundle)
        if q8_why:
            _elog(q8_why)
        if q8 is not None:
            return [q8], os.path.basename(q8), canon
        return [_stage_member(bundle, cnm)], cnm, canon

    inm, _ = _member_size(bundle, ["identity.tflite"])
    if inm is not None:
        if _SED is None:
            _fatal(f"FATAL: {bundle} is a two-artifact split, but this engine has no shared_enc_dep (the "
                   "base-verification policy) — searched the repo tools/ dir and this host's own directory "
                   f"({_SED_WHY}). Without it the base pairing cannot be verified, and an unverified pairing "
                   "renders a different face with no error. Vendor tools/shared_enc_dep beside this host in the "
                   "engine artifact. (The combined-member path does not need it and is unaffected.)")
        want_sha = _declared_base_sha(bundle)
        colocated = _member_size(bundle, [_SHARED_ENC])[0] is not None
        if want_sha is None and not colocated:
            _fatal(f"FATAL: {bundle} carries identity.tflite (the two-artifact split's DELTA half) and declares "
                   f"no {_SED.SHARED_ENC_ID!r} base in its manifest dependencies[], and carries no "
                   "shared-enc.tflite of its own. There is no way to tell which shared-enc.tflite it was cut "
                   "against, and the wrong one renders a DIFFERENT FACE with no error (measured 2026-09-01: "
                   "181 of 181 frames wrong, silently). Re-emit the container with tools/imx_from_bundle, which "
                   "stamps the base content address.")
        enc_path, how = _resolve_shared_enc(bundle, engine, want_sha)
        if enc_path is None:
            if want_sha:
                _fatal(f"FATAL: {bundle} was cut against shared-enc.tflite sha256={want_sha} and that base is "
                       f"NOT on this machine. Resolution: {how}. Put it in the content store "
                       f"(${{VORLANE_DEPS_DIR}} or ~/.vorlane/deps, as <store>/{want_sha} or "
                       f"<store>/{want_sha[:2]}/{want_sha}), or pass --engine <dir|.engine> holding exactly "
                       "that base. A base with the right NAME and the wrong CONTENT is refused here on purpose.")
            _fatal(f"FATAL: {bundle} carries identity.tflite (two-artifact split) but no engine shared-enc.tflite "
                   "was found. Provide it via --engine <dir|.engine>, MARLOW2_SHARED_ENC=<file>, or install the "
                   "linux engine (`vorlane engine install linux`) into ~/.vorlane/engines/.")
        id_path = _stage_member(bundle, inm)
        if want_sha and str(how).startswith("name-trusted"):
            _elog(f"two-artifact split: base sha256={want_sha[:12]}… resolved by CONTENT ADDRESS (name-trusted, "
                  f"NOT re-hashed, per dependency_resolver) via {how}")
        elif want_sha:
            _elog(f"two-artifact split: base sha256={want_sha[:12]}… VERIFIED (bytes hashed) via {how}")
        else:
            _elog(f"two-artifact split: base UNVERIFIED (artifact declares no {_SED.SHARED_ENC_ID!r} dependency; "
                  "using the bundle's own copy) — re-emit with tools/imx_from_bundle to bind it")
        _elog(f"two-artifact split: enc={enc_path} + id={id_path}")
        return [enc_path, id_path], "shared-enc.tflite+identity.tflite", canon

    odd = sorted(n for n in _listing(bundle)
                 if isinstance(n, str) and n.endswith(".tflite")
                 and n not in (COMBINED_MEMBER, "identity.tflite", _SHARED_ENC))
    if odd:
        _fatal(f"FATAL: {bundle} carries UNEXPECTED tflite member(s) {odd!r} and none of the contract renderers. "
               f"marlow-2 names exactly two renderer shapes: {COMBINED_MEMBER}, OR identity.tflite + an engine "
               "shared-enc.tflite. Other .tflite names are not loaded: re-pack the member under its contract name.")
    _fatal(f"FATAL: no LiteRT tflite member in {bundle} (expected {COMBINED_MEMBER}, OR identity.tflite + an engine "
           "shared-enc.tflite; convert-on-first-run from onnx/ckpt is not wired in v1)")
