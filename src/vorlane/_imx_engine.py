"""Manifests and engine identifiers of avatars and models.

`read_manifest(source)` reads the manifest of the avatar at `source`: the "manifest.json" of a
directory, the member of that base name of an IMX container or zip archive (the later one where
several share it), or a lone ".json" file, decoded from JSON. A render host bundle (one holding
a canonical latent, "canon.bin" or "canon.f32", and a renderer model, "combined_litert.tflite",
or "identity.tflite" of a two-artifact split) always gets a manifest whose "engine" is
"marlow2", with or without a "manifest.json" of its own. The result is None only for a source
that is no bundle and has no manifest. A source that cannot be read raises its `OSError`, and so
does a path that is neither a directory nor a regular file (a FIFO, a device), before anything
reads it. A damaged avatar raises `InvalidAvatar` "that is not a usable avatar" with the parse
error as its detail: a manifest larger than 1 MiB, not UTF-8, not JSON, or (but for a bundle)
not a JSON object, and a zip archive or IMX container whose table of members cannot be read.
`resolve_engine(manifest)` gives the manifest's engine identifier (its "engine" key, a non-empty
text), and raises that `InvalidAvatar` too when it names none.

For the live-streaming facade: `engine_id_for_path(path)` is "marlow2" for a render host bundle,
otherwise the engine of the model description at the path, which `read_description(path)`
returns with the defaults filled in (`describe(desc, path)` checks one already decoded). A model
description stands for a synthetic engine: a manifest (as above, without a bundle) holding a
JSON object with the keys "engine" (an identifier such as "calder1", "calder2-light" or
"calder2-unified") and optionally "frame_width", "frame_height", "samples_per_tick" and
"sample_rate" (positive integers). They raise `ModelLoadError` for what is no model, a
damaged one included, and `OSError` as `read_manifest` does.
"""
import json
import os
import stat
import struct
import zipfile
import zlib

from ._errors import InvalidAvatar, refuse
from ._exceptions import ModelLoadError
from .unified_header import ENGINE_MARLOW2

_CANON = frozenset({"canon.bin", "canon.f32"})
_RENDERERS = frozenset({"combined_litert.tflite", "identity.tflite"})
_IMX_MAGIC = b"IMX\x00"
_ZIP_STARTS = (b"PK\x03\x04", b"PK\x05\x06")
_MANIFEST = "manifest.json"
_MANIFEST_MAX = 1 << 20
_NOT_USABLE = "that is not a usable avatar"
# What parsing a damaged container or manifest raises (an OSError is trouble reading the file):
# the decoders' ValueErrors, and what zipfile raises for damaged archives and members.
_DAMAGE = (ValueError, zipfile.BadZipFile, zlib.error, EOFError, NotImplementedError,
           RuntimeError, struct.error)
_DEFAULTS = {
    "frame_width": 320,
    "frame_height": 240,
    "samples_per_tick": 640,
    "sample_rate": 16000,
}


def read_manifest(source):
    """The manifest of the avatar at `source`, or None (see the module's description)."""
    try:
        bundle, raw = _read(os.fspath(source))
        manifest = None if raw is None else json.loads(raw.decode("utf-8"))
        if not bundle and raw is not None and not isinstance(manifest, dict):
            raise ValueError(f"the avatar's {_MANIFEST} is not a JSON object")
    except OSError:
        raise
    except _DAMAGE as e:
        raise refuse(InvalidAvatar, _NOT_USABLE, e) from None
    if bundle:
        own = manifest if isinstance(manifest, dict) else {}
        manifest = {**own, "engine": ENGINE_MARLOW2}
    return manifest


def resolve_engine(manifest):
    """The engine identifier that `manifest` names."""
    engine = manifest.get("engine") if isinstance(manifest, dict) else None
    if not isinstance(engine, str) or not engine:
        raise refuse(InvalidAvatar, _NOT_USABLE, ValueError(
            f'the avatar\'s {_MANIFEST} names no engine (a non-empty text under "engine")'))
    return engine


def engine_id_for_path(path):
    """The engine identifier of the model at `path` (see the module's description)."""
    path = os.fspath(path)
    bundle, raw = _model_files(path)
    return ENGINE_MARLOW2 if bundle else _description(path, raw)["engine"]


def read_description(path):
    """The model description at `path` as a dict, with the optional keys' defaults filled in."""
    path = os.fspath(path)
    return _description(path, _model_files(path)[1])


def _model_files(path):
    """`_read` for a model: a damaged one is no model."""
    try:
        return _read(path)
    except OSError:
        raise
    except _DAMAGE as e:
        raise ModelLoadError(f"{path} is not a model: {e}") from None


