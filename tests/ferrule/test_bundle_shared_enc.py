"""Shared-encoder resolution: the declared base, the search order over content store, the
bundle's own copy, explicit places and installed engines, and verification by SHA-256."""
import json
import os

import pytest

from _bundle_util import (ENC, ENC_SHA, IDENT, isolate, make_dir, make_imx, make_zip,
                          manifest_with_base, staged_files)

SE = "shared-enc.tflite"
BAD = b"a different encoder"


@pytest.fixture
def env(monkeypatch, tmp_path):
    isolate(monkeypatch, tmp_path)
    return monkeypatch


def enc_dir(path, data=ENC):
    return make_dir(path, {SE: data})


def store_file(tmp_path, data=ENC, nested=True):
    d = tmp_path / "deps" / (ENC_SHA[:2] if nested else "")
    d.mkdir(parents=True, exist_ok=True)
    (d / ENC_SHA).write_bytes(data)
    return str(d / ENC_SHA)


# ---- declared base ------------------------------------------------------------------------

@pytest.mark.parametrize("manifest, want", [
    (manifest_with_base(ENC_SHA), ENC_SHA),
    (json.dumps({"dependencies": [{"id": "other", "sha256": "x"}]}).encode(), None),
    (json.dumps({"name": "no dependencies"}).encode(), None),
    (b"[1, 2]", None),
    (b"{not json", None),
    (b"\xff\xfe", None),
    (b"\xef\xbb\xbf{}", None),
    (b"[" * 100000, None),  # deeper than the parser's recursion allows
    (json.dumps({"dependencies": "not a list"}).encode(), None),
])
def test_declared_base_sha(ferrule, tmp_path, manifest, want):
    b = make_dir(tmp_path / "b", {"manifest.json": manifest})
    assert ferrule._declared_base_sha(b) == want


def test_declared_base_absent_or_unreadable_bundle(ferrule, tmp_path):
    assert ferrule._declared_base_sha(make_dir(tmp_path / "b", {})) is None
    assert ferrule._declared_base_sha(str(tmp_path / "missing")) is None
    z = tmp_path / "z.zip"
    make_zip(z, {"manifest.json": manifest_with_base(ENC_SHA)})
    raw = bytearray(z.read_bytes())
    cd = raw.index(b"PK\x01\x02")
    raw[cd:cd + 4] = b"XXXX"
    z.write_bytes(bytes(raw))
    assert ferrule._declared_base_sha(str(z)) is None  # a damaged bundle declares nothing


def test_declared_base_not_read_without_policy(ferrule, tmp_path, monkeypatch):
    b = make_dir(tmp_path / "b", {"manifest.json": manifest_with_base(ENC_SHA)})
    monkeypatch.setattr(ferrule, "_SED", None)
    assert ferrule._declared_base_sha(b) is None


# ---- resolution order ---------------------------------------------------------------------

def test_store_wins_by_name_without_hashing(ferrule, tmp_path, env):
    # The store file's bytes do not hash to the digest: it is trusted by its name all the same.
    path = store_file(tmp_path, data=b"not re-hashed")
    b = make_dir(tmp_path / "b", {SE: ENC})
    assert ferrule._resolve_shared_enc(b, None, ENC_SHA) == (path, f"name-trusted content store {path}")


def test_store_flat_layout_comes_first(ferrule, tmp_path, env):
    nested = store_file(tmp_path)
    flat = store_file(tmp_path, nested=False)
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), None, ENC_SHA)[0] == flat
    os.remove(flat)
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), None, ENC_SHA)[0] == nested


def test_store_names_only_digests(ferrule, tmp_path, env):
    # A declared base that is a path, not a digest, never names a store file.
    (tmp_path / "evil.tflite").write_bytes(BAD)
    want = "../evil.tflite"
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), None, want) == (None, "no candidate found")


@pytest.mark.parametrize("form", ["dir", "imx"])
def test_own_copy_verified(ferrule, tmp_path, env, form):
    members = {"identity.tflite": IDENT, f"enc/{SE}" if form == "imx" else SE: ENC}
    b = make_dir(tmp_path / "b", members) if form == "dir" else make_imx(tmp_path / "b.imx", members)
    p, how = ferrule._resolve_shared_enc(b, None, ENC_SHA)
    assert how == f"co-located in {b}"
    if form == "dir":
        assert p == os.path.join(b, SE) and p not in ferrule._STAGED
    else:
        assert p in ferrule._STAGED and open(p, "rb").read() == ENC
        ferrule._release_staged([p])


def test_mismatching_own_copy_then_engine_dir(ferrule, tmp_path, env):
    b = make_imx(tmp_path / "b.imx", {SE: BAD})
    eng = enc_dir(tmp_path / "eng")
    p, how = ferrule._resolve_shared_enc(b, eng, ENC_SHA)
    assert (p, how) == (os.path.join(eng, SE), f"engine dir {eng}")
    # The rejected staged copy stays recorded for the exit handler.
    assert len(staged_files(tmp_path / "stage")) == 1


