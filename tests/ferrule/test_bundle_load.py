"""load_bundle: the two renderer shapes, the canonical latent, and every bundle fault as one
FATAL line with exit status 3 and no staged copy left behind."""
import json
import os
import re
import shutil
import sys
from pathlib import Path

import numpy as np
import pytest

from _bundle_util import (CANON, COMBINED, ENC, ENC_SHA, IDENT, N_CANON, clean_env, isolate,
                          log_lines, make_bundle, make_dir, make_imx, manifest_with_base, run_load,
                          sha, staged_files)

TAG = "[render-stream-ferrule] "
C = "combined_litert.tflite"


def canon_of(n):
    return np.zeros(n, dtype=np.float32).tobytes()


def unexpected(path, listed):
    return (f"FATAL: {path} carries UNEXPECTED tflite member(s) {listed} and none of the contract "
            "renderers. marlow-2 names exactly two renderer shapes: combined_litert.tflite, OR "
            "identity.tflite + an engine shared-enc.tflite. Other .tflite names are not loaded: "
            "re-pack the member under its contract name.")


def no_model(path):
    return (f"FATAL: no LiteRT tflite member in {path} (expected combined_litert.tflite, OR "
            "identity.tflite + an engine shared-enc.tflite; convert-on-first-run from onnx/ckpt is "
            "not wired in v1)")


def undeclared(path):
    return (f"FATAL: {path} carries identity.tflite (the two-artifact split's DELTA half) and "
            "declares no 'shared-enc' base in its manifest dependencies[], and carries no "
            "shared-enc.tflite of its own. There is no way to tell which shared-enc.tflite it was "
            "cut against, and the wrong one renders a DIFFERENT FACE with no error (measured "
            "2026-09-01: 181 of 181 frames wrong, silently). Re-emit the container with "
            "tools/imx_from_bundle, which stamps the base content address.")


def none_found(path):
    return (f"FATAL: {path} carries identity.tflite (two-artifact split) but no engine "
            "shared-enc.tflite was found. Provide it via --engine <dir|.engine>, "
            "MARLOW2_SHARED_ENC=<file>, or install the linux engine (`vorlane engine install "
            "linux`) into ~/.vorlane/engines/.")


def base_missing(path, want, how):
    return (f"FATAL: {path} was cut against shared-enc.tflite sha256={want} and that base is NOT on "
            f"this machine. Resolution: {how}. Put it in the content store (${{VORLANE_DEPS_DIR}} or "
            f"~/.vorlane/deps, as <store>/{want} or <store>/{want[:2]}/{want}), or pass --engine "
            "<dir|.engine> holding exactly that base. A base with the right NAME and the wrong "
            "CONTENT is refused here on purpose.")


# (form, members, fault line made from the bundle path)
FAULTS = {
    "missing path": (None, None, lambda p: f"FATAL: no canon.bin in {p} (per-identity canon latent required)"),
    "no canon, with a model": ("dir", {C: COMBINED, "identity.tflite": IDENT},
                               lambda p: f"FATAL: no canon.bin in {p} (per-identity canon latent required)"),
    "canon one value short": ("imx", {"canon.bin": canon_of(N_CANON - 1), C: COMBINED},
                              lambda p: "FATAL: canon.bin has 74879 floats, expected 74880"),
    "canon one value long": ("zip", {"canon.bin": canon_of(N_CANON + 1), C: COMBINED},
                             lambda p: "FATAL: canon.bin has 74881 floats, expected 74880"),
    "empty canon.f32": ("dir", {"canon.f32": b"", C: COMBINED},
                        lambda p: "FATAL: canon.bin has 0 floats, expected 74880"),
    "only the int8 variant": ("dir", {"canon.bin": CANON, "combined_litert_q8gd.tflite": COMBINED},
                              lambda p: unexpected(p, "['combined_litert_q8gd.tflite']")),
    "odd names in code-point order": ("zip", {"canon.bin": CANON, "b.tflite": b"", "it's.tflite": b"",
                                              "A.tflite": b"", "dir/A.tflite": b"", "x.TFLITE": b""},
                                      lambda p: unexpected(p, "['A.tflite', 'A.tflite', 'b.tflite', \"it's.tflite\"]")),
    "capital suffix only": ("imx", {"canon.bin": CANON, "model.TFLITE": COMBINED}, no_model),
    "no model at all": ("dir", {"canon.bin": CANON, "color.json": b"{}"}, no_model),
    "undeclared base": ("imx", {"canon.bin": CANON, "identity.tflite": IDENT}, undeclared),
    "declared base is empty text": ("dir", {"canon.bin": CANON, "identity.tflite": IDENT,
                                            "manifest.json": manifest_with_base("")}, none_found),
}


