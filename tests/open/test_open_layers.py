"""The outside layers as open-and-render relies on them: the manifest reader, the session
stand-in and the PCM reader of the engines."""
import json
import os
import zipfile
from pathlib import Path

import numpy as np
import pytest

from _render_util import speech
from cache_util import imx_tool
from vorlane._errors import InvalidAvatar
from vorlane._imx_engine import read_manifest, resolve_engine
from vorlane._pcm16 import Pcm16Reader
from vorlane._session import LE_UTT_IDLE, LE_UTT_SPEECH, EngineFailed, Session

DEMO = ("canon.bin", "combined_litert.tflite")


@pytest.fixture
def write(tmp_path, combined_bundle):
    """Writes an avatar of the given form holding `members` ((name, bytes) pairs; the name
    "DEMO" stands for the demo bundle's members) and returns its path."""
    def make(form, members):
        expanded = []
        for name, data in members:
            expanded += ([(n, (combined_bundle / n).read_bytes()) for n in DEMO]
                         if name == "DEMO" else [(name, data)])
        path = tmp_path / f"avatar.{form}"
        if form == "dir":
            path.mkdir()
            for name, data in expanded:
                (path / name).write_bytes(data)
        elif form == "imx":
            imx_tool.write_imx(str(path), expanded)
        else:
            with zipfile.ZipFile(path, "w") as z:
                for name, data in expanded:
                    z.writestr(name, data)
        return str(path)
    return make


def manifest(**keys):
    return ("manifest.json", json.dumps(keys).encode())


@pytest.mark.parametrize("form", ["dir", "imx", "zip"])
@pytest.mark.parametrize("members, expected", [
    ([("DEMO", None)], {"engine": "marlow2"}),  # a bundle needs no manifest of its own
    ([("DEMO", None), manifest(engine="calder1", dependencies=[1])],
     {"engine": "marlow2", "dependencies": [1]}),
    ([("DEMO", None), ("manifest.json", b"[1, 2]")], {"engine": "marlow2"}),
    ([manifest(engine="calder2-light")], {"engine": "calder2-light"}),
    ([("model.bin", b"x")], None),
])
def test_manifests_of_every_form(write, form, members, expected):
    assert read_manifest(write(form, members)) == expected


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_a_container_s_manifest_is_found_by_base_name_the_later_one_winning(write, form):
    path = write(form, [("a/manifest.json", b'{"engine": "calder1"}'),
                        ("b/manifest.json", b'{"engine": "calder2-unified"}')])
    assert resolve_engine(read_manifest(path)) == "calder2-unified"


def test_files_that_are_no_container(tmp_path, make_model):
    assert read_manifest(make_model("calder2-golden")) == {"engine": "calder2-golden"}
    other = tmp_path / "notes.txt"
    other.write_text('{"engine": "calder1"}')  # JSON, but not a .json file
    assert read_manifest(other) is None


def test_what_the_reader_refuses(tmp_path, write):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(OSError, match="neither a directory nor a regular file"):
        read_manifest(fifo)
    with pytest.raises(FileNotFoundError):
        read_manifest(tmp_path / "missing")
    with pytest.raises(InvalidAvatar) as e:
        read_manifest(write("zip", [("manifest.json", b" " * (1 << 20) + b"{}")]))
    assert str(e.value.detail) == "the avatar's manifest.json is larger than 1048576 bytes"
    cut = tmp_path / "cut.imx"  # a manifest member that reaches past the end of the file
    data = imx_tool.imx_bytes([("manifest.json", b'{"engine": "calder1"}')])
    cut.write_bytes(data[:-5])
    with pytest.raises(InvalidAvatar) as e:
        read_manifest(cut)
    assert isinstance(e.value.detail, json.JSONDecodeError)


@pytest.mark.parametrize("manifest_value", [{}, {"engine": ""}, {"engine": 3}, [1], "calder1"])
def test_a_manifest_that_names_no_engine(manifest_value):
    with pytest.raises(InvalidAvatar) as e:
        resolve_engine(manifest_value)
    assert str(e.value) == "that is not a usable avatar"
    assert "names no engine" in str(e.value.detail)


def test_the_session_speaks_while_audio_comes_then_rests(tmp_path):
    s = Session(str(tmp_path), {"engine": "calder2-light", "frame_width": 40,
                                "frame_height": 30})
    assert s.borrow is None
    pcm = speech(0.5).tobytes()  # 10 frames
    s.push(pcm[:4001])  # half a sample is kept for the next push
    s.push(pcm[4001:])
    pulled = []
    while (got := s.pull()) is not None:
        pulled.append(got)
    assert len(pulled) == 8  # two frames stay back until the end of the utterance
    s.end()
    while (got := s.pull()) is not None:
        pulled.append(got)
    assert [kind for _, kind in pulled] == [LE_UTT_SPEECH] * 10 + [LE_UTT_IDLE]
    assert all(p.shape == (30, 40, 3) and p.dtype == np.uint8 for p, _ in pulled)
    s.reset()
    assert s.pull() is None
    s.close()
    with pytest.raises(EngineFailed, match="the avatar engine stopped"):
        s.check_render()


def test_the_pcm_reader_joins_split_samples():
    raw = np.array([-32768, -1, 0, 1, 32767], "<i2").tobytes()
    reader = Pcm16Reader()
    parts = [reader.floats(raw[a:b]) for a, b in [(0, 3), (3, 3), (3, 8), (8, 10)]]
    assert np.concatenate(parts).tolist() == [-1.0, -1 / 32768, 0.0, 1 / 32768, 32767 / 32768]
    assert reader.samples == 5 and all(p.dtype == np.float32 for p in parts)


def test_the_pcm_reader_converts_a_long_chunk_in_steps():
    raw = (np.arange(10, dtype="<i2") - 5).tobytes()
    reader = Pcm16Reader()
    reader.floats(raw[:1])  # half a sample waits for its second byte
    parts = list(reader.steps(raw[1:], samples=4))
    assert [p.size for p in parts] == [4, 4, 2] and reader.samples == 10
    assert np.concatenate(parts).tolist() == [(i - 5) / 32768 for i in range(10)]
    assert list(reader.steps(b"")) == []


@pytest.mark.parametrize("case", ["zip directory", "zip cut short", "IMX table",
                                  "manifest over 1 MiB"])
def test_a_damaged_model_is_no_model_for_the_live_facade(tmp_path, write, case):
    from vorlane._exceptions import ModelLoadError
    from vorlane._imx_engine import engine_id_for_path, read_description

    if case == "zip directory":
        path = Path(write("zip", [manifest(engine="calder1")]))
        path.write_bytes(path.read_bytes().replace(b"PK\x01\x02", b"PK\x01\x00"))
    elif case == "zip cut short":  # its directory and end record lost
        path = Path(write("zip", [manifest(engine="calder1")]))
        path.write_bytes(path.read_bytes()[:40])
    elif case == "IMX table":
        path = tmp_path / "cut.imx"
        path.write_bytes(imx_tool.imx_bytes([manifest(engine="calder1")])[:12])
    else:
        path = write("dir", [("manifest.json", b" " * (1 << 20) + b"{}")])
    for read in (engine_id_for_path, read_description):
        with pytest.raises(ModelLoadError, match=" is not a model: "):
            read(path)
