"""Unfolding of avatar files (a small stand-in for the package's offline unfolder).

Provides `unfold_imx(source, tmp)`: writes every member of the avatar file `source`, an IMX
container or a zip archive, as a file under the existing empty directory `tmp` (member names
may carry directory parts separated by "/"), and leaves `tmp/manifest.json` written last: the
file's own "manifest.json" member (a JSON object), or for a file without one that holds a
marlow-2 bundle (a canonical latent and LiteRT models) a manifest naming the "marlow2" engine.
The manifest is checked as the manifest reader checks it: at most 1 MiB of UTF-8 text holding a
JSON object. An `OSError` means trouble with files or the disk; any other exception (a
`ValueError`, or what zipfile raises for a damaged archive) means that the file is not an
avatar, also where a damaged archive fails the way a file does (a decompressor's "Invalid data
stream", a seek before the start of the file).

`VORLANE_UNFOLD_DELAY_S`: seconds to wait after the members are written and before the
manifest is, so that tests can catch an unfold half-way; unset or empty means no wait.

A stop noted on the main thread (`vorlane._stops`) is raised between the pieces of a member
that it copies, and between the slices of that wait.
"""
import contextlib
import errno
import json
import os
import struct
import time
import zipfile

from ._stops import SLICE_S, check

_MAGIC = b"IMX\x00"
_PIECE = 1 << 20
_CANONS = frozenset({"canon.bin", "canon.f32"})
_MANIFEST_MAX = 1 << 20


def unfold_imx(source, tmp):
    with open(source, "rb") as f:
        imx = f.read(8)
        if len(imx) == 8 and imx[:4] == _MAGIC:
            manifest = _unfold_imx(f, struct.unpack_from("<H", imx, 6)[0], tmp)
        else:
            manifest = _unfold_zip(f, tmp)
    delay = os.environ.get("VORLANE_UNFOLD_DELAY_S")
    if delay:
        deadline = time.monotonic() + float(delay)
        while (left := deadline - time.monotonic()) > 0:
            check()
            time.sleep(min(left, SLICE_S))
    with open(os.path.join(tmp, "manifest.json"), "wb") as out:
        out.write(manifest)


def _unfold_imx(f, count, tmp):
    table = []
    for _ in range(count):
        (length,) = struct.unpack("<H", _exactly(f, 2))
        name = _exactly(f, length).decode("utf-8")
        table.append((name,) + struct.unpack("<QQ", _exactly(f, 16)))
    end = os.fstat(f.fileno()).st_size
    members = {}
    for name, offset, size in table:
        if offset + size > end:
            raise ValueError(f"member {name!r} lies beyond the end of the container")
        f.seek(offset)
        members[name] = _write_member(tmp, name, f, size, members)
    return _manifest(members)


def _unfold_zip(f, tmp):
    f.seek(0)
    members = {}
    with _damaged_if_unreadable("the zip archive"):
        z = zipfile.ZipFile(f)
    with z:
        for info in z.infolist():
            if not info.is_dir():
                with _damaged_if_unreadable(f"member {info.filename!r}"):
                    data = z.open(info)
                with data:
                    members[info.filename] = _write_member(tmp, info.filename, data,
                                                           info.file_size, members)
    return _manifest(members)


@contextlib.contextmanager
def _damaged_if_unreadable(what):
    """Reading a damaged archive can fail like a file that cannot be read: a decompressor's
    OSError without an error number, or EINVAL from a seek to an offset before the file's start.
    Those mean that the archive is damaged, and become ValueError; every other OSError is
    trouble with the file or the disk, and stays."""
    try:
        yield
    except OSError as e:
        if e.errno not in (None, errno.EINVAL):
            raise
        raise ValueError(f"{what} cannot be read: {e}") from e


def _exactly(f, n):
    data = f.read(n)
    if len(data) != n:
        raise ValueError("the container's table ends early")
    return data


def _write_member(tmp, name, f, size, earlier):
    """Copies `size` bytes of `f` to the member's file; keeps the bytes of a manifest member
    (returned) instead, since the manifest is written last. Returns None for other members.
    `earlier` holds the names of the members before it."""
    parts = name.split("/")
    if any(p in ("", ".", "..") or "\0" in p for p in parts):
        raise ValueError(f"member name {name!r} is not a plain relative path")
    folders = {"/".join(parts[:i]) for i in range(1, len(parts))}
    if not folders.isdisjoint(earlier) or any(e.startswith(name + "/") for e in earlier):
        raise ValueError(f"member {name!r} lies where another member is a file, or holds one")
    if name == "manifest.json":
        if size > _MANIFEST_MAX:
            raise ValueError(f"manifest.json is larger than {_MANIFEST_MAX} bytes")
        with _damaged_if_unreadable(f"member {name!r}"):
            return _exactly(f, size)
    path = os.path.join(tmp, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        left = size
        while left:
            with _damaged_if_unreadable(f"member {name!r}"):
                piece = f.read(min(left, _PIECE))
            if not piece:
                raise ValueError(f"member {name!r} ends early")
            out.write(piece)
            left -= len(piece)
            check()
    return None


def _manifest(members):
    """The bytes of the unfolded avatar's manifest.json."""
    own = members.get("manifest.json")
    if own is not None:
        if not isinstance(json.loads(own.decode("utf-8")), dict):
            raise ValueError("manifest.json is not a JSON object")
        return own
    bases = {name.rpartition("/")[2] for name in members}
    if not (bases & _CANONS and any(b.endswith(".tflite") for b in bases)):
        raise ValueError("no manifest.json and no marlow-2 bundle in the avatar file")
    return json.dumps({"engine": "marlow2"}).encode("utf-8")
