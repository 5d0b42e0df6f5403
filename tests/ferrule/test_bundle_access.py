"""Bundle member access: the three bundle forms, IMX tables and zip archives."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zipfile

import pytest

from _bundle_util import make_dir, make_imx, make_zip, raw_imx


# ---- form detection -----------------------------------------------------------------------

def test_directory_prefers_names_in_order_given(ferrule, tmp_path):
    both = make_dir(tmp_path / "both", {"canon.f32": b"F", "canon.bin": b"B"})
    only = make_dir(tmp_path / "only", {"canon.f32": b"F"})
    assert ferrule._member_bytes(both, ["canon.bin", "canon.f32"]) == ("canon.bin", b"B")
    assert ferrule._member_bytes(only, ["canon.bin", "canon.f32"]) == ("canon.f32", b"F")
    assert ferrule._member_bytes(bundle=both, names=iter(["canon.f32"])) == ("canon.f32", b"F")


def test_directory_skips_subdirectories_and_nested_files(ferrule, tmp_path):
    b = make_dir(tmp_path / "b", {"sub/color.json": b"{}"})
    (tmp_path / "b" / "color.json").mkdir()
    assert ferrule._member_bytes(b, ["color.json"]) == (None, None)
    assert sorted(ferrule._listing(b)) == ["color.json", "sub"]


def test_directory_form_wins_and_symlinks_count(ferrule, tmp_path):
    real = make_dir(tmp_path / "real", {"canon.bin": b"x", ".hidden": b""})
    link = tmp_path / "link"
    link.symlink_to(real)
    (tmp_path / "real" / "alias.bin").symlink_to(tmp_path / "real" / "canon.bin")
    assert ferrule._member_bytes(str(link), ["alias.bin"]) == ("alias.bin", b"x")
    assert sorted(ferrule._listing(str(link))) == [".hidden", "alias.bin", "canon.bin"]


@pytest.mark.parametrize("make", ["missing", "plain", "empty"])
def test_no_bundle(ferrule, tmp_path, make):
    p = tmp_path / "x"
    if make == "plain":
        p.write_bytes(b"neither a container nor an archive")
    elif make == "empty":
        p.write_bytes(b"")
    assert ferrule._member_bytes(str(p), ["canon.bin"]) == (None, None)
    assert ferrule._listing(str(p)) == []
    assert ferrule._imx_toc(str(p)) is None


def test_fifo_is_no_bundle_and_never_blocks(ferrule, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert ferrule._imx_toc(str(fifo)) is None
    assert ferrule._member_bytes(str(fifo), ["canon.bin"]) == (None, None)
    assert ferrule._listing(str(fifo)) == []


def test_empty_member_is_present(ferrule, tmp_path):
    for b in (make_dir(tmp_path / "d", {"color.json": b""}),
              make_imx(tmp_path / "c.imx", {"color.json": b""}),
              make_zip(tmp_path / "z.zip", {"color.json": b""})):
        assert ferrule._member_bytes(b, ["color.json"]) == ("color.json", b"")


# ---- IMX tables ---------------------------------------------------------------------------

def test_imx_toc_and_base_names(ferrule, tmp_path):
    b = make_imx(tmp_path / "c.imx", [("models/identity.tflite", b"ID"), ("canon.bin", b"C1"),
                                      ("x/canon.bin", b"C2"), ("n\u00e9e.json", b"{}")])
    toc = ferrule._imx_toc(b)
    assert [t[0] for t in toc] == ["models/identity.tflite", "canon.bin", "x/canon.bin", "n\u00e9e.json"]
    data = open(b, "rb").read()
    assert all(data[off:off + size] == want for (_, off, size), want in zip(toc, [b"ID", b"C1", b"C2", b"{}"]))
    assert ferrule._member_bytes(b, ["identity.tflite"]) == ("identity.tflite", b"ID")
    # The later of two entries with one base name wins; the listing keeps both.
    assert ferrule._member_bytes(b, ["canon.bin"]) == ("canon.bin", b"C2")
    assert ferrule._listing(b) == ["identity.tflite", "canon.bin", "canon.bin", "n\u00e9e.json"]
    # Only the base name addresses a member; case matters.
    assert ferrule._member_bytes(b, ["models/identity.tflite", "CANON.BIN"]) == (None, None)


@pytest.mark.parametrize("hdr45", [b"\0\0", b"\xff\xff", b"\x01\x02"])
@pytest.mark.parametrize("tail", [b"", b"anything after the header"])
def test_empty_container(ferrule, tmp_path, hdr45, tail):
    p = tmp_path / "e.imx"
    p.write_bytes(raw_imx([], hdr45=hdr45, tail=tail))
    assert ferrule._imx_toc(str(p)) == []
    assert ferrule._listing(str(p)) == []
    assert ferrule._member_bytes(str(p), ["canon.bin"]) == (None, None)


def test_empty_container_followed_by_a_zip_is_still_a_container(ferrule, tmp_path):
    z = tmp_path / "z.zip"
    make_zip(z, {"canon.bin": b"zipped"})
    p = tmp_path / "both"
    p.write_bytes(raw_imx([]) + z.read_bytes())
    assert zipfile.is_zipfile(p)
    assert ferrule._member_bytes(str(p), ["canon.bin"]) == (None, None)
    assert ferrule._listing(str(p)) == []


GOOD_ENTRY = (b"canon.bin", 8 + 18 + 9, 3)

BAD_TABLES = {
    "short header": b"IMX\0\0\0\0",
    "other magic": b"IMZ\0\0\0\0\0",
    "fewer entries than counted": raw_imx([GOOD_ENTRY], count=2, tail=b"abc"),
    "name cut short": raw_imx([])[:6] + struct.pack("<HH", 1, 40) + b"short",
    "span cut short": raw_imx([GOOD_ENTRY])[:-3],
    "length field cut short": raw_imx([], count=1) + b"\x05",
    "name not utf-8": raw_imx([(b"bad\xff.bin", 0, 0)]),
    "surrogate in name": raw_imx([(b"\xed\xa0\x80", 0, 0)]),
    "overlong in name": raw_imx([(b"\xc0\xaf", 0, 0)]),
    "name of 65535 bytes in a tiny file": raw_imx([])[:6] + struct.pack("<HH", 1, 0xFFFF) + b"x" * 20,
}


@pytest.mark.parametrize("case", sorted(BAD_TABLES))
def test_damaged_tables_are_no_container(ferrule, tmp_path, case):
    p = tmp_path / "bad.imx"
    p.write_bytes(BAD_TABLES[case])
    assert ferrule._imx_toc(str(p)) is None
    assert ferrule._listing(str(p)) == []
    assert ferrule._member_bytes(str(p), ["canon.bin"]) == (None, None)


def test_damaged_table_that_is_also_a_zip_reads_as_zip(ferrule, tmp_path):
    z = tmp_path / "z.zip"
    make_zip(z, {"dir/canon.bin": b"from zip"})
    p = tmp_path / "both"
    p.write_bytes(raw_imx([], count=3) + z.read_bytes())
    assert ferrule._imx_toc(str(p)) is None
    assert ferrule._member_bytes(str(p), ["canon.bin"]) == ("canon.bin", b"from zip")
    assert ferrule._listing(str(p)) == ["canon.bin"]


def test_imx_directory_and_unreadable_paths_are_none(ferrule, tmp_path):
    assert ferrule._imx_toc(str(tmp_path)) is None
    assert ferrule._imx_toc(str(tmp_path / "missing")) is None
    assert ferrule._imx_toc("bad\0path") is None
    assert ferrule._imx_toc(path=str(tmp_path)) is None


def test_imx_keeps_offsets_of_64_bits(ferrule, tmp_path):
    big = 2 ** 64 - 1
    p = tmp_path / "big.imx"
    p.write_bytes(raw_imx([(b"a", big, big), (b"b", 0, 0)]))
    assert ferrule._imx_toc(str(p)) == [("a", big, big), ("b", 0, 0)]


def _spans_file(tmp_path, spans):
    """Container with entries (name, offset, size) and 10 payload bytes after the table."""
    table_len = 8 + sum(18 + len(n) for n, _, _ in spans)
    p = tmp_path / "spans.imx"
    p.write_bytes(raw_imx([(n.encode(), o, s) for n, o, s in spans], tail=b"0123456789"))
    return str(p), table_len


def test_imx_spans_are_clamped_to_the_file(ferrule, tmp_path):
    names = ["inside", "past_end", "huge", "at_end", "beyond", "far", "zero"]
    # Offsets are patched below, once the table length is known.
    p, t = _spans_file(tmp_path, [(n, 0, 0) for n in names])
    spans = {"inside": (t + 2, 3), "past_end": (t + 7, 100), "huge": (t + 4, 2 ** 64 - 1),
             "at_end": (t + 10, 5), "beyond": (t + 11, 1), "far": (2 ** 64 - 1, 2 ** 64 - 1),
             "zero": (t, 0)}
    p, _ = _spans_file(tmp_path, [(n, *spans[n]) for n in names])
    want = {"inside": b"234", "past_end": b"789", "huge": b"456789", "at_end": b"", "beyond": b"",
            "far": b"", "zero": b""}
    for n in names:
        assert ferrule._member_bytes(p, [n]) == (n, want[n]), n


def test_imx_member_may_point_into_the_table(ferrule, tmp_path):
    p, _ = _spans_file(tmp_path, [("hdr", 0, 4)])
    assert ferrule._member_bytes(p, ["hdr"]) == ("hdr", b"IMX\0")


def test_imx_first_wanted_name_wins_over_table_order(ferrule, tmp_path):
    b = make_imx(tmp_path / "c.imx", [("canon.f32", b"F"), ("canon.bin", b"B")])
    assert ferrule._member_bytes(b, ["canon.bin", "canon.f32"]) == ("canon.bin", b"B")
    assert ferrule._member_bytes(b, ("nope", "canon.f32")) == ("canon.f32", b"F")


# ---- zip archives -------------------------------------------------------------------------

def test_zip_members_by_base_name(ferrule, tmp_path):
    z = tmp_path / "b.zip"
    with zipfile.ZipFile(z, "w", compression=zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("dir/", b"")
        zf.writestr("dir/canon.bin", b"first" * 100)
        zf.writestr("other/canon.bin", b"second" * 100)
        zf.writestr("color.json", b"{}")
    assert ferrule._member_bytes(str(z), ["canon.bin"]) == ("canon.bin", b"second" * 100)
    assert ferrule._listing(str(z)) == ["", "canon.bin", "canon.bin", "color.json"]
    assert ferrule._member_bytes(str(z), ["missing.bin"]) == (None, None)


def _corrupt_first_member(path, data):
    raw = bytearray(path.read_bytes())
    i = raw.index(data)
    raw[i] ^= 0xFF
    path.write_bytes(bytes(raw))


def test_zip_checksum_error_is_the_zip_readers(ferrule, tmp_path):
    z = tmp_path / "b.zip"
    make_zip(z, {"canon.bin": b"payload that will be damaged"})
    _corrupt_first_member(z, b"payload")
    with pytest.raises(zipfile.BadZipFile) as got:
        ferrule._member_bytes(str(z), ["canon.bin"])
    with zipfile.ZipFile(z) as zf, pytest.raises(zipfile.BadZipFile) as ref:
        zf.read("canon.bin")
    assert str(got.value) == str(ref.value) == "Bad CRC-32 for file 'canon.bin'"
    # Listing reads no member data.
    assert ferrule._listing(str(z)) == ["canon.bin"]


@pytest.mark.parametrize("damage", [
    lambda raw: raw.replace(b"PK\x01\x02", b"XXXX"),  # the central directory's signature
    lambda raw: raw[:len(raw) // 2],  # cut short: the directory and the end record are lost
], ids=["central directory", "cut short"])
def test_a_damaged_zip_is_a_damaged_zip(ferrule, tmp_path, damage):
    """On every Python, whatever zipfile's own test takes it for: each access raises what
    zipfile raises opening it."""
    z = tmp_path / "b.zip"
    make_zip(z, {"canon.bin": b"abc"})
    z.write_bytes(damage(z.read_bytes()))
    with pytest.raises(zipfile.BadZipFile) as opened:
        zipfile.ZipFile(z)
    for access in (ferrule._member_bytes, ferrule._member_size):
        with pytest.raises(zipfile.BadZipFile) as got:
            access(str(z), ["canon.bin"])
        assert str(got.value) == str(opened.value)
    with pytest.raises(zipfile.BadZipFile):
        ferrule._listing(str(z))


def test_zip_encrypted_entry_raises(ferrule, tmp_path):
    z = tmp_path / "b.zip"
    make_zip(z, {"canon.bin": b"abc"})
    raw = bytearray(z.read_bytes())
    # Set the "encrypted" bit in the central directory record of the entry.
    cd = raw.index(b"PK\x01\x02")
    raw[cd + 8] |= 0x01
    z.write_bytes(bytes(raw))
    with pytest.raises(RuntimeError, match="encrypted"):
        ferrule._member_bytes(str(z), ["canon.bin"])


# ---- errors that reach the caller ---------------------------------------------------------

UNREADABLE_SCRIPT = """
import os, sys
from vorlane._marlow2 import _ferrule as f
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)  # nobody: root would read every file
try:
    f._member_bytes(sys.argv[1], ["canon.bin"])
