"""The outside layers as the facade relies on them: input items and engine identifiers."""
import json
import os
import struct
import zipfile

import numpy as np
import pytest

from vorlane._exceptions import ModelLoadError
from vorlane._imx_engine import engine_id_for_path
from vorlane._models import INT16_MAX, AudioChunk, VideoControl, VideoFrame

BUNDLE_MEMBERS = ("canon.bin", "combined_litert.tflite")


def test_items_are_plain_dataclasses():
    frame = VideoFrame()
    assert (frame.bgr_image, frame.audio_chunk, frame.frame_index, frame.source_message_id,
            frame.end_of_speech) == (None, None, 0, None, False)
    frame._vl_resting = True  # no slots: a marker can be set
    control = VideoControl(end_of_speech=True)
    assert control.audio is None and control.message_id is None
    chunk = AudioChunk()
    assert chunk.data.dtype == np.int16 and chunk.data.size == 0 and chunk.last_chunk is False
    assert INT16_MAX == 32767


def test_from_audio_copies_pcm_under_a_new_message_id():
    raw = bytearray(struct.pack("<3h", -2, 0, 32767))
    first = VideoControl.from_audio(raw, 8000, False)
    raw[:] = b"\0" * 6
    assert first.audio.data.dtype == np.int16 and first.audio.data.tolist() == [-2, 0, 32767]
    assert first.audio.sample_rate == 8000 and first.audio.last_chunk is False
    assert first.end_of_speech is False
    second = VideoControl.from_audio(b"", 16000, True)
    assert second.audio.data.size == 0 and second.audio.last_chunk is True
    assert first.message_id != second.message_id and second.message_id is not None
    with pytest.raises(ValueError, match="even number of bytes"):
        VideoControl.from_audio(b"\x01\x02\x03", 16000, True)
    with pytest.raises(TypeError):
        VideoControl.from_audio("text", 16000, True)


def imx(path, members):
    """An IMX container holding `members` (stored name, bytes)."""
    table = b"IMX\0" + struct.pack("<HH", 0, len(members))
    offset = 8 + sum(18 + len(n.encode()) for n, _ in members)
    for name, data in members:
        table += struct.pack("<H", len(name.encode())) + name.encode()
        table += struct.pack("<QQ", offset, len(data))
        offset += len(data)
    path.write_bytes(table + b"".join(d for _, d in members))
    return path


def test_render_host_bundles_in_every_form(combined_bundle, split_bundle, tmp_path):
    assert engine_id_for_path(str(combined_bundle)) == "marlow2"
    assert engine_id_for_path(split_bundle) == "marlow2"
    members = [(n, (combined_bundle / n).read_bytes()) for n in BUNDLE_MEMBERS]
    assert engine_id_for_path(imx(tmp_path / "a.imx", [("x/" + n, d) for n, d in members])) \
        == "marlow2"
    with zipfile.ZipFile(tmp_path / "a.zip", "w") as z:
        for name, data in members:
            z.writestr("avatar/" + name, data)
    assert engine_id_for_path(tmp_path / "a.zip") == "marlow2"


def test_model_descriptions(make_model, tmp_path):
    assert engine_id_for_path(make_model("calder2-light", as_dir=True)) == "calder2-light"
    assert engine_id_for_path(make_model("calder1")) == "calder1"
    # a bundle without its latent is no bundle; its manifest names the engine
    d = tmp_path / "half"
    d.mkdir()
    (d / "combined_litert.tflite").write_bytes(b"")
    (d / "manifest.json").write_text(json.dumps({"engine": "calder2-unified"}))
    assert engine_id_for_path(d) == "calder2-unified"


@pytest.mark.parametrize("content,message", [
    (None, "neither a render host bundle nor a model directory"),
    ("[1, 2]", "a JSON object is required"),
    ('{"engine": ""}', "names no engine"),
    ('{"engine": "marlow2"}', "is a render host bundle, not a description"),
    ('{"engine": "calder1", "frame_height": true}', '"frame_height" must be a positive integer'),
])
def test_unusable_descriptions(tmp_path, content, message):
    d = tmp_path / "model"
    d.mkdir()
    if content is not None:
        (d / "manifest.json").write_text(content)
    with pytest.raises(ModelLoadError, match=message):
        engine_id_for_path(d)


def test_paths_that_are_no_model(tmp_path):
    other = tmp_path / "speech.wav"
    other.write_bytes(b"RIFF")
    with pytest.raises(ModelLoadError, match="neither a render host bundle nor a model"):
        engine_id_for_path(other)
    with pytest.raises(FileNotFoundError):
        engine_id_for_path(tmp_path / "missing")
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # refused before anything opens it (opening would block)
    with pytest.raises(OSError, match="neither a directory nor a regular file"):
        engine_id_for_path(fifo)