def _bundle_for(case, tmp_path):
    form, members, _ = FAULTS[case]
    if form is None:
        return str(tmp_path / "does-not-exist")
    return make_bundle(form, tmp_path / "bundle", members)


def _assert_fault(r, line, tmp_path):
    assert r.returncode == 3, r.stderr
    assert r.stdout == b""
    assert r.stderr.decode("utf-8") == TAG + line + "\n"
    assert staged_files(tmp_path / "stage") == []


@pytest.mark.parametrize("case", list(FAULTS))
def test_fault_line_and_status(tmp_path, case):
    bundle = _bundle_for(case, tmp_path)
    env = clean_env(tmp_path)
    # An engine offer changes nothing for these faults.
    (tmp_path / "eng").mkdir()
    (tmp_path / "eng" / "shared-enc.tflite").write_bytes(ENC)
    r = run_load(bundle, str(tmp_path / "eng"), env=env)
    _assert_fault(r, FAULTS[case][2](bundle), tmp_path)


def test_declared_base_missing_removes_every_staged_copy(tmp_path):
    # The bundle's own copy and the engine container's copy are both staged, both mismatch.
    bundle = make_imx(tmp_path / "b.imx", {"canon.bin": CANON, "identity.tflite": IDENT,
                                           "shared-enc.tflite": b"wrong encoder",
                                           "manifest.json": manifest_with_base(ENC_SHA)})
    engine = make_imx(tmp_path / "linux.engine", {"models/shared-enc.tflite": b"another wrong one"})
    other_dir = tmp_path / "envdir"
    other_dir.mkdir()
    (other_dir / "shared-enc.tflite").write_bytes(b"third wrong one")
    env = clean_env(tmp_path, MARLOW2_ENGINE_DIR=str(other_dir))
    r = run_load(bundle, engine, env=env)
    stage = re.escape(str(tmp_path / "stage")) + r"/[^ ]+_shared-enc\.tflite"
    how = (f"({stage}) \\(co-located in the bundle\\): sha mismatch; ({stage}) \\(container "
           f"{re.escape(engine)}\\): sha mismatch; {re.escape(str(other_dir / 'shared-enc.tflite'))} "
           r"\(engine dir\): sha mismatch")
    line = re.escape(base_missing(bundle, ENC_SHA, "HOW")).replace("HOW", how)
    assert r.returncode == 3
    m = re.fullmatch(re.escape(TAG) + line + "\n", r.stderr.decode("utf-8"))
    assert m, r.stderr
    assert m.group(1) != m.group(2)
    assert staged_files(tmp_path / "stage") == []


def test_declared_base_with_no_candidate(tmp_path):
    bundle = make_dir(tmp_path / "b", {"canon.bin": CANON, "identity.tflite": IDENT,
                                       "manifest.json": manifest_with_base(ENC_SHA)})
    r = run_load(bundle, env=clean_env(tmp_path))
    _assert_fault(r, base_missing(bundle, ENC_SHA, "no candidate found"), tmp_path)


def _package_without_policy(ferrule, dest: Path):
    src_pkg = Path(ferrule.__file__).resolve().parent.parent
    shutil.copytree(src_pkg, dest / "site" / "vorlane",
                    ignore=shutil.ignore_patterns("__pycache__", "shared_enc_dep*"))
    return str(dest / "site")


