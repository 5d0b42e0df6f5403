# Shared-encoder resolution of two-artifact bundles: the base a bundle declares, and the search
# over the content store, the bundle's own copy, explicit places and installed engines.
_SHARED_ENC = "shared-enc.tflite"


def _declared_base_sha(bundle):
    """The shared-encoder base that the bundle's manifest declares, or None."""
    if _SED is None:
        return None
    try:
        name, size = _member_size(bundle, ["manifest.json"])
        if name is None:
            return None
        if size > _DOC_LIMIT:
            return None  # not a real manifest: one that declares nothing
        _, data = _member_bytes(bundle, ["manifest.json"])
        return _SED.base_sha256_of(json.loads(data.decode("utf-8")).get("dependencies"))
    except Exception:
        # A damaged bundle or manifest looks like one that declares no base.
        return None


def _resolve_shared_enc(bundle, engine, want_sha=None):
    """(accepted shared-encoder path or None, how it was found or why not)."""
    records = []

    def ok(p, how):
        if want_sha is None:
            return True
        if _SED.verify_base(p, want_sha):
            return True
        records.append(f"{p} ({how}): sha mismatch")
        return False

    # 1. Content store: trusted by its name, which is its content address.
    if want_sha:
        for cand in _SED.store_candidates(want_sha, _SED.dependency_store_dirs()):
            if os.path.isfile(cand):
                return cand, f"name-trusted content store {cand}"
    # 2. The bundle's own copy.
    name, _ = _member_size(bundle, [_SHARED_ENC])
    if name is not None:
        p = _stage_member(bundle, name)
        if ok(p, "co-located in the bundle"):
            return p, f"co-located in {bundle}"
    # 3. Explicit places, then installed engines in name order.
    cands = [engine] if engine else []
    for var in ("MARLOW2_SHARED_ENC", "MARLOW2_ENGINE_DIR", "MARLOW2_ANE_ENGINE"):
        v = os.environ.get(var)
        if v:
            cands.append(v)
    cache = os.path.expanduser("~/.vorlane/engines")
    if os.path.isdir(cache):
        for n in sorted(os.listdir(cache)):
            p = os.path.join(cache, n, _SHARED_ENC)
            if os.path.isfile(p):
                cands.append(p)
    # 4. Each candidate: a directory holding the file, the file itself, or a container.
    for c in cands:
        if not c:
            continue
        if os.path.isdir(c):
            p = os.path.join(c, _SHARED_ENC)
            if os.path.isfile(p) and ok(p, "engine dir"):
                return p, f"engine dir {c}"
            continue
        if not os.path.isfile(c):
            continue
        if os.path.basename(c) == _SHARED_ENC:
            if ok(c, "explicit file"):
                return c, f"explicit file {c}"
            continue
        name, _ = _member_size(c, [_SHARED_ENC])
        if name is None:
            continue
        p = _stage_member(c, name)
        if ok(p, f"container {c}"):
            return p, f"container {c}"
    return None, "; ".join(records) if records else "no candidate found"
