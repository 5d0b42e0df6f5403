"""End to end: `vorlane.open` and `python -m vorlane render` on avatars of every family."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import zipfile

import numpy as np
import pytest

import vorlane
from _render_util import (check_demo_mp4, loud_then_quiet, read_mp4, speech, within_tolerance,
                          write_wav)
from _support import with_signals
from cache_util import cache, imx_tool, op  # noqa: F401 (fixtures: an isolated cache)

DEMO = ("canon.bin", "combined_litert.tflite")


@pytest.fixture
def demo(tmp_path, combined_bundle):
    """The demo bundle, which has no manifest, as a directory, an IMX file and a zip file."""
    members = [(name, (combined_bundle / name).read_bytes()) for name in DEMO]
    imx_tool.write_imx(str(tmp_path / "demo.imx"), members)
    with zipfile.ZipFile(tmp_path / "demo.zip", "w") as z:
        for name, data in members:
            z.writestr(name, data)
    return {"directory": str(combined_bundle), "imx": str(tmp_path / "demo.imx"),
            "zip": str(tmp_path / "demo.zip")}


@pytest.mark.parametrize("form", ["directory", "imx", "zip"])
def test_the_demo_avatar_renders_an_mp4_that_follows_the_voice(demo, tmp_path, cache, op, form):
    pcm = loud_then_quiet(3.3)
    target = tmp_path / f"{form}.mp4"
    with vorlane.open(demo[form]) as avatar:
        assert avatar._engine_id == "marlow2"
        assert avatar.render(pcm, out_mp4=target) == str(target)
    check_demo_mp4(target, pcm)


@pytest.fixture
def family(tmp_path, make_model):
    """An avatar of each calder family: a description, a directory, a zip and an IMX file."""
    def manifest(engine):
        return json.dumps({"engine": engine, "frame_width": 96, "frame_height": 128}).encode()

    light = tmp_path / "light"
    light.mkdir()
    (light / "manifest.json").write_bytes(manifest("calder2-light"))
    with zipfile.ZipFile(tmp_path / "golden.zip", "w") as z:
        z.writestr("manifest.json", manifest("calder2-golden"))
    imx_tool.write_imx(str(tmp_path / "unified.imx"), [("manifest.json",
                                                        manifest("calder2-unified"))])
    return {"calder1": str(make_model("calder1", frame_width=96, frame_height=128)),
            "calder2-light": str(light), "calder2-golden": str(tmp_path / "golden.zip"),
            "calder2-unified": str(tmp_path / "unified.imx")}


@pytest.mark.parametrize("engine_id, frames, stop", [
    ("calder1", 50, None),  # 640-sample ticks; no flush, so every whole tick
    ("calder2-light", 41, "idle-frame (avatar returned to rest)"),  # 800-sample frames, rounded up
    ("calder2-golden", 41, "idle-frame (avatar returned to rest)"),
    ("calder2-unified", 51, "end of audio"),  # 640-sample ticks, rounded up
])
def test_every_family_renders_through_open(family, cache, op, engine_id, frames, stop):
    pcm = speech(2.02)
    with vorlane.open(family[engine_id]) as avatar:
        pictures = list(avatar.render(pcm))
        assert avatar._engine_id == engine_id
        assert getattr(avatar._engine, "stop_reason", None) == stop
    assert len(pictures) == frames
    assert all(p.shape == (128, 96, 3) and p.dtype == np.uint8 for p in pictures)


def test_a_session_avatar_renders_an_mp4(family, cache, op, tmp_path):
    target = tmp_path / "light.mp4"
    with vorlane.open(family["calder2-light"]) as avatar:
        avatar.render(speech(1.5), out_mp4=target)
    width, height, rate, pictures, seconds = read_mp4(target)
    assert (width, height, rate, len(pictures)) == (96, 128, 20, 30)
    assert seconds == pytest.approx(1.5, abs=0.07)


def run_cli(*args, cwd):
    return subprocess.run([sys.executable, "-m", "vorlane", "render", *args], cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def test_the_command_line_renders_next_to_the_caller(tmp_path, combined_bundle):
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg program is not installed")  # PyAV would decode it otherwise
    pcm = loud_then_quiet(2.5)
    (tmp_path / "in").mkdir()
    write_wav(tmp_path / "in" / "speech.wav", pcm)
    out = run_cli(str(combined_bundle), "in/speech.wav", cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (0, "wrote speech.mp4\n", "")
    check_demo_mp4(tmp_path / "speech.mp4", pcm)


def test_the_command_line_never_writes_over_its_audio(tmp_path, combined_bundle):
    talk = write_wav(tmp_path / "talk.mp4", speech(0.5))  # the default video name is its own
    before = talk.read_bytes()
    out = run_cli(str(combined_bundle), "talk.mp4", cwd=tmp_path)
    assert (out.returncode, out.stdout, out.stderr) == (
        1, "", "vorlane: the video would replace the audio it is made from: give it another "
               "name (--detail shows the technical detail)\n")
    assert talk.read_bytes() == before and not list(tmp_path.glob(".*.part"))


@pytest.mark.parametrize("case, status, lines", [
    ("missing avatar", 1, ["vorlane: no avatar at nowhere"]),
    ("service code", 1, ["vorlane: ABCDE12345 names an avatar held by the service, and this "
                         "package cannot fetch avatars: give the path of an avatar file or "
                         "directory on this machine, or render it in the cloud with the Video "
                         "API (POST /v1/video/generate)."]),
    ("missing audio", 1, ["vorlane: no audio at missing.wav"]),
    ("refused bundle", 1, ["vorlane: that is not a usable avatar",
                           "vorlane: detail: FATAL: canon.bin has 4 floats, expected 74880"]),
    ("damaged manifest", 1, ["vorlane: that is not a usable avatar",
                             "vorlane: detail: JSONDecodeError('Expecting value: line 1 column 1 "
                             "(char 0)')"]),
    ("damaged zip", 1, ["vorlane: that is not a usable avatar (--detail shows the technical "
                        "detail)"]),
    ("no folder", 1, ["vorlane: could not write that video (--detail shows the technical "
                      "detail)"]),
    ("no folder, detail", 1, ["vorlane: could not write that video",
                              "vorlane: detail: FileNotFoundError(2, 'No such file or "
                              "directory')"]),
    ("directory", 1, ["vorlane: could not write that video: videos names a directory, not a "
                      "file (--detail shows the technical detail)"]),
    ("no command", 2, None),
])
def test_the_command_line_fails_cleanly(tmp_path, combined_bundle, case, status, lines):
    write_wav(tmp_path / "speech.wav", speech(0.5))
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "canon.bin").write_bytes(b"\0" * 16)
    shutil.copy(combined_bundle / "combined_litert.tflite", bad)
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "manifest.json").write_text("engine = calder2-light")
    with zipfile.ZipFile(tmp_path / "avatar.zip", "w") as z:
        z.writestr("manifest.json", '{"engine": "calder2-light"}')
    data = (tmp_path / "avatar.zip").read_bytes()
    (tmp_path / "avatar.zip").write_bytes(data.replace(b"PK\x01\x02", b"PK\x01\x00"))
    args = {"missing avatar": ["nowhere", "speech.wav"],
            "service code": ["ABCDE12345", "speech.wav"],
            "missing audio": [str(combined_bundle), "missing.wav"],
            "refused bundle": ["bad", "speech.wav", "--detail"],
            "damaged manifest": ["notes", "speech.wav", "--detail"],
            "damaged zip": ["avatar.zip", "speech.wav"],
            "no folder": [str(combined_bundle), "speech.wav", "videos/speech.mp4"],
            "no folder, detail": [str(combined_bundle), "speech.wav", "videos/speech.mp4",
                                  "--detail"],
            "directory": [str(combined_bundle), "speech.wav", "videos"]}.get(case)
    if case == "directory":
        (tmp_path / "videos").mkdir()
    if args is None:
        out = subprocess.run([sys.executable, "-m", "vorlane"], cwd=tmp_path,
                             capture_output=True, text=True, timeout=120)
    else:
        out = run_cli(*args, cwd=tmp_path)
    assert out.returncode == status and out.stdout == "" and "Traceback" not in out.stderr
    if lines is not None:
        assert out.stderr.splitlines() == lines
    assert not list(tmp_path.glob("*.mp4")) and not list(tmp_path.glob(".*.part"))


def children_of(pid):
    """Process ids whose parent is `pid`."""
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rpartition(")")[2].split()
            except OSError:
                continue  # ended meanwhile
            if int(fields[1]) == pid:
                found.append(int(name))
    return found


@pytest.fixture(scope="module")
def long_speech(tmp_path_factory):
    """Speech long enough that a render of it is under way for several seconds."""
    path = tmp_path_factory.mktemp("long") / "long.wav"
    write_wav(path, np.tile(speech(5.0), 24))  # two minutes
    return path


@pytest.fixture(scope="module")
def speech_20s(tmp_path_factory):
    """Speech whose render is under way for a few seconds, short enough to be let run to its
    end."""
    path = tmp_path_factory.mktemp("speech") / "speech.wav"
    write_wav(path, np.tile(speech(5.0), 4))
    return path


def render_under_way(cwd, avatar, audio, *flags, ignored=()):
    """Starts `python -m vorlane render` of `avatar` and `audio` into out.mp4 in `cwd`, with
    SIGINT, SIGTERM and SIGHUP at their default dispositions but for those `ignored`, in a
    process group of its own (a terminal's job), and returns it, once it is under way (the
    render host runs and the temporary video has frames in it), with the pids of its render
    hosts."""
    proc = subprocess.Popen(with_signals([sys.executable, "-m", "vorlane", "render", str(avatar),
                                          str(audio), "out.mp4", *flags], ignored),
                            cwd=cwd, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not ([p for p in cwd.glob(".out.mp4.*.part") if p.stat().st_size > 0]
                   and children_of(proc.pid)):
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.02)
    except BaseException:
        proc.kill()
        proc.wait()
        raise
    return proc, children_of(proc.pid)


def ended(proc, timeout=60):
    """(standard output, standard error) of `proc` once it has ended; it is killed when it has
    not ended within `timeout` seconds."""
    try:
        return proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT])
def test_a_signal_stops_the_command_line_and_leaves_nothing_behind(tmp_path, combined_bundle,
                                                                   long_speech, gone, signum):
    proc, hosts = render_under_way(tmp_path, combined_bundle, long_speech)
    proc.send_signal(signum)
    out, err = ended(proc)
    assert (proc.returncode, out) == (128 + signum, "") and "Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == []  # neither the video nor a part
    assert all(gone(pid) for pid in hosts)


# A signal ignored as the command starts, sent to its whole process group as a terminal's hang-up
# or Ctrl-C is (the render host inherits the ignoring), lets the render run to its end; one not
# ignored still stops it.
@pytest.mark.parametrize("ignored, sent, status", [
    (signal.SIGHUP, [signal.SIGHUP], 0),  # under nohup, a hang-up
    (signal.SIGINT, [signal.SIGINT], 0),  # a shell's background job, a Ctrl-C at its terminal
    (signal.SIGHUP, [signal.SIGHUP, signal.SIGTERM], 128 + signal.SIGTERM),
], ids=["nohup", "background", "nohup-then-kill"])
def test_a_signal_ignored_as_the_command_starts_stays_ignored(tmp_path, combined_bundle,
                                                              speech_20s, gone, ignored, sent,
                                                              status):
    proc, hosts = render_under_way(tmp_path, combined_bundle, speech_20s, ignored=[ignored])
    for signum in sent:
        if signum == ignored:
            os.killpg(proc.pid, signum)
        else:
            proc.send_signal(signum)
    assert list(tmp_path.glob(".out.mp4.*.part"))  # the signals came while it rendered
    out, err = ended(proc)
    assert proc.returncode == status and "Traceback" not in err, err
    assert all(gone(pid) for pid in hosts)
    if status:
        assert (out, sorted(tmp_path.iterdir())) == ("", [])
        return
    assert out == "wrote out.mp4\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["out.mp4"]
    _, _, _, pictures, seconds = read_mp4(tmp_path / "out.mp4")
    assert within_tolerance(len(pictures), 20 * 16000) and abs(seconds - 20) < 0.07


# An ffmpeg that decodes a 16 kHz mono WAV file once the file named by $GO exists, having made
# the file named by $STARTED, and says on its progress pipe that it decoded the whole file; and
# that ends at SIGINT or SIGTERM, by handlers that it sets, as the real one does, also where it
# was started with them ignored.
HELD_FFMPEG = """\
import os, signal, sys, time, wave
for signum in (signal.SIGINT, signal.SIGTERM):
    signal.signal(signum, lambda *args: os._exit(255))
