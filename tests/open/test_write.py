"""The MP4 writer that `Avatar.render(audio, out_mp4=...)` hands its work to, checked with PyAV."""
import os
from pathlib import Path

import av
import numpy as np
import pytest

from _render_util import SR, ScriptedEngine, speech, write_wav
from vorlane._errors import Failed


def probe(path):
    """Video size, rate and decoded frame count, the red value of each frame, audio seconds."""
    with av.open(str(path)) as c:
        video, audio = c.streams.video[0], c.streams.audio[0]
        reds = [int(f.to_ndarray(format="rgb24")[..., 0].mean().round())
                for f in c.decode(video=0)]
        info = {"size": (video.width, video.height), "rate": video.average_rate,
                "codecs": (video.codec_context.name, audio.codec_context.name),
                "audio_rate": audio.rate, "audio_channels": audio.channels}
    with av.open(str(path)) as c:
        samples = sum(f.samples for f in c.decode(audio=0))
    return info, reds, samples / SR


def leftovers(directory):
    return sorted(p.name for p in directory.iterdir() if p.name.endswith(".part"))


@pytest.mark.parametrize("form", ["array", "stream", "file"])
def test_an_mp4_of_the_frames_and_the_speech(vopen, tmp_path, form, request):
    samples = speech(2.5)
    audio = {"array": lambda: samples,
             "stream": lambda: iter([samples[:SR].tobytes(), samples[SR:]]),
             "file": lambda: write_wav(tmp_path / "speech.wav", samples)}[form]()
    engine = ScriptedEngine()
    a = vopen.Avatar(engine, "marlow2")
    target = tmp_path / "out.mp4"
    assert a.render(audio, out_mp4=target) == str(target)
    info, reds, seconds = probe(target)
    assert info == {"size": (64, 48), "rate": 20, "codecs": ("h264", "aac"),
                    "audio_rate": SR, "audio_channels": 1}
    assert len(reds) == 50
    assert all(abs(r - i) <= 3 for i, r in enumerate(reds))  # frames in order, none dropped
    assert seconds == pytest.approx(2.5, abs=0.07)
    assert a._render_stats.frames == 50 and engine.count("interrupt") == 0
    assert leftovers(tmp_path) == []


def test_frames_at_the_engine_s_rate_and_of_odd_size(vopen, tmp_path):
    engine = ScriptedEngine(fps=25, size=(45, 33))
    target = tmp_path / "odd.mp4"
    vopen.Avatar(engine, "calder2-light").render(speech(1.0), out_mp4=str(target))
    info, reds, seconds = probe(target)
    assert info["size"] == (34, 46) and info["rate"] == 25 and len(reds) == 25


@pytest.mark.parametrize("name", ["pipe:out.mp4", "-x.mp4"])
def test_relative_names_that_look_like_urls_or_options(vopen, tmp_path, monkeypatch, name):
    monkeypatch.chdir(tmp_path)
    a = vopen.Avatar(ScriptedEngine(), "marlow2")
    assert a.render(speech(0.5), out_mp4=name) == name
    assert len(probe(tmp_path / name)[1]) == 10


def test_a_failed_render_leaves_the_old_file_and_no_half_file(vopen, tmp_path):
    target = tmp_path / "keep.mp4"
    target.write_bytes(b"an older video")
    engine = ScriptedEngine(error=ValueError("model fault"), error_after=15)
    with pytest.raises(Failed) as e:
        vopen.Avatar(engine, "marlow2").render(speech(2.0), out_mp4=target)
    assert str(e.value) == "the render stopped"
    assert target.read_bytes() == b"an older video"
    assert leftovers(tmp_path) == [] and engine.count("interrupt") == 1


def test_a_short_render_writes_nothing(vopen, tmp_path):
    target = tmp_path / "short.mp4"
    with pytest.raises(Failed) as e:
        vopen.Avatar(ScriptedEngine(limit=10), "marlow2").render(speech(2.0), out_mp4=target)
    assert str(e.value).startswith("that render stopped early")
    assert not target.exists() and leftovers(tmp_path) == []


def test_bad_audio_fails_before_anything_is_written(vopen, tmp_path):
    engine = ScriptedEngine()
    with pytest.raises(TypeError):
        vopen.Avatar(engine, "marlow2").render(5, out_mp4=tmp_path / "x.mp4")
    assert list(tmp_path.iterdir()) == [] and "frames" not in engine.log


@pytest.mark.parametrize("case, error", [
    ("no folder", FileNotFoundError),
    ("folder is a file", NotADirectoryError),
    ("a folder on the way is a file", NotADirectoryError),
    ("existing directory", IsADirectoryError),
    ("the current directory", IsADirectoryError),
    ("name ending in a slash", IsADirectoryError),
    ("name ending in a dot", IsADirectoryError),
    ("empty name", FileNotFoundError),
])
@pytest.mark.parametrize("form", ["array", "file", "stream"])
def test_a_place_that_cannot_take_the_video_fails_before_the_render(vopen, tmp_path, monkeypatch,
                                                                    case, error, form):
    (tmp_path / "taken").mkdir()
    (tmp_path / "plain").write_bytes(b"a file")
    monkeypatch.chdir(tmp_path)
    target = {"no folder": str(tmp_path / "nowhere" / "x.mp4"),
              "folder is a file": str(tmp_path / "plain" / "x.mp4"),
              "a folder on the way is a file": "plain/sub/x.mp4",
              "existing directory": tmp_path / "taken",
              "the current directory": ".",
              "name ending in a slash": "new/",
              "name ending in a dot": "new/.",
              "empty name": ""}[case]
    samples = speech(0.5)
    audio = {"array": lambda: samples, "stream": lambda: iter([samples.tobytes()]),
             "file": lambda: str(write_wav(tmp_path / "speech.wav", samples))}[form]()
    engine = ScriptedEngine()
    with pytest.raises(Failed) as e:
        vopen.Avatar(engine, "marlow2").render(audio, out_mp4=target)
    if error is IsADirectoryError:  # said, not left to the detail
        assert str(e.value) == (f"could not write that video: {os.fspath(target)} names a "
                                "directory, not a file")
    else:
        assert str(e.value) == "could not write that video"
    assert type(e.value.detail) is error and e.value.__cause__ is None
    assert engine.log == []  # no audio went to the engine, nothing was rendered
    assert leftovers(tmp_path) == [] and leftovers(tmp_path / "taken") == []
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(
        ["taken", "plain"] + (["speech.wav"] if form == "file" else []))