except PermissionError as e:
    print(type(e).__name__, e.filename)
"""


def test_unreadable_directory_member_raises():
    # The bundle lies where an unprivileged user can reach it; only its member is unreadable.
    top = tempfile.mkdtemp(prefix="unreadable-")
    try:
        os.chmod(top, 0o755)
        b = make_dir(os.path.join(top, "b"), {"canon.bin": b"x"})
        os.chmod(b, 0o755)
        os.chmod(os.path.join(b, "canon.bin"), 0)
        r = subprocess.run([sys.executable, "-c", UNREADABLE_SCRIPT, b], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert r.stdout.split() == ["PermissionError", os.path.join(b, "canon.bin")]
    finally:
        shutil.rmtree(top)


def test_directory_member_error_is_the_platforms(ferrule, tmp_path):
    # A member that is a symbolic link loop is not a regular file: absent, not an error.
    b = make_dir(tmp_path / "b", {})
    os.symlink("loop", os.path.join(b, "loop"))
    assert ferrule._member_bytes(b, ["loop"]) == (None, None)
    assert ferrule._listing(b) == ["loop"]


def test_descriptors_are_not_left_open(ferrule, tmp_path):
    b = make_imx(tmp_path / "c.imx", {"canon.bin": b"x"})
    z = make_zip(tmp_path / "z.zip", {"canon.bin": b"x"})
    d = make_dir(tmp_path / "d", {"canon.bin": b"x"})
    before = len(os.listdir("/proc/self/fd"))
    for _ in range(50):
        for bundle in (b, z, d):
            ferrule._member_bytes(bundle, ["canon.bin"])
            ferrule._listing(bundle)
        ferrule._imx_toc(b)
    assert len(os.listdir("/proc/self/fd")) == before
