"""Unfolding of avatar files (a small stand-in for the package's offline unfolder).

Provides `unfold_imx(source, tmp)`: writes every member of the avatar file `source`, an IMX
container or a zip archive, as a file under the existing empty directory `tmp` (member names
may carry directory parts separated by "/"), and leaves `tmp/manifest.json` written last: the
file's own "manifest.json" member (a JSON object), or for a file without one that holds a
marlow-2 bundle (a canonical latent and LiteRT models) a manifest naming the "marlow2" engine.
An `OSError` means trouble with files or the disk; a `ValueError` (zipfile's `BadZipFile` for a
damaged archive) means that the file is not an avatar.

`VORLANE_UNFOLD_DELAY_S`: seconds to wait after the members are written and before the
manifest is, so that tests can catch an unfold half-way; unset or empty means no wait.
"""
import json
import os
import struct
import time
import zipfile

_MAGIC = b"IMX\x00"
_PIECE = 1 << 20
_CANONS = frozenset({"canon.bin", "canon.f32"})


def unfold_imx(source, tmp):
    with open(source, "rb") as f:
        imx = f.read(8)
        if len(imx) == 8 and imx[:4] == _MAGIC:
            manifest = _unfold_imx(f, struct.unpack_from("<H", imx, 6)[0], tmp)
        else:
            manifest = _unfold_zip(f, tmp)
    delay = os.environ.get("VORLANE_UNFOLD_DELAY_S")
    if delay:
        time.sleep(float(delay))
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
    with zipfile.ZipFile(f) as z:
        for info in z.infolist():
            if not info.is_dir():
                with z.open(info) as data:
                    members[info.filename] = _write_member(tmp, info.filename, data,
                                                           info.file_size, members)
    return _manifest(members)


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
        return _exactly(f, size)
    path = os.path.join(tmp, *parts)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        left = size
        while left:
            piece = f.read(min(left, _PIECE))
            if not piece:
                raise ValueError(f"member {name!r} ends early")
            out.write(piece)
            left -= len(piece)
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