def test_a_folder_that_cannot_take_a_file_fails_before_the_render(vopen, tmp_path):
    # A folder this process may not write; permissions do not stop the superuser, for whom the
    # kernel's /sys is such a folder.
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    if os.geteuid() == 0:
        folder = Path("/sys")
        if not folder.is_dir():
            pytest.skip("no folder here refuses the superuser a file")
    engine = ScriptedEngine()
    try:
        with pytest.raises(Failed) as e:
            vopen.Avatar(engine, "marlow2").render(speech(0.5), out_mp4=folder / "x.mp4")
    finally:
        (tmp_path / "locked").chmod(0o755)
    assert str(e.value) == "could not write that video"
    assert isinstance(e.value.detail, PermissionError) and engine.log == []


def test_a_video_that_cannot_be_made_of_the_frames(vopen, tmp_path):
    class Words(ScriptedEngine):
        def picture(self, index):
            return f"frame {index}"

    engine = Words()
    with pytest.raises(Failed) as e:
        vopen.Avatar(engine, "marlow2").render(speech(0.5), out_mp4=tmp_path / "x.mp4")
    assert str(e.value) == "could not write that video"
    assert isinstance(e.value.detail, ValueError) and e.value.__cause__ is None
    assert "uint8 RGB" in str(e.value.detail) and leftovers(tmp_path) == []


def test_a_failure_to_put_the_video_in_place_is_the_detail(vopen, tmp_path):
    folder = tmp_path / "videos"
    folder.mkdir()

    class Moving(ScriptedEngine):
        """Midway, the video's folder is moved away and a file takes its name."""

        def picture(self, index):
            if index == 5:
                folder.rename(tmp_path / "moved")
                folder.write_bytes(b"in the way")
            return super().picture(index)

    with pytest.raises(Failed) as e:
        vopen.Avatar(Moving(), "marlow2").render(speech(0.5), out_mp4=folder / "x.mp4")
    assert str(e.value) == "could not write that video"
    detail = e.value.detail  # the renaming's error, not that of the clean-up that followed it
    assert type(detail) is NotADirectoryError and detail.filename2 == str(folder / "x.mp4")


def test_a_video_named_in_bytes(vopen, tmp_path):
    target = os.fsencode(tmp_path / "b\u00e9.mp4")
    got = vopen.Avatar(ScriptedEngine(), "marlow2").render(speech(0.5), out_mp4=target)
    assert got == str(tmp_path / "b\u00e9.mp4")
    assert len(probe(got)[1]) == 10 and leftovers(tmp_path) == []


def test_no_frames_for_a_tiny_clip_gives_no_video(vopen, tmp_path):
    target = tmp_path / "tiny.mp4"
    with pytest.raises(Failed, match="no frames came out"):
        vopen.Avatar(ScriptedEngine(limit=0), "marlow2").render(speech(0.05), out_mp4=target)
    assert not target.exists() and leftovers(tmp_path) == []


@pytest.mark.parametrize("module", ["vorlane._mp4", "vorlane.__main__"])
def test_importing_the_writer_modules_runs_nothing(tmp_path, module):
    import subprocess
    import sys

    proc = subprocess.run([sys.executable, "-c", f"import {module}"], cwd=tmp_path,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout == proc.stderr == ""
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("given", ["path", "another link", "stream piece"])
def test_the_video_never_replaces_the_audio_it_is_made_from(vopen, tmp_path, given):
    talk = write_wav(tmp_path / "talk.mp4", speech(1.0))  # audio under the video's name
    before = talk.read_bytes()
    os.link(talk, tmp_path / "talk.wav")
    audio = {"path": lambda: talk, "another link": lambda: tmp_path / "talk.wav",
             "stream piece": lambda: iter([speech(0.5).tobytes(), str(talk)])}[given]()
    engine = ScriptedEngine()
    with pytest.raises(Failed) as e:
        vopen.Avatar(engine, "marlow2").render(audio, out_mp4=str(talk))
    assert str(e.value) == "the video would replace the audio it is made from: give it another name"
    assert e.value.detail == str(talk)
    assert talk.read_bytes() == before and leftovers(tmp_path) == []
    assert ("frames" in engine.log) == (given == "stream piece")


@pytest.mark.parametrize("stem", ["v" * 251, "\u00e9" * 125])
def test_a_video_name_as_long_as_the_system_allows(vopen, tmp_path, stem):
    target = tmp_path / (stem + ".mp4")  # 255 or 254 bytes: the longest names of a file
    assert vopen.Avatar(ScriptedEngine(), "marlow2").render(speech(0.5), out_mp4=target) == \
        str(target)
    assert len(probe(target)[1]) == 10 and leftovers(tmp_path) == []