def _description(path, raw):
    if raw is None:
        raise ModelLoadError(f"{path} is neither a render host bundle nor a model directory, "
                             f"container or description holding {_MANIFEST}")
    try:
        desc = json.loads(raw)
    except ValueError as e:
        raise ModelLoadError(f"{path} is not a model description: {e}") from None
    return describe(desc, path)


def describe(desc, path):
    """The decoded model description `desc` of the model at `path`, checked, with the optional
    keys' defaults filled in; `ModelLoadError` where it describes no model."""
    if not isinstance(desc, dict):
        raise ModelLoadError(f"{path} is not a model description: a JSON object is required")
    engine = desc.get("engine")
    if not isinstance(engine, str) or not engine:
        raise ModelLoadError(f'{path} names no engine (a non-empty text under "engine")')
    if engine == ENGINE_MARLOW2:
        raise ModelLoadError(f"{path}: a {ENGINE_MARLOW2} model is a render host bundle, "
                             "not a description")
    out = {"engine": engine}
    for key, default in _DEFAULTS.items():
        value = desc.get(key, default)
        if type(value) is not int or value <= 0:
            raise ModelLoadError(f'{path}: "{key}" must be a positive integer, not {value!r}')
        out[key] = value
    return out


def _read(path):
    """(whether `path` holds a render host bundle, the bytes of its manifest or None)."""
    if _checked_kind(path):
        names = {n for n in os.listdir(path) if os.path.isfile(os.path.join(path, n))}
        raw = None
        if _MANIFEST in names:
            with open(os.path.join(path, _MANIFEST), "rb") as f:
                raw = _limited(f.read(_MANIFEST_MAX + 1))
        return _holds_bundle(names), raw
    with open(path, "rb") as f:
        toc = _imx_toc(f)
        if toc is not None:
            end = os.fstat(f.fileno()).st_size
            raw = None
            for name, offset, size in toc:
                if _base(name) == _MANIFEST:  # the later one wins
                    # A member reaching past the end of the file is cut there.
                    f.seek(min(offset, end))
                    raw = _limited(f.read(min(size, _MANIFEST_MAX + 1)))
            return _holds_bundle(_base(name) for name, _, _ in toc), raw
        if _is_zip(f):
            with zipfile.ZipFile(f) as z:
                infos = z.infolist()
                found = [i for i in infos if _base(i.filename) == _MANIFEST]
                raw = None
                if found:
                    if found[-1].file_size > _MANIFEST_MAX:
                        raise _too_large()
                    raw = z.read(found[-1])
                return _holds_bundle(_base(i.filename) for i in infos), raw
        if path.endswith(".json"):
            f.seek(0)
            return False, _limited(f.read(_MANIFEST_MAX + 1))
    return False, None


def _is_zip(f):
    """Whether the open file `f` is a zip archive. One that begins as a zip does (a local file
    header, or an empty archive's end record) is one however damaged the rest is: zipfile's own
    test looks at the central directory on some Pythons, and would take an archive whose
    directory is damaged for no zip at all, where opening it says what is damaged. Otherwise
    zipfile's test finds an archive behind other data."""
    f.seek(0)
    return f.read(4) in _ZIP_STARTS or zipfile.is_zipfile(f)


def _limited(raw):
    """`raw`, read up to one byte past the limit, unless it lies past the limit."""
    if len(raw) > _MANIFEST_MAX:
        raise _too_large()
    return raw


def _too_large():
    return ValueError(f"the avatar's {_MANIFEST} is larger than {_MANIFEST_MAX} bytes")


def _holds_bundle(names):
    names = set(names)
    return bool(names & _CANON and names & _RENDERERS)


def _base(name):
    return name.rsplit("/", 1)[-1]


def _checked_kind(path):
    """True for a directory, False for a regular file; OSError for anything else."""
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        return True
    if stat.S_ISREG(mode):
        return False
    raise OSError(f"{path} is neither a directory nor a regular file")


def _imx_toc(f):
    """The table of the IMX container open as `f`: (name, offset, size) of every entry in
    table order, or None when the file is not one. A table that cannot be read raises
    `ValueError`."""
    f.seek(0)
    head = f.read(8)
    if len(head) < 8 or head[:4] != _IMX_MAGIC:
        return None
    toc = []
    for _ in range(struct.unpack_from("<H", head, 6)[0]):
        (length,) = struct.unpack("<H", _table_bytes(f, 2))
        # A name that is not UTF-8 raises UnicodeDecodeError, a ValueError.
        name = _table_bytes(f, length).decode("utf-8")
        toc.append((name,) + struct.unpack("<QQ", _table_bytes(f, 16)))
    return toc


def _table_bytes(f, n):
    data = f.read(n)
    if len(data) < n:
        raise ValueError("the IMX container's table of members ends early")
    return data
