"""Audio files: decoded by the ffmpeg program, or by PyAV where that program is not installed;
and by ffmpeg in a process that ignores SIGCHLD."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from _render_util import SR, check_demo_mp4, loud_then_quiet, speech, write_wav
from _support import children_of, ignoring_sigchld, with_sigchld
from vorlane._errors import Failed

# Relative names that ffmpeg and PyAV would take for a protocol or an option.
URL_LIKE = ["pipe:0", "-x.wav", "file:odd.wav", "a:b/speech.wav"]


def write_media(path, audio_streams=(), video_frames=0):
    """A Matroska file with lossless 16 kHz mono audio streams and an optional small video."""
    import av

    with av.open(str(path), "w", format="matroska") as c:
        video = None
        if video_frames:
            video = c.add_stream("ffv1", rate=20)
            video.width, video.height, video.pix_fmt = 32, 24, "yuv420p"
        streams = [c.add_stream("pcm_s16le", rate=SR, layout="mono") for _ in audio_streams]
        for i in range(video_frames):
            frame = av.VideoFrame.from_ndarray(np.full((24, 32, 3), i, np.uint8), format="rgb24")
            frame.pts = i
            c.mux(video.encode(frame))
        for stream, samples in zip(streams, audio_streams):
            frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
            frame.sample_rate, frame.pts, frame.time_base = SR, 0, Fraction(1, SR)
            c.mux(stream.encode(frame))
            c.mux(stream.encode(None))
        if video is not None:
            c.mux(video.encode(None))
    return path


def make_named(tmp_path, name, samples):
    """A WAV file of `samples` under the relative `name` in tmp_path, plus decoys that a URL
    reading of the name would pick up instead."""
    target = tmp_path / name
    target.parent.mkdir(parents=True, exist_ok=True)
    write_wav(target, samples)
    write_wav(tmp_path / "odd.wav", np.zeros(400, np.int16))  # what "file:odd.wav" names as a URL
    return name


class Refuse:
    """An import finder under which the named package is not installed."""

    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname.partition(".")[0] == self.name:
            raise ModuleNotFoundError(f"No module named {fullname!r}", name=fullname)
        return None


# What ffmpeg writes last on its progress pipe (descriptor 3) once it has decoded the whole file.
RAN_TO_END = "echo progress=end >&3\n"


def fake_ffmpeg(tmp_path, script):
    """An ffmpeg on the search path that records its arguments and standard input, then runs
    `script` (shell), which says with `RAN_TO_END` that it decoded the whole file."""
    bindir = tmp_path / "fake-bin"
    bindir.mkdir()
    prog = bindir / "ffmpeg"
    prog.write_text("#!/bin/sh\n"
                    f'printf "%s\\n" "$@" > "{tmp_path}/args"\n'
                    f'readlink /proc/self/fd/0 > "{tmp_path}/stdin"\n' + script)
    prog.chmod(0o755)
    return bindir


def assert_unreadable(err):
    assert isinstance(err, Failed)
    assert str(err) == "could not read that audio"
    assert err.__cause__ is None


# ---- both decoders ---------------------------------------------------------------------------

@pytest.fixture(params=["ffmpeg", "pyav"])
def decoder(request):
    """Each test runs once through the ffmpeg program and once through PyAV without it."""
    request.getfixturevalue("ffmpeg" if request.param == "ffmpeg" else "no_ffmpeg")
    return request.param


def test_a_16k_mono_file_decodes_to_its_samples(vopen, decoder, tmp_path):
    samples = speech(1.3)
    path = write_wav(tmp_path / "speech.wav", samples)
    for given in (str(path), path):
        assert vopen._pcm(given) == samples.tobytes()


def test_a_stereo_44k_file_becomes_16k_mono(vopen, decoder, tmp_path):
    path = write_wav(tmp_path / "stereo.wav", speech(2.0, rate=44100, channels=2), rate=44100)
    pcm = vopen._pcm(str(path))
    assert len(pcm) % 2 == 0
    assert abs(len(pcm) // 2 - 2 * SR) <= 2
    assert np.abs(np.frombuffer(pcm, np.int16)).max() > 5000


@pytest.mark.parametrize("name", URL_LIKE)
def test_names_that_look_like_urls_or_options_are_read_as_files(vopen, decoder, tmp_path,
                                                               monkeypatch, name):
    samples = speech(0.5, seed=3)
    monkeypatch.chdir(tmp_path)
    assert vopen._pcm(make_named(tmp_path, name, samples)) == samples.tobytes()


def test_missing_files_and_directories_are_refused_before_decoding(vopen, decoder, tmp_path):
    for path in (tmp_path / "nothing.wav", tmp_path):
        with pytest.raises(FileNotFoundError) as e:
            vopen._pcm(path)
        assert str(e.value) == "no audio at " + str(path)


def test_a_text_file_cannot_be_read(vopen, decoder, tmp_path):
    path = tmp_path / "notes.wav"
    path.write_text("these are not the samples you are looking for\n" * 20)
    with pytest.raises(Failed) as e:
        vopen._pcm(str(path))
    assert_unreadable(e.value)
    assert e.value.detail


# ---- the ffmpeg command line -----------------------------------------------------------------

@pytest.mark.parametrize("name, passed", [
    ("speech.wav", "speech.wav"),
    ("sub/speech.wav", "sub/speech.wav"),
    ("sub/pipe:0", "sub/pipe:0"),
    ("pipe:0", "./pipe:0"),
    ("-x.wav", "./-x.wav"),
    ("a:b/speech.wav", "./a:b/speech.wav"),
    ("ünï cødé.wav", "ünï cødé.wav"),
])
def test_ffmpeg_command_line(vopen, tmp_path, monkeypatch, name, passed):
    bindir = fake_ffmpeg(tmp_path, 'printf "\\001\\002"\n' + RAN_TO_END)
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    make_named(work, name, np.zeros(10, np.int16))
    assert vopen._pcm(name) == b"\x01\x02"
    args = (tmp_path / "args").read_text(encoding="utf-8").splitlines()
    assert args == ["-nostdin", "-loglevel", "error", "-progress", "pipe:3", "-i", passed,
                    "-ar", "16000", "-ac", "1", "-f", "s16le", "-"]
    assert (tmp_path / "stdin").read_text().strip() == "/dev/null"
    absolute = str(work / name)
    vopen._pcm(absolute)
    assert (tmp_path / "args").read_text(encoding="utf-8").splitlines()[6] == absolute


def test_ffmpeg_failure_keeps_the_start_of_its_error_output(vopen, tmp_path, monkeypatch):
    bindir = fake_ffmpeg(tmp_path, 'printf "\\377bad%.0s" $(seq 200) >&2\nexit 1\n')
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    path = write_wav(tmp_path / "x.wav", np.zeros(10, np.int16))
    with pytest.raises(Failed) as e:
        vopen._pcm(str(path))
    assert_unreadable(e.value)
    assert e.value.detail == ("\ufffdbad" * 75)


@pytest.mark.parametrize("status", [0, 1])
def test_ffmpeg_output_beyond_its_pipes_on_both_streams(vopen, tmp_path, monkeypatch, status):
    # More error output than a pipe holds comes first: it must be read while the samples are.
    bindir = fake_ffmpeg(tmp_path, 'yes "warning" | head -c 300000 >&2\n'
                                   f'yes abcd | head -c 3000000\n{RAN_TO_END}exit {status}\n')
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    path = str(write_wav(tmp_path / "x.wav", np.zeros(10, np.int16)))
    if status == 0:
        assert vopen._pcm(path) == b"abcd\n" * 600000
    else:
        with pytest.raises(Failed) as e:
            vopen._pcm(path)
        assert_unreadable(e.value)
        assert e.value.detail == ("warning\n" * 38)[:300]


@pytest.mark.parametrize("sigchld", ["default", "ignored"])
def test_a_signal_while_ffmpeg_decodes_ends_the_decoding_and_ffmpeg(tmp_path, monkeypatch,
                                                                    sigchld):
    import signal
    import time

    bindir = fake_ffmpeg(tmp_path, f'echo $$ > "{tmp_path}/pid"\nexec sleep 60\n')
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    code = ("import signal, sys, vorlane._open as m\n"
            "def stop(signum, frame):\n    raise KeyboardInterrupt\n"
            "signal.signal(signal.SIGTERM, stop)\n"
            "try:\n    m._pcm(sys.argv[1])\nexcept KeyboardInterrupt:\n    print('stopped')\n")
    wav = write_wav(tmp_path / "x.wav", np.zeros(10, np.int16))
    cmd = [sys.executable, "-c", code, str(wav)]
    child = subprocess.Popen(ignoring_sigchld(cmd) if sigchld == "ignored" else cmd,
                             stdout=subprocess.PIPE, text=True)
    try:
        pid_file = tmp_path / "pid"
        deadline = time.monotonic() + 60
        while not pid_file.exists() or not pid_file.read_text().strip():
            assert child.poll() is None and time.monotonic() < deadline
            time.sleep(0.02)
        ffmpeg = int(pid_file.read_text())
        child.send_signal(signal.SIGTERM)
        assert child.communicate(timeout=30)[0] == "stopped\n"
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert not os.path.exists(f"/proc/{ffmpeg}")  # killed, and waited for


def test_an_empty_decode_is_an_empty_chunk(vopen, tmp_path, monkeypatch):
    bindir = fake_ffmpeg(tmp_path, RAN_TO_END + "exit 0\n")
    monkeypatch.setenv("PATH", f"{bindir}{os.pathsep}/usr/bin{os.pathsep}/bin")
    assert vopen._pcm(str(write_wav(tmp_path / "x.wav", np.zeros(10, np.int16)))) == b""


def test_an_ffmpeg_that_cannot_be_started_for_another_reason_is_reported(vopen, tmp_path,
                                                                         monkeypatch):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    (bindir / "ffmpeg").write_text("not a program")  # present but not executable
    monkeypatch.setenv("PATH", str(bindir))
    with pytest.raises(PermissionError):
        vopen._pcm(str(write_wav(tmp_path / "x.wav", np.zeros(10, np.int16))))


# ---- ffmpeg where its status is lost -----------------------------------------------------------
# Daemons and the programs they start run with SIGCHLD ignored: the kernel reaps ffmpeg itself as
# it ends, and its exit status is lost; a program's SIGCHLD handler that reaps every child, as
# supervisors have, loses it too. A decoding is judged by what ffmpeg delivered: the whole file,
# as its progress report says, the same in every set-up.

SET_UPS = ["default", "ignored", "reaping"]

# Renders an audio file with the avatar at argv[1] into the video at argv[3], then as frames,
# and prints their digest.
RENDER = """
import hashlib, json, signal, sys
import vorlane
assert signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN
bundle, audio, video = sys.argv[1:]
with vorlane.open(bundle) as avatar:
    avatar.render(audio, out_mp4=video)
    frames = list(avatar.render(audio))
