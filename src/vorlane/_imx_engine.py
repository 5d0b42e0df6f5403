"""Engine identifiers of model paths.

Provides `engine_id_for_path(path)`: "marlow2" for a render host bundle, otherwise the engine
identifier of the model description at the path. A render host bundle is a directory, an IMX
container or a zip archive holding a canonical latent ("canon.bin" or "canon.f32") and a
renderer model ("combined_litert.tflite", or "identity.tflite" of a two-artifact split).

A model description stands for a synthetic engine: a directory holding "manifest.json", or a
lone ".json" file, with the keys "engine" (an identifier such as "calder1", "calder2-light" or
"calder2-unified") and optionally "frame_width", "frame_height", "samples_per_tick" and
"sample_rate" (positive integers). `read_description(path)` returns it with the defaults filled
in. A path that is neither a directory nor a regular file (a FIFO, a device) is refused with
`OSError` before anything reads it.
"""
import json
import os
import stat
import struct
import zipfile

from ._exceptions import ModelLoadError
from .unified_header import ENGINE_MARLOW2

_CANON = frozenset({"canon.bin", "canon.f32"})
_RENDERERS = frozenset({"combined_litert.tflite", "identity.tflite"})
_IMX_MAGIC = b"IMX\x00"
_MANIFEST = "manifest.json"
_DEFAULTS = {
    "frame_width": 320,
    "frame_height": 240,
    "samples_per_tick": 640,
    "sample_rate": 16000,
}


def engine_id_for_path(path):
    """The engine identifier of the model at `path` (see the module's description)."""
    path = os.fspath(path)
    is_dir = _checked_kind(path)
    names = set(_members(path, is_dir))
    if names & _CANON and names & _RENDERERS:
        return ENGINE_MARLOW2
    return read_description(path)["engine"]


def read_description(path):
    """The model description at `path` as a dict, with the optional keys' defaults filled in."""
    path = os.fspath(path)
    if _checked_kind(path):
        file = os.path.join(path, _MANIFEST)
        if not os.path.isfile(file):
            raise ModelLoadError(f"{path} is neither a render host bundle nor a model directory "
                                 f"holding {_MANIFEST}")
    elif path.endswith(".json"):
        file = path
    else:
        raise ModelLoadError(f"{path} is neither a render host bundle nor a model description "
                             "(.json file)")
    try:
        with open(file, "rb") as f:
            desc = json.loads(f.read())
    except ValueError as e:
        raise ModelLoadError(f"{file} is not a model description: {e}") from None
    if not isinstance(desc, dict):
        raise ModelLoadError(f"{file} is not a model description: a JSON object is required")
    engine = desc.get("engine")
    if not isinstance(engine, str) or not engine:
        raise ModelLoadError(f'{file} names no engine (a non-empty text under "engine")')
    if engine == ENGINE_MARLOW2:
        raise ModelLoadError(f"{file}: a {ENGINE_MARLOW2} model is a render host bundle, "
                             "not a description")
    out = {"engine": engine}
    for key, default in _DEFAULTS.items():
        value = desc.get(key, default)
        if type(value) is not int or value <= 0:
            raise ModelLoadError(f'{file}: "{key}" must be a positive integer, not {value!r}')
        out[key] = value
    return out


def _checked_kind(path):
    """True for a directory, False for a regular file; OSError for anything else."""
    mode = os.stat(path).st_mode
    if stat.S_ISDIR(mode):
        return True
    if stat.S_ISREG(mode):
        return False
    raise OSError(f"{path} is neither a directory nor a regular file")


def _members(path, is_dir):
    """Base names of the members of a bundle: a directory, an IMX container or a zip archive."""
    if is_dir:
        return [n for n in os.listdir(path) if os.path.isfile(os.path.join(path, n))]
    toc = _imx_names(path)
    if toc is not None:
        return toc
    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as z:
            return [n.rsplit("/", 1)[-1] for n in z.namelist()]
    return []


def _imx_names(path):
    """Base names of an IMX container's table, or None when the file is not one."""
    try:
        with open(path, "rb") as f:
            head = f.read(8)
            if len(head) < 8 or head[:4] != _IMX_MAGIC:
                return None
            names = []
            for _ in range(struct.unpack_from("<H", head, 6)[0]):
                raw = f.read(2)
                if len(raw) < 2:
                    return None
                (length,) = struct.unpack("<H", raw)
                name = f.read(length)
                if len(name) < length or len(f.read(16)) < 16:
                    return None
                names.append(name.decode("utf-8").rsplit("/", 1)[-1])
            return names
    except (OSError, UnicodeDecodeError):
        return None
