"""The package where a seccomp profile refuses pidfds (EPERM, or ENOSYS as old kernels answer),
or refuses only to signal through them: a WAV and an MP3 file render to the frames rendered
here, from a program and from the command line; a live stream shows those frames, and its
`shutdown()`, with its host frozen, ends within bounds and leaves no host; and a Ctrl-C of the
command line while ffmpeg decodes an MP3 file ends it, and ffmpeg."""
import hashlib
import json
import os
import signal
import subprocess
import sys
import time
import wave
from pathlib import Path

import numpy as np
import pytest

import _seccomp
from _support import children_of, speech
from vorlane import _open

TESTS = Path(__file__).resolve().parent.parent
CONFINE = [sys.executable, str(TESTS / "_seccomp.py")]

pytestmark = pytest.mark.skipif(_seccomp.supported() is not None,
                                reason=str(_seccomp.supported()))


def digest(frames):
    return [len(frames), hashlib.sha256(b"".join(f.tobytes() for f in frames)).hexdigest()]


# argv: the tests' folder, the demo bundle, a WAV file, an MP3 file, a folder for videos.
# Renders both files offline and from the command line, then streams the WAV file's speech live
# and shuts the avatar down with its host frozen; prints what it saw as one JSON object.
PROGRAM = """
import asyncio, hashlib, json, os, signal, sys, time
sys.path.insert(0, sys.argv[1])
import numpy as np
import vorlane
from vorlane import __main__ as command, _open
from vorlane._avatar import AsyncAvatar
from vorlane._marlow2 import _client
from _support import children_running, utterance_pictures

bundle, wav, mp3, videos = sys.argv[2:]
seen = {}
with vorlane.open(bundle) as avatar:
    for name, path in (("wav", wav), ("mp3", mp3)):
        frames = list(avatar.render(path))
        seen[name] = [len(frames),
                      hashlib.sha256(b"".join(f.tobytes() for f in frames)).hexdigest()]
for name, path in (("wav", wav), ("mp3", mp3)):
    out = os.path.join(videos, name + ".mp4")
    seen["command " + name] = [command.main(["render", bundle, path, out]), os.path.isfile(out)]

offline = list(vorlane.open(bundle).render(wav))
_client._CLOSE_WAIT_S = 1.0  # the grace before a host that does not end is killed

async def live():
    a = await AsyncAvatar.create(model_path=bundle, output_size=None)
    pid = a._runtime._host.pid
    try:
        await a.push_audio(_open._pcm(wav), 16000)
        ticks = await utterance_pictures(a)
        os.kill(pid, signal.SIGSTOP)  # it never ends by itself now
        start = time.monotonic()
        await a.shutdown()
        took = time.monotonic() - start
    finally:
        await a.shutdown()
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass  # killed, and reaped
    return ([f.frame_index for f in ticks] == list(range(len(offline))),
            all(np.array_equal(f.bgr_image[..., ::-1], offline[f.frame_index]) for f in ticks),
            took)
seen["live"] = asyncio.run(live())
seen["left"] = children_running()
print(json.dumps(seen))
"""


@pytest.fixture(scope="module")
def speech_files(tmp_path_factory):
    """(a WAV file of speech, the same speech as an MP3 file)."""
    if subprocess.run(["which", "ffmpeg"], capture_output=True).returncode != 0:
        pytest.skip("the ffmpeg program is not installed")
    folder = tmp_path_factory.mktemp("speech")
    wav, mp3 = folder / "speech.wav", folder / "speech.mp3"
    with wave.open(str(wav), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes((np.clip(speech(32000, seed=5) * 3.0, -1, 1) * 32767).astype(np.int16)
                      .tobytes())
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-i", str(wav), str(mp3)],
                   check=True, timeout=60)
    return wav, mp3


@pytest.mark.parametrize("how", _seccomp.HOWS)
def test_renders_and_streams_where_pidfds_are_refused(how, tmp_path, combined_bundle,
                                                      speech_files, offline_render):
    wav, mp3 = speech_files
    done = subprocess.run([*CONFINE, how, sys.executable, "-c", PROGRAM, str(TESTS),
                           str(combined_bundle), str(wav), str(mp3), str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.splitlines()[-1])  # after the command's own lines
    for name, path in (("wav", wav), ("mp3", mp3)):
        pcm = np.frombuffer(_open._pcm(str(path)), np.int16)
        assert seen[name] == digest(offline_render(pcm)), name
        assert seen["command " + name] == [0, True], name
    in_order, equal, took = seen["live"]
    assert in_order and equal
    # Its host killed after the grace of a second, as where pidfds are granted; the shutdown
    # once waited for its end for ten seconds, and left it.
    assert took < 8.0, took
    assert seen["left"] == []


@pytest.mark.parametrize("how", _seccomp.HOWS)
def test_a_ctrl_c_while_ffmpeg_decodes_ends_the_command(how, tmp_path, combined_bundle,
                                                        long_mp3):
    """ffmpeg, stopped as it decodes, would fill its pipe and wait for ever: the Ctrl-C ends the
    command with the interrupt's status, and ffmpeg with it."""
    proc = subprocess.Popen([*CONFINE, how, sys.executable, "-m", "vorlane", "render",
                             str(combined_bundle), str(long_mp3), str(tmp_path / "out.mp4")],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    ffmpeg = None
    try:
        deadline = time.monotonic() + 120
        while ffmpeg is None:
            assert proc.poll() is None and time.monotonic() < deadline, proc.communicate()
            ffmpeg = next((p for p, name in children_of(proc.pid).items() if name == "ffmpeg"),
                          None)
            time.sleep(0.001)
        os.kill(ffmpeg, signal.SIGSTOP)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
        if ffmpeg is not None and os.path.exists(f"/proc/{ffmpeg}"):
            os.kill(ffmpeg, signal.SIGKILL)
    assert proc.returncode == 128 + signal.SIGINT, err
    assert not os.path.exists(f"/proc/{ffmpeg}")  # killed and reaped
    assert not (tmp_path / "out.mp4").exists()