def test_every_candidate_mismatching(ferrule, tmp_path, env):
    b = make_dir(tmp_path / "b", {SE: BAD})
    eng = enc_dir(tmp_path / "eng", BAD)
    f = enc_dir(tmp_path / "f", BAD)
    cont = make_zip(tmp_path / "x.engine", {f"m/{SE}": BAD})
    env.setenv("MARLOW2_SHARED_ENC", os.path.join(f, SE))
    env.setenv("MARLOW2_ENGINE_DIR", cont)
    env.setenv("MARLOW2_ANE_ENGINE", eng)  # the same place as --engine: tried twice
    p, how = ferrule._resolve_shared_enc(b, eng, ENC_SHA)
    assert p is None
    records = how.split("; ")
    staged = ferrule._STAGED[-1]
    assert records == [
        f"{os.path.join(b, SE)} (co-located in the bundle): sha mismatch",
        f"{os.path.join(eng, SE)} (engine dir): sha mismatch",
        f"{os.path.join(f, SE)} (explicit file): sha mismatch",
        f"{staged} (container {cont}): sha mismatch",
        f"{os.path.join(eng, SE)} (engine dir): sha mismatch",
    ]


def test_no_candidate(ferrule, tmp_path, env):
    assert ferrule._resolve_shared_enc(make_dir(tmp_path / "b", {}), "", ENC_SHA) == (None, "no candidate found")


def test_environment_order_and_literal_values(ferrule, tmp_path, env, monkeypatch):
    monkeypatch.chdir(tmp_path)
    enc_dir(tmp_path / "~" / "engines")
    env.setenv("MARLOW2_SHARED_ENC", "")  # ignored
    env.setenv("MARLOW2_ENGINE_DIR", "~/engines")  # a literal relative path, not the home directory
    env.setenv("MARLOW2_ANE_ENGINE", enc_dir(tmp_path / "ane"))
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), None, ENC_SHA) == (
        os.path.join("~/engines", SE), "engine dir ~/engines")


def test_directory_candidate_is_not_searched_deeper(ferrule, tmp_path, env):
    eng = make_dir(tmp_path / "eng", {})
    make_imx(tmp_path / "eng" / "linux.engine", {SE: ENC})
    make_dir(tmp_path / "eng" / "sub", {SE: ENC})
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), eng, ENC_SHA) == (None, "no candidate found")


def test_explicit_file_named_shared_enc_is_never_a_container(ferrule, tmp_path, env):
    # An IMX container named shared-enc.tflite is hashed as it is, not opened.
    f = make_imx(tmp_path / SE, {SE: ENC})
    plain = tmp_path / "plain.engine"
    plain.write_bytes(b"neither container nor archive")
    p, how = ferrule._resolve_shared_enc(str(tmp_path / "none"), f, ENC_SHA)
    assert (p, how) == (None, f"{f} (explicit file): sha mismatch")
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), str(plain), ENC_SHA) == (None, "no candidate found")


def test_engine_container(ferrule, tmp_path, env):
    cont = make_imx(tmp_path / "linux.engine", {f"models/{SE}": ENC})
    p, how = ferrule._resolve_shared_enc(str(tmp_path / "none"), cont, ENC_SHA)
    assert how == f"container {cont}" and p in ferrule._STAGED and open(p, "rb").read() == ENC
    ferrule._release_staged([p])


def test_installed_engines_in_name_order_after_explicit(ferrule, tmp_path, env):
    engines = tmp_path / "home" / ".vorlane" / "engines"
    enc_dir(engines / "b-engine")
    enc_dir(engines / "a-engine", BAD)
    enc_dir(engines / "C-engine", BAD)
    make_dir(engines / "0-empty", {})
    eng = enc_dir(tmp_path / "eng", BAD)
    p, how = ferrule._resolve_shared_enc(str(tmp_path / "none"), eng, ENC_SHA)
    assert (p, how) == (str(engines / "b-engine" / SE), f"explicit file {engines / 'b-engine' / SE}")
    # Without a declared base the first existing candidate wins; nothing is hashed.
    assert ferrule._resolve_shared_enc(str(tmp_path / "none"), eng, None) == (
        os.path.join(eng, SE), f"engine dir {eng}")
    p, how = ferrule._resolve_shared_enc(str(tmp_path / "none"), None)
    assert (p, how) == (str(engines / "C-engine" / SE), f"explicit file {engines / 'C-engine' / SE}")


def test_without_declared_base_the_store_is_not_consulted(ferrule, tmp_path, env):
    store_file(tmp_path)
    b = make_dir(tmp_path / "b", {SE: BAD})
    assert ferrule._resolve_shared_enc(b, None, None) == (os.path.join(b, SE), f"co-located in {b}")


def test_empty_declared_base_never_verifies(ferrule, tmp_path, env):
    b = make_dir(tmp_path / "b", {SE: ENC})
    assert ferrule._resolve_shared_enc(b, None, "") == (
        None, f"{os.path.join(b, SE)} (co-located in the bundle): sha mismatch")


def test_policy_found_only_beside_the_module(ferrule, tmp_path):
    # An installed package: no "tools" directory three levels up, the policy module beside the
    # render host module.
    import shutil
    import subprocess
    import sys
    from pathlib import Path
    pkg = tmp_path / "site" / "vorlane"
    shutil.copytree(Path(ferrule.__file__).resolve().parent.parent, pkg,
                    ignore=shutil.ignore_patterns("__pycache__", "shared_enc_dep*"))
    shutil.copy(Path(ferrule._SED.__file__), pkg / "_marlow2" / "shared_enc_dep.py")
    code = ("import json; from vorlane._marlow2 import _ferrule as f; "
            "print(json.dumps([f._SED.__file__, f._SED_WHY]))")
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60,
                       env={**os.environ, "PYTHONPATH": str(tmp_path / "site")})
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout) == [str(pkg / "_marlow2" / "shared_enc_dep.py"), str(pkg / "_marlow2")]
