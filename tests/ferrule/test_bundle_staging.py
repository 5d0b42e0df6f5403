"""Model file staging: in-place directory members, private temporary copies, the registry,
release after loading and the exit handler."""
import os
import stat
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from _bundle_util import clean_env, isolate, log_lines, make_dir, staged_files

TAG = "[render-stream-ferrule] "


@pytest.fixture
def stage(monkeypatch, tmp_path):
    return isolate(monkeypatch, tmp_path)


def test_directory_member_is_used_in_place(ferrule, tmp_path, stage):
    b = make_dir(tmp_path / "b", {"m.tflite": b"model"})
    p = ferrule._stage_tflite(b, "m.tflite", b"other bytes are not used")
    assert p == os.path.join(b, "m.tflite")
    assert p not in ferrule._STAGED
    ferrule._release_staged([p])
    assert open(p, "rb").read() == b"model"


def test_staged_copy_is_private_and_recorded(ferrule, tmp_path, stage):
    b = make_dir(tmp_path / "b", {})  # a directory without the member stages like a container
    p = ferrule._stage_tflite(b, "models/identity.tflite", b"\0bytes\xff")
    assert os.path.isabs(p) and os.path.dirname(p) == str(stage)
    assert os.path.basename(p).endswith("_identity.tflite") and "models" not in os.path.basename(p)
    assert open(p, "rb").read() == b"\0bytes\xff"
    assert stat.S_IMODE(os.stat(p).st_mode) == 0o600
    assert ferrule._STAGED[-1] == p
    q = ferrule._stage_tflite(nm="identity.tflite", data=b"", bundle=str(tmp_path / "c.imx"))
    assert q != p and open(q, "rb").read() == b""
    ferrule._release_staged(iter([Path(p), q, "/not/recorded"]))
    assert not os.path.exists(p) and not os.path.exists(q)
    assert p not in ferrule._STAGED and q not in ferrule._STAGED
    ferrule._release_staged([p, q])  # a second release does nothing


def test_release_of_a_vanished_file_keeps_the_entry(ferrule, tmp_path, stage):
    p = ferrule._stage_tflite(str(tmp_path / "x.zip"), "a.tflite", b"x")
    os.remove(p)
    ferrule._release_staged([p])
    assert p in ferrule._STAGED
    ferrule._STAGED.remove(p)


@pytest.mark.parametrize("value", [None, "", "  \t "])
def test_default_temp_dir_without_stage_dir(ferrule, tmp_path, monkeypatch, capsys, value):
    isolate(monkeypatch, tmp_path)
    monkeypatch.setenv("TMPDIR", str(tmp_path / "tmp"))
    (tmp_path / "tmp").mkdir()
    import tempfile
    monkeypatch.setattr(tempfile, "tempdir", None)  # re-read TMPDIR
    if value is None:
        monkeypatch.delenv("MARLOW2_STAGE_DIR")
    else:
        monkeypatch.setenv("MARLOW2_STAGE_DIR", value)
    assert ferrule._stage_dir() is None
    p = ferrule._stage_tflite(str(tmp_path / "x.imx"), "a.tflite", b"x")
    assert os.path.dirname(p) == str(tmp_path / "tmp")
    assert capsys.readouterr().err == ""
    ferrule._release_staged([p])


def test_stage_dir_is_created_with_its_parents(ferrule, tmp_path, monkeypatch):
    d = tmp_path / "a" / "b" / "c"
    monkeypatch.setenv("MARLOW2_STAGE_DIR", f"  {d}\n")
    assert ferrule._stage_dir() == str(d)
    assert d.is_dir()
    assert ferrule._stage_dir() == str(d)  # an existing directory is accepted


def test_unusable_stage_dir_logs_once_per_file(ferrule, tmp_path, monkeypatch, capsys):
    isolate(monkeypatch, tmp_path)
    blocker = tmp_path / "file"
    blocker.write_bytes(b"")
    monkeypatch.setenv("MARLOW2_STAGE_DIR", str(blocker))
    paths = [ferrule._stage_tflite(str(tmp_path / "x.imx"), f"m{i}.tflite", b"x") for i in range(2)]
    want = (TAG + f"MARLOW2_STAGE_DIR={str(blocker)!r} unusable ([Errno 17] File exists: "
            f"{str(blocker)!r}) — staging in the default temp dir instead")
    assert log_lines(capsys.readouterr().err) == [want, want]
    assert all(os.path.dirname(p) != str(blocker) for p in paths)
    ferrule._release_staged(paths)


def test_failed_write_leaves_no_file(tmp_path):
    # A file-size limit of 10 bytes makes the write fail part way; SIGXFSZ is ignored so that
    # the write reports EFBIG instead of ending the process.
    stage = tmp_path / "stage"
    code = textwrap.dedent("""
        import os, resource, signal, sys
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        from vorlane._marlow2 import _ferrule as f
        resource.setrlimit(resource.RLIMIT_FSIZE, (10, resource.RLIM_INFINITY))
        try:
            f._stage_tflite(sys.argv[1], "big.tflite", b"x" * 1000)
        except OSError as e:
            print(type(e).__name__, e.errno == __import__("errno").EFBIG)
        print(os.listdir(os.environ["MARLOW2_STAGE_DIR"]), f._STAGED)
    """)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "b.imx")], capture_output=True,
                       env=clean_env(tmp_path), timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.decode().splitlines() == ["OSError True", "[] []"]


EXIT_SCRIPT = """
import os, sys
from vorlane._marlow2 import _ferrule as f
paths = [f._stage_tflite(sys.argv[1], "m%d.tflite" % i, b"x") for i in range(3)]
os.remove(paths[1])  # deletion fails for this one: ignored, the others still go
f._release_staged([paths[0], paths[1]])
print(len(f._STAGED), flush=True)
{ending}
"""


@pytest.mark.parametrize("ending, status", [("", 0), ("sys.exit(3)", 3), ("raise RuntimeError('boom')", 1)])
def test_exit_handler_removes_what_is_left(tmp_path, ending, status):
    code = EXIT_SCRIPT.replace("{ending}", ending)
    r = subprocess.run([sys.executable, "-c", code, str(tmp_path / "b.zip")], capture_output=True,
                       env=clean_env(tmp_path), timeout=60)
    assert r.returncode == status, r.stderr
    assert r.stdout == b"2\n"
    assert staged_files(tmp_path / "stage") == []


def test_drop_staged_empties_the_registry_from_the_end(ferrule, tmp_path, stage):
    saved = list(ferrule._STAGED)
    ferrule._STAGED.clear()
    try:
        a = ferrule._stage_tflite(str(tmp_path / "b.imx"), "a.tflite", b"a")
        b = ferrule._stage_tflite(str(tmp_path / "b.imx"), "b.tflite", b"b")
        os.remove(a)
        registry = ferrule._STAGED
        assert ferrule._drop_staged() is None
        assert ferrule._STAGED is registry and registry == []
        assert not os.path.exists(b)
    finally:
        ferrule._STAGED.extend(saved)
