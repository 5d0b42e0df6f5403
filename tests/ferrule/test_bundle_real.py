"""The committed LiteRT bundles in every bundle form: loaded, built into a chain, and their
staged copies gone once the interpreters exist."""
import os
import subprocess
import sys

import numpy as np
import pytest

from _bundle_util import TOOLS, isolate, log_lines, make_imx, make_zip

TAG = "[render-stream-ferrule] "


def files_of(d):
    return {n: (d / n).read_bytes() for n in sorted(os.listdir(d))}


def as_form(form, src, tmp_path):
    if form == "dir":
        return str(src)
    if form == "imx":
        return make_imx(tmp_path / "b.imx", files_of(src))
    return make_zip(tmp_path / "b.zip", {f"bundle/{n}": d for n, d in files_of(src).items()})


@pytest.mark.parametrize("form", ["dir", "imx", "zip"])
def test_combined_bundle_builds_a_chain(ferrule, combined_bundle, tmp_path, monkeypatch, capsys, form):
    stage = isolate(monkeypatch, tmp_path)
    b = as_form(form, combined_bundle, tmp_path)
    paths, nm, canon = ferrule.load_bundle(b)
    assert nm == "combined_litert.tflite" and len(paths) == 1
    assert np.array_equal(canon, np.fromfile(combined_bundle / "canon.bin", dtype="<f4"))
    chain = ferrule.LitertChain(paths, canon, 1)
    assert chain.new_hist().shape == (1, 16, 16, 90, 52)
    assert os.path.exists(paths[0]) == (form == "dir")
    assert paths[0] not in ferrule._STAGED
    assert not stage.exists() or os.listdir(stage) == []
    assert capsys.readouterr().err == ""


def test_split_container_from_the_tool_builds_a_chain(ferrule, split_bundle, tmp_path, monkeypatch, capsys):
    stage = isolate(monkeypatch, tmp_path)
    out = tmp_path / "split.imx"
    r = subprocess.run([sys.executable, str(TOOLS / "imx_from_bundle.py"), str(split_bundle), str(out)],
                       capture_output=True, timeout=60)
    assert r.returncode == 0, r.stderr
    paths, nm, canon = ferrule.load_bundle(str(out))
    assert nm == "shared-enc.tflite+identity.tflite"
    lines = log_lines(capsys.readouterr().err)
    assert lines[0].startswith(TAG + "two-artifact split: base sha256=") and "VERIFIED (bytes hashed) via co-located in" in lines[0]
    assert lines[1] == TAG + f"two-artifact split: enc={paths[0]} + id={paths[1]}"
    assert sorted(os.listdir(stage)) == sorted(os.path.basename(p) for p in paths)
    ferrule.LitertChain(paths, canon, 1)
    assert os.listdir(stage) == []


def test_split_directory_without_manifest_is_unverified(ferrule, split_bundle, tmp_path, monkeypatch, capsys):
    isolate(monkeypatch, tmp_path)
    paths, nm, canon = ferrule.load_bundle(str(split_bundle))
    assert paths == [str(split_bundle / "shared-enc.tflite"), str(split_bundle / "identity.tflite")]
    assert "base UNVERIFIED" in log_lines(capsys.readouterr().err)[0]
    ferrule.LitertChain(paths, canon, 1)
    assert all(os.path.exists(p) for p in paths)  # files of a directory bundle are never deleted