open(os.environ["STARTED"], "w").close()
while not os.path.exists(os.environ["GO"]):
    time.sleep(0.01)
with wave.open(sys.argv[sys.argv.index("-i") + 1]) as w:
    sys.stdout.buffer.write(w.readframes(w.getnframes()))
os.write(3, b"progress=end\\n")  # on its progress pipe: it decoded the whole file
"""


def test_a_signal_ignored_as_the_command_starts_does_not_end_its_ffmpeg(tmp_path, combined_bundle):
    """A Ctrl-C at the terminal of a script's background job while ffmpeg decodes its audio
    file: ffmpeg, which would end at it, is out of its reach, and the render runs to its end."""
    bindir, work = tmp_path / "bin", tmp_path / "work"
    bindir.mkdir(), work.mkdir()
    (bindir / "ffmpeg").write_text(f"#!{sys.executable}\n{HELD_FFMPEG}")
    (bindir / "ffmpeg").chmod(0o755)
    audio = write_wav(tmp_path / "speech.wav", speech(2.0))
    started, go = tmp_path / "started", tmp_path / "go"
    env = dict(os.environ, PATH=f"{bindir}{os.pathsep}{os.environ['PATH']}", STARTED=str(started),
               GO=str(go))
    proc = subprocess.Popen(with_signals([sys.executable, "-m", "vorlane", "render",
                                          str(combined_bundle), str(audio), "out.mp4"],
                                         [signal.SIGINT]),
                            cwd=work, env=env, start_new_session=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while not started.exists():
            assert proc.poll() is None and time.monotonic() < deadline, proc.stderr.read()
            time.sleep(0.02)
        os.killpg(proc.pid, signal.SIGINT)
    finally:
        go.touch()  # the decoding ends, whatever came before
        out, err = ended(proc)
    assert (proc.returncode, out, err) == (0, "wrote out.mp4\n", "")
    assert within_tolerance(len(read_mp4(work / "out.mp4")[3]), 2 * 16000)


# The detail's first line says which of the client's threads found the host gone first: the
# reader ("the render host stopped") or the writer ("... stopped reading its requests (...)").
@pytest.mark.parametrize("flags, lines", [
    ((), [r"vorlane: the avatar engine stopped \(--detail shows the technical detail\)"]),
    (("--detail",), [r"vorlane: the avatar engine stopped",
                     r"vorlane: detail: the render host stopped( reading its requests \(\w+\))?: "
                     r"it was killed by signal 9 \(SIGKILL\)"]),
])
def test_a_render_whose_host_dies_fails_in_one_line(tmp_path, combined_bundle, long_speech,
                                                     gone, flags, lines):
    proc, hosts = render_under_way(tmp_path, combined_bundle, long_speech, *flags)
    assert len(hosts) == 1
    os.kill(hosts[0], signal.SIGKILL)
    out, err = ended(proc)
    assert (proc.returncode, out) == (1, "")
    got = err.splitlines()[:2]
    assert len(got) == len(lines) and all(re.fullmatch(p, g) for p, g in zip(lines, got)), got
    assert sorted(p.name for p in tmp_path.iterdir()) == []
    assert gone(hosts[0])
