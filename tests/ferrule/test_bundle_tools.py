"""The IMX writer tool and the base-verification policy module shared_enc_dep."""
import json
import os
import subprocess
import sys

import pytest

from _bundle_util import (REPO, CANON, ENC, ENC_SHA, IDENT, TOOLS, isolate, log_lines, make_dir, make_zip,
                          manifest_with_base, sha)

TAG = "[render-stream-ferrule] "


def run_tool(*args):
    return subprocess.run([sys.executable, str(TOOLS / "imx_from_bundle.py"), *map(str, args)],
                          capture_output=True, timeout=60)


def test_policy_module_is_the_one_of_the_package(ferrule):
    # Found through one of the two search candidates: the module's own directory, where the
    # package installs it (a "tools" directory three levels above the module may override it).
    assert ferrule._SED is not None
    with open(ferrule._SED.__file__, "rb") as got, open(REPO / "src/vorlane/_marlow2/shared_enc_dep.py", "rb") as want:
        assert got.read() == want.read()
    here = os.path.dirname(os.path.abspath(ferrule.__file__))
    candidates = [os.path.abspath(os.path.join(here, "..", "..", "..", "tools")), here]
    assert ferrule._SED_WHY in candidates


@pytest.mark.parametrize("deps, want", [
    (None, None),
    ([], None),
    ([{"id": "other", "sha256": "x"}, {"id": "shared-enc", "sha256": ENC_SHA}], ENC_SHA),
    ([{"id": "shared-enc", "sha256": ""}], ""),
])
def test_base_sha256_of(ferrule, deps, want):
    assert ferrule._SED.base_sha256_of(deps) == want


@pytest.mark.parametrize("deps", [{"shared-enc": ENC_SHA}, ["x"], [{"id": "shared-enc"}]])
def test_base_sha256_of_refuses_malformed_dependencies(ferrule, deps):
    with pytest.raises(TypeError):
        ferrule._SED.base_sha256_of(deps)


def test_store_layout_and_verification(ferrule, tmp_path, monkeypatch):
    sed = ferrule._SED
    monkeypatch.setenv("VORLANE_DEPS_DIR", str(tmp_path / "deps"))
    assert sed.dependency_store_dirs() == [str(tmp_path / "deps")]
    monkeypatch.delenv("VORLANE_DEPS_DIR")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    home_store = str(tmp_path / "home" / ".vorlane" / "deps")
    assert sed.dependency_store_dirs() == [home_store]
    assert sed.store_candidates(ENC_SHA, [home_store]) == [
        os.path.join(home_store, ENC_SHA), os.path.join(home_store, ENC_SHA[:2], ENC_SHA)]
    for bad in ("", ENC_SHA.upper(), "../" + ENC_SHA[3:], ENC_SHA + "0", None):
        assert list(sed.store_candidates(bad, [home_store])) == []
    f = tmp_path / "enc"
    f.write_bytes(ENC)
    assert sed.verify_base(str(f), ENC_SHA) is True
    assert sed.verify_base(str(f), sha(b"other")) is False
    assert sed.verify_base(str(f), "") is False


def test_split_bundle_to_container(ferrule, tmp_path, monkeypatch, capsys):
    stage = isolate(monkeypatch, tmp_path)
    src = make_dir(tmp_path / "src", {"canon.bin": CANON, "identity.tflite": IDENT, "shared-enc.tflite": ENC,
                                      "color.json": b"{}", "manifest.json": b'{"name": "demo"}'})
    out = tmp_path / "demo.imx"
    r = run_tool(src, out)
    assert r.returncode == 0, r.stderr
    assert sorted(ferrule._listing(str(out))) == ["canon.bin", "color.json", "identity.tflite", "manifest.json",
                                                  "shared-enc.tflite"]
    doc = json.loads(ferrule._member_bytes(str(out), ["manifest.json"])[1])
    assert doc == {"name": "demo", "dependencies": [{"id": "shared-enc", "sha256": ENC_SHA}]}
    assert ferrule._declared_base_sha(str(out)) == ENC_SHA
    paths, nm, _ = ferrule.load_bundle(str(out))
    lines = log_lines(capsys.readouterr().err)
    assert lines[0] == TAG + f"two-artifact split: base sha256={ENC_SHA[:12]}… VERIFIED (bytes hashed) via co-located in {out}"
    assert [open(p, "rb").read() for p in paths] == [ENC, IDENT]
    ferrule._release_staged(paths)
    assert os.listdir(stage) == []


def test_container_without_its_encoder(ferrule, tmp_path, monkeypatch, capsys):
    isolate(monkeypatch, tmp_path)
    base = tmp_path / "eng" / "shared-enc.tflite"
    base.parent.mkdir()
    base.write_bytes(ENC)
    src = make_zip(tmp_path / "src.zip", {"m/canon.bin": CANON, "m/identity.tflite": IDENT, "m/": b"",
                                          "m/shared-enc.tflite": b"stale copy",
                                          "m/manifest.json": manifest_with_base("0" * 64)})
    out = tmp_path / "demo.imx"
    r = run_tool(src, out, "--base", base, "--no-shared-enc")
    assert r.returncode == 0, r.stderr
    assert ferrule._imx_toc(str(out))[0][0] == "m/canon.bin"
    assert "shared-enc.tflite" not in ferrule._listing(str(out))
    assert ferrule._declared_base_sha(str(out)) == ENC_SHA  # the old entry was replaced
    paths, _, _ = ferrule.load_bundle(str(out), str(base.parent))
    assert paths[0] == str(base)
    assert log_lines(capsys.readouterr().err)[0] == (
        TAG + f"two-artifact split: base sha256={ENC_SHA[:12]}… VERIFIED (bytes hashed) via engine dir {base.parent}")
    ferrule._release_staged(paths)


def test_combined_bundle_is_packed_unchanged(ferrule, tmp_path):
    src = make_dir(tmp_path / "src", {"canon.bin": CANON, "combined_litert.tflite": b"model"})
    os.mkdir(tmp_path / "src" / "subdir")
    out = tmp_path / "c.imx"
    assert run_tool(src, out).returncode == 0
    assert ferrule._listing(str(out)) == ["canon.bin", "combined_litert.tflite"]
    assert ferrule._member_bytes(str(out), ["combined_litert.tflite"]) == ("combined_litert.tflite", b"model")


@pytest.mark.parametrize("members, extra, says", [
    ({"identity.tflite": IDENT}, (), b"identity.tflite needs its base"),
    ({"identity.tflite": IDENT}, ("--base", "/nonexistent/shared-enc.tflite"), b"No such file or directory"),
    # too deeply nested for json: the RecursionError's text is the interpreter's own
    ({"identity.tflite": IDENT, "shared-enc.tflite": ENC, "manifest.json": b"[" * 100000}, (),
     b""),
])
def test_tool_refuses_with_one_message(tmp_path, members, extra, says):
    src = make_dir(tmp_path / "src", {"canon.bin": CANON, **members})
    out = tmp_path / "x.imx"
    r = run_tool(src, out, *extra)
    assert r.returncode == 1
    assert r.stderr.startswith(b"imx_from_bundle: ") and says in r.stderr
    assert r.stderr.count(b"\n") == 1
    assert b"Traceback" not in r.stderr
    assert not out.exists()