def test_without_policy_module(ferrule, tmp_path):
    site = _package_without_policy(ferrule, tmp_path / "pkg")
    env = clean_env(tmp_path, PYTHONPATH=site)
    split = make_dir(tmp_path / "split", {"canon.bin": CANON, "identity.tflite": IDENT,
                                          "shared-enc.tflite": ENC,
                                          "manifest.json": manifest_with_base(ENC_SHA)})
    r = run_load(split, env=env)
    line = (f"FATAL: {split} is a two-artifact split, but this engine has no shared_enc_dep (the "
            "base-verification policy) — searched the repo tools/ dir and this host's own directory "
            "(No module named 'shared_enc_dep'). Without it the base pairing cannot be verified, and "
            "an unverified pairing renders a different face with no error. Vendor "
            "tools/shared_enc_dep beside this host in the engine artifact. (The combined-member path "
            "does not need it and is unaffected.)")
    _assert_fault(r, line, tmp_path)
    # The combined model needs no policy; identity members and --engine are ignored.
    both = make_imx(tmp_path / "both.imx", {"canon.bin": CANON, C: COMBINED, "identity.tflite": IDENT})
    r = run_load(both, "/nonexistent/engine", env=env)
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["nm"] == C and out["n"] == N_CANON and len(out["paths"]) == 1
    assert r.stderr == b""
    assert staged_files(tmp_path / "stage") == []  # the exit handler removed the copy


def test_latent_not_a_multiple_of_four_bytes_is_numpys_error(tmp_path):
    bundle = make_dir(tmp_path / "b", {"canon.bin": b"\0" * 299521, C: COMBINED})
    r = run_load(bundle, env=clean_env(tmp_path))
    assert r.returncode == 1
    err = r.stderr.decode()
    assert "FATAL" not in err
    assert err.rstrip().endswith("ValueError: buffer size must be a multiple of element size")


# ---- loaded bundles -----------------------------------------------------------------------

@pytest.fixture
def stage(monkeypatch, tmp_path):
    return isolate(monkeypatch, tmp_path)


def test_directory_combined_is_used_in_place(ferrule, tmp_path, stage, capsys):
    b = make_dir(tmp_path / "b", {"canon.bin": CANON, C: COMBINED, "identity.tflite": IDENT})
    paths, nm, canon = ferrule.load_bundle(b, engine="/ignored")
    assert paths == [os.path.join(b, C)] and nm == C
    assert canon.dtype == np.float32 and canon.shape == (N_CANON,)
    assert np.array_equal(canon, np.frombuffer(CANON, dtype=np.float32))
    assert capsys.readouterr().err == ""
    assert staged_files(stage) == []


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_container_combined_is_staged(ferrule, tmp_path, stage, capsys, form):
    b = make_bundle(form, tmp_path / "b", {"canon.f32": CANON, f"models/{C}": COMBINED,
                                           "combined_litert_q8gd.tflite": b"variant"})
    paths, nm, canon = ferrule.load_bundle(b)
    assert nm == C and len(paths) == 1
    p = paths[0]
    assert os.path.dirname(p) == str(stage) and p.endswith("_" + C)
    assert open(p, "rb").read() == COMBINED
    assert p in ferrule._STAGED
    assert capsys.readouterr().err == ""  # the gate says nothing for a container
    ferrule._release_staged(paths)
    assert not os.path.exists(p) and p not in ferrule._STAGED


def test_latent_prefers_canon_bin_and_is_a_private_copy(ferrule, tmp_path, stage):
    other = np.ones(N_CANON, dtype=np.float32).tobytes()
    b = make_dir(tmp_path / "b", {"canon.bin": CANON, "canon.f32": other, C: COMBINED})
    _, _, first = ferrule.load_bundle(b)
    assert first.flags.writeable and first.flags.owndata
    first[:] = -1
    _, _, second = ferrule.load_bundle(b)
    assert np.array_equal(second, np.frombuffer(CANON, dtype=np.float32))
    assert open(os.path.join(b, "canon.bin"), "rb").read() == CANON