print(json.dumps([len(frames), hashlib.sha256(b"".join(f.tobytes() for f in frames)).hexdigest()]))
"""

# Decodes the audio file at argv[1] and prints the error met.
DECODE = """
import json, sys
import vorlane._open as m
try:
    m._pcm(sys.argv[1])
except Exception as e:
    print(json.dumps([type(e).__name__, str(e), str(e.detail)]))
"""


def run_with(cmd, how):
    """`cmd` run to its end with SIGCHLD as `with_sigchld` sets it up (`how`)."""
    return subprocess.run(with_sigchld(cmd, how), capture_output=True, text=True, timeout=300)


def test_a_compressed_file_renders_where_sigchld_is_ignored(ffmpeg, vopen, tmp_path,
                                                            combined_bundle, offline_render):
    """An MP3 file renders in a program that ignores SIGCHLD, to a video and to frames equal to
    those of its audio rendered here, where SIGCHLD is not ignored; and from the command line
    started so."""
    wav = write_wav(tmp_path / "speech.wav", loud_then_quiet(3.0))
    mp3 = tmp_path / "speech.mp3"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(wav), str(mp3)],
                   check=True, timeout=60)
    pcm = np.frombuffer(vopen._pcm(str(mp3)), np.int16)
    frames = offline_render(pcm)
    expected = [len(frames), hashlib.sha256(b"".join(f.tobytes() for f in frames)).hexdigest()]
    program = run_with([sys.executable, "-c", RENDER, combined_bundle, mp3,
                       tmp_path / "program.mp4"], "ignored")
    assert program.returncode == 0, program.stderr
    assert json.loads(program.stdout) == expected
    command = run_with([sys.executable, "-m", "vorlane", "render", combined_bundle, mp3,
                        tmp_path / "command.mp4"], "ignored")
    assert command.returncode == 0, command.stderr
    for video in ("program.mp4", "command.mp4"):
        check_demo_mp4(tmp_path / video, pcm)


def test_an_unreadable_file_fails_alike_where_sigchld_is_ignored(ffmpeg, tmp_path,
                                                                 combined_bundle):
    """A file that ffmpeg cannot read fails the same way whether its status is known or lost
    (SIGCHLD ignored, or reaped by a handler): in a program ("could not read that audio", with
    ffmpeg's words as the detail) and from the command line (its message and status). ffmpeg's
    words themselves may differ from run to run (some versions name the addresses of their
    objects)."""
    bad = tmp_path / "notes.ogg"
    bad.write_text("these are not the samples you are looking for\n" * 20)
    seen = {}
    for how in SET_UPS:
        program = run_with([sys.executable, "-c", DECODE, bad], how)
        command = run_with([sys.executable, "-m", "vorlane", "render", combined_bundle, bad,
                            tmp_path / "out.mp4"], how)
        assert program.returncode == 0, program.stderr
        name, message, detail = json.loads(program.stdout)
        seen[how] = (name, message, bool(detail), command.returncode,
                     "could not read that audio" in command.stderr)
    assert seen["ignored"] == seen["reaping"] == seen["default"] == (
        "Failed", "could not read that audio", True, 1, True)
    assert not (tmp_path / "out.mp4").exists()


# Decodes each audio file of argv and prints, per file, the PCM's length and digest, or the
# error met.
DECODE_EACH = """
import hashlib, json, sys
import vorlane._open as m
seen = []
for path in sys.argv[1:]:
    try:
        pcm = m._pcm(path)
        seen.append([len(pcm), hashlib.sha256(pcm).hexdigest()])
    except Exception as e:
        seen.append([type(e).__name__, str(e), str(e.detail)])
print(json.dumps(seen))
"""


def damaged(path, spots=3, size=400):
    """`path` with `spots` runs of `size` bytes of noise laid over its middle part."""
    data = bytearray(path.read_bytes())
    for i in range(1, spots + 1):
        at = len(data) * i // (spots + 1)
        data[at:at + size] = bytes((j * 37 + 11) & 255 for j in range(size))
    out = path.with_name("damaged-" + path.name)
    out.write_bytes(data)
    return out


def test_damaged_files_decode_alike_in_every_set_up(ffmpeg, tmp_path):
    """An MP3, an OGG and a FLAC file with damage in them: ffmpeg decodes each to its end,
    skipping what it cannot decode and saying so on standard error, and exits with 0; each
    gives what it decoded, the same wherever its status is lost."""
    wav = write_wav(tmp_path / "speech.wav", loud_then_quiet(6.0))
    files = []
    for ext in ("mp3", "ogg", "flac"):
        clean = tmp_path / f"speech.{ext}"
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(wav), str(clean)],
                       check=True, timeout=60)
        files.append(damaged(clean))
    seen = {how: run_with([sys.executable, "-c", DECODE_EACH, *files], how)
            for how in SET_UPS}
    for how in SET_UPS:
        assert seen[how].returncode == 0, seen[how].stderr
    decoded = [json.loads(seen[how].stdout) for how in SET_UPS]
    assert decoded[1] == decoded[2] == decoded[0]
    for (length, _), path in zip(decoded[0], files):
        assert isinstance(length, int) and 0 < length <= 2 * 6 * SR, path


def ffmpeg_of(pid):
    """The pid of the ffmpeg child of process `pid`, or None."""
    return next((p for p, name in children_of(pid).items() if name == "ffmpeg"), None)


def written(pid):
    """The bytes process `pid` has written so far (its output, mostly)."""
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


@pytest.mark.parametrize("how", SET_UPS)
def test_ffmpeg_killed_mid_decoding_fails_the_render(how, tmp_path, combined_bundle, long_mp3):
    """ffmpeg, killed from outside with a part of its audio written, gives no video, only the
    error, also where its status is lost; the detail says how it ended where that is known."""
    out = tmp_path / "out.mp4"
    proc = subprocess.Popen(with_sigchld([sys.executable, "-m", "vorlane", "render", "--detail",
                                          combined_bundle, long_mp3, out], how),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    decoder = None
    try:
        deadline = time.monotonic() + 120
        while decoder is None or written(decoder) < (1 << 20):
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            decoder = decoder or ffmpeg_of(proc.pid)
            time.sleep(0.001)
        os.kill(decoder, signal.SIGSTOP)
        # Far from its end: ten minutes of audio are 19.2 MB of PCM.
        assert written(decoder) < 16 << 20
        os.kill(decoder, signal.SIGKILL)
        _, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 1, err
    assert err.startswith("vorlane: could not read that audio\n"), err
    # A reaping handler runs on the main thread, which may reap ffmpeg first.
    killed = "detail: ffmpeg was killed by signal 9 (SIGKILL)\n"
    lost = "detail: ffmpeg ended before the end of the file (its exit status is not known)\n"
    assert err.endswith({"default": (killed,), "ignored": (lost,), "reaping": (killed, lost)}[how])
    assert not out.exists()


# ---- PyAV, without the ffmpeg program ----------------------------------------------------------

def test_only_the_first_audio_stream_is_decoded(vopen, no_ffmpeg, tmp_path):
    first, second = speech(0.8, seed=1), speech(0.5, seed=2)
    path = write_media(tmp_path / "two.mkv", [first, second])
    assert vopen._pcm(str(path)) == first.tobytes()


def test_a_video_file_gives_its_sound_track(vopen, no_ffmpeg, tmp_path):
    samples = speech(0.6, seed=4)
    path = write_media(tmp_path / "clip.mkv", [samples], video_frames=12)
    assert vopen._pcm(str(path)) == samples.tobytes()


@pytest.mark.parametrize("make, detail", [
    (lambda p: write_media(p / "silent.mkv", [], video_frames=5), None),
    (lambda p: write_wav(p / "empty.wav", np.zeros(0, np.int16)), "no audio in that file"),
])
def test_files_without_audio_cannot_be_read(vopen, no_ffmpeg, tmp_path, make, detail):
    with pytest.raises(Failed) as e:
        vopen._pcm(str(make(tmp_path)))
    assert_unreadable(e.value)
    assert isinstance(e.value.detail, Exception)
    if detail is not None:
        assert isinstance(e.value.detail, ValueError) and str(e.value.detail) == detail


def test_without_pyav_files_cannot_be_read_and_the_import_is_tried_again(vopen, no_ffmpeg,
                                                                         tmp_path, monkeypatch):
    samples = speech(0.2)
    path = str(write_wav(tmp_path / "s.wav", samples))
    for name in [n for n in sys.modules if n == "av" or n.startswith("av.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setattr(sys, "meta_path", [Refuse("av")] + sys.meta_path)
    for _ in range(2):
        with pytest.raises(Failed) as e:
            vopen._pcm(path)
        assert_unreadable(e.value)
        assert isinstance(e.value.detail, ImportError)
    monkeypatch.undo()
    assert vopen._pcm(path) == samples.tobytes()


def test_decode_gives_every_sample_the_resampler_held_back(vopen, tmp_path):
    n = 44100 + 37
    path = write_wav(tmp_path / "odd.wav", speech(n / 44100, rate=44100), rate=44100)
    pcm = vopen._decode(str(path))
    assert abs(len(pcm) // 2 - round(n * SR / 44100)) <= 1


def test_paths_are_taken_from_path_objects(vopen, no_ffmpeg, tmp_path):
    samples = speech(0.3)
    path = write_wav(tmp_path / "p.wav", samples)
    assert vopen._pcm(Path(path)) == samples.tobytes()
