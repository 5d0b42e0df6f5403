"""Bundle members are judged by their size before they are read, model members are staged
by streaming, and a crafted file that makes the zip test itself raise is no bundle."""
import json
import struct
import subprocess
import sys
import textwrap
import zipfile

import pytest

from _bundle_util import CANON, clean_env, isolate, log_lines, make_dir, run_load

TAG = "[render-stream-ferrule] "
BIG = 1 << 28  # 256 MiB: far more than any real member, and than the memory a child may take below
RSS_LIMIT_KIB = 200 * 1024
# 42 bytes that make zipfile.is_zipfile raise ("span multiple disks") instead of answering.
CRAFTED = bytes.fromhex("504b0607" "01000000" "0000000000000000" "02000000" "504b0506") + bytes(18)


def big_zip(path, name, size, **small):
    """A zip whose member `name` inflates to `size` zero bytes, written in pieces."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        for n, data in small.items():
            zf.writestr(n, data)
        with zf.open(name, "w", force_zip64=True) as f:
            piece = bytes(1 << 22)
            for _ in range(size // len(piece)):
                f.write(piece)
    return str(path)


def sparse_imx(path, name, size):
    """An IMX container whose one member is `size` bytes of a sparse file."""
    nm = name.encode()
    head = b"IMX\x00\x00\x00" + struct.pack("<H", 1) + struct.pack("<H", len(nm)) + nm
    head += struct.pack("<QQ", len(head) + 16, size)
    with open(path, "wb") as f:
        f.write(head)
        f.truncate(len(head) + size)
    return str(path)


def sparse_dir(path, name, size, **small):
    path.mkdir()
    for n, data in small.items():
        (path / n).write_bytes(data)
    with open(path / name, "wb") as f:
        f.truncate(size)
    return str(path)




# The child's own peak (VmHWM belongs to its memory map, which starts anew at exec; the rusage
# peak would include the parent's size at the fork).
LOAD = textwrap.dedent("""
    import json, os, sys
    from vorlane._marlow2 import _ferrule as f
    try:
        paths, nm, canon = f.load_bundle(sys.argv[1])
        print(json.dumps({"paths": paths, "sizes": [os.path.getsize(p) for p in paths]}))
    finally:
        hwm = [ln for ln in open("/proc/self/status") if ln.startswith("VmHWM:")][0].split()[1]
        sys.stderr.write("maxrss=" + hwm + "\\n")
""")


def load_measured(bundle, tmp_path):
    r = subprocess.run([sys.executable, "-c", LOAD, bundle], capture_output=True, env=clean_env(tmp_path),
                       timeout=120)
    lines = log_lines(r.stderr)
    rss = int(lines[-1].split("=")[1])
    return r, lines[:-1], rss


@pytest.mark.parametrize("form", ["dir", "imx", "zip"])
def test_oversized_canon_is_refused_unread(tmp_path, form):
    make = {"dir": lambda p: sparse_dir(p, "canon.bin", BIG),
            "imx": lambda p: sparse_imx(p, "canon.bin", BIG),
            "zip": lambda p: big_zip(p, "canon.bin", BIG)}[form]
    bundle = make(tmp_path / "bundle")
    r, lines, rss = load_measured(bundle, tmp_path)
    assert r.returncode == 3, r.stderr
    assert lines == [TAG + f"FATAL: canon.bin has {BIG // 4} floats, expected 74880"]
    assert rss < RSS_LIMIT_KIB


def test_large_model_member_is_staged_by_streaming(tmp_path):
    bundle = big_zip(tmp_path / "b.zip", "combined_litert.tflite", BIG, **{"canon.bin": CANON})
    r, lines, rss = load_measured(bundle, tmp_path)
    assert r.returncode == 0, r.stderr
    assert json.loads(r.stdout)["sizes"] == [BIG]
    assert rss < RSS_LIMIT_KIB


def test_zip_entry_inflating_past_its_declared_size_is_damaged(ferrule, tmp_path):
    path = tmp_path / "z.zip"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("canon.bin", CANON + CANON)
    data = bytearray(path.read_bytes())
    # Declare half the real size in the local header and in the central directory.
    for sig, at in ((b"PK\x03\x04", 22), (b"PK\x01\x02", 24)):
        i = data.index(sig)
        struct.pack_into("<I", data, i + at, len(CANON))
    path.write_bytes(bytes(data))
    assert ferrule._member_size(str(path), ["canon.bin"]) == ("canon.bin", len(CANON))
    with pytest.raises(zipfile.BadZipFile):
        ferrule._member_bytes(str(path), ["canon.bin"])


def test_oversized_color_member_is_not_parsed(ferrule, tmp_path, monkeypatch):
    monkeypatch.delenv("MARLOW2_COLOR_CORRECT", raising=False)
    ident = [list(range(256))] * 3
    doc = json.dumps({"lut": ident, "pad": "x" * (1 << 20)}).encode()
    bundle = make_dir(tmp_path / "b", {"color.json": doc})
    cc, line = ferrule.load_color_correct(bundle)
    assert cc is None
    assert line.startswith("colour-correct: NOT APPLIED — color.json is present but is not parsable json (")
    assert f"{len(doc)} bytes" in line
    # Within the limit, the same table applies.
    small = make_dir(tmp_path / "s", {"color.json": json.dumps({"lut": ident}).encode()})
    assert ferrule.load_color_correct(small)[0] is not None


def test_oversized_manifests_declare_nothing(ferrule, tmp_path, monkeypatch):
    isolate(monkeypatch, tmp_path)
    monkeypatch.setenv("MARLOW2_Q8GD", "auto")
    base = {"dependencies": [{"id": "shared-enc", "sha256": "ab" * 32}], "pad": "x" * (1 << 20)}
    bundle = make_dir(tmp_path / "b", {"manifest.json": json.dumps(base).encode(),
                                       "combined_litert_q8gd.tflite": b"variant"})
    assert ferrule._declared_base_sha(bundle) is None
    cpuinfo = tmp_path / "cpuinfo"
    cpuinfo.write_text("flags\t\t: fpu avx512_vnni\n")
    path, line = ferrule._select_q8gd(bundle, str(cpuinfo))
    assert path is None
    assert line.startswith("[q8gd] FALLBACK: ValueError: manifest.json is larger than")


def test_a_zip_test_that_raises_means_no_zip(ferrule, tmp_path):
    path = tmp_path / "crafted"
    path.write_bytes(CRAFTED)
    assert ferrule._member_bytes(str(path), ["canon.bin"]) == (None, None)
    assert ferrule._listing(str(path)) == []
    r = run_load(str(path), env=clean_env(tmp_path))
    assert r.returncode == 3
    assert log_lines(r.stderr) == [TAG + f"FATAL: no canon.bin in {path} (per-identity canon latent required)"]