def test_directory_with_int8_variant(ferrule, tmp_path, stage, capsys):
    variant = b"int8 variant"
    runtime = ferrule.litert_runtime_version()
    man = {"members_sha256": {C: sha(COMBINED), "combined_litert_q8gd.tflite": sha(variant)},
           "litert_q8gd": {"sha256": sha(variant), "base_member": C, "base_sha256": sha(COMBINED),
                           "gate": {"runtime": runtime}}}
    b = make_dir(tmp_path / "b", {"canon.bin": CANON, C: COMBINED, "combined_litert_q8gd.tflite": variant,
                                  "manifest.json": json.dumps(man).encode()})
    paths, nm, _ = ferrule.load_bundle(b)
    lines = log_lines(capsys.readouterr().err)
    isa = ferrule.int8_dot_isa()
    if isa is None:  # this machine's processor decides
        assert paths == [os.path.join(b, C)] and nm == C
        assert lines == [TAG + "[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / "
                         "avx_vnni; int8 measured 0.88-0.93x on AVX2) — serving combined_litert.tflite"]
    else:
        assert paths == [os.path.join(b, "combined_litert_q8gd.tflite")]
        assert nm == "combined_litert_q8gd.tflite"
        assert lines == [TAG + f"[q8gd] SELECTED combined_litert_q8gd.tflite (int8 decoder; cpu {isa}; sha "
                         f"{sha(variant)[:12]} bound; gated on this runtime (ai-edge-litert {runtime}))"]
    assert staged_files(stage) == []


def test_split_with_own_copy_and_no_declared_base(ferrule, tmp_path, stage, capsys):
    b = make_dir(tmp_path / "b", {"canon.bin": CANON, "identity.tflite": IDENT, "shared-enc.tflite": ENC})
    paths, nm, _ = ferrule.load_bundle(b, engine=str(tmp_path / "nothing-there"))
    enc, ident = os.path.join(b, "shared-enc.tflite"), os.path.join(b, "identity.tflite")
    assert paths == [enc, ident] and nm == "shared-enc.tflite+identity.tflite"
    assert log_lines(capsys.readouterr().err) == [
        TAG + "two-artifact split: base UNVERIFIED (artifact declares no 'shared-enc' dependency; using "
        "the bundle's own copy) — re-emit with tools/imx_from_bundle to bind it",
        TAG + f"two-artifact split: enc={enc} + id={ident}",
    ]


def test_split_base_from_content_store(ferrule, tmp_path, stage, capsys):
    store = tmp_path / "deps" / ENC_SHA[:2]
    store.mkdir(parents=True)
    (store / ENC_SHA).write_bytes(ENC)
    b = make_imx(tmp_path / "b.imx", {"canon.bin": CANON, "identity.tflite": IDENT,
                                      "manifest.json": manifest_with_base(ENC_SHA)})
    paths, nm, _ = ferrule.load_bundle(b)
    enc = str(store / ENC_SHA)
    assert paths[0] == enc and open(paths[1], "rb").read() == IDENT
    assert paths[1] in ferrule._STAGED and os.path.dirname(paths[1]) == str(stage)
    assert log_lines(capsys.readouterr().err) == [
        TAG + f"two-artifact split: base sha256={ENC_SHA[:12]}… resolved by CONTENT ADDRESS "
        f"(name-trusted, NOT re-hashed, per dependency_resolver) via name-trusted content store {enc}",
        TAG + f"two-artifact split: enc={enc} + id={paths[1]}",
    ]
    ferrule._release_staged(paths)
    assert os.path.exists(enc)  # a store file is never deleted
    assert staged_files(stage) == []


def test_split_base_verified_in_engine_container(ferrule, tmp_path, stage, capsys):
    engine = make_imx(tmp_path / "linux.engine", {"shared-enc.tflite": ENC})
    b = make_dir(tmp_path / "b", {"canon.bin": CANON, "identity.tflite": IDENT,
                                  "shared-enc.tflite": b"stale copy",
                                  "manifest.json": manifest_with_base(ENC_SHA)})
    paths, nm, _ = ferrule.load_bundle(b, engine)
    assert open(paths[0], "rb").read() == ENC and paths[0] in ferrule._STAGED
    assert paths[1] == os.path.join(b, "identity.tflite")
    assert log_lines(capsys.readouterr().err) == [
        TAG + f"two-artifact split: base sha256={ENC_SHA[:12]}… VERIFIED (bytes hashed) via container {engine}",
        TAG + f"two-artifact split: enc={paths[0]} + id={paths[1]}",
    ]
    ferrule._release_staged(paths)
    assert staged_files(stage) == []
