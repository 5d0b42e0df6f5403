"""The marlow-2 engine on the demo bundle, through the real render host program, as frames and
as an MP4 file."""
import hashlib
import os
import shutil
import signal
import time

import numpy as np
import pytest

import vorlane
from _render_util import SPF, check_demo_mp4, follows_loudness, loud_then_quiet, speech, \
    voice_lag
from cache_util import cache  # noqa: F401 (fixture: an isolated cache)
from vorlane._errors import Failed, InvalidAvatar
from vorlane._mp4 import _PROGRESS
from vorlane._marlow2 import Marlow2Engine
from vorlane._marlow2._client import END, HostClient


@pytest.fixture(scope="module")
def engine(combined_bundle):
    eng = Marlow2Engine(str(combined_bundle))
    yield eng
    eng.close()


@pytest.fixture
def avatar(vopen, engine):
    # Not released: the module's engine outlives each test's avatar.
    a = vopen.Avatar(engine, "marlow2")
    yield a
    a._closed = True


def test_frames_of_speech(avatar, engine):
    pcm = loud_then_quiet(3.3)  # 52800 samples: 66 frames
    pictures = list(avatar.render(pcm))
    assert len(pictures) == 66 == -(-pcm.size // SPF)
    assert all(p.shape == (720, 416, 3) and p.dtype == np.uint8 for p in pictures)
    assert follows_loudness(pictures) and voice_lag(pictures, pcm) == -1
    # the slots before the stream's first picture, and its repeat, show that picture
    assert all(np.array_equal(pictures[0], p) for p in pictures[1:5])
    assert not np.array_equal(pictures[4], pictures[5])
    assert engine.frames_per_second == 20
    assert engine.stop_reason == "end-marker (all audio rendered)"
    assert avatar._render_stats.frames == 66


def test_chunks_of_any_size_give_the_same_pictures(avatar):
    pcm = loud_then_quiet(2.0)
    whole = list(avatar.render(pcm))
    raw = pcm.tobytes()
    cuts = [0, 1, 4097, 30001, 30002, 55555, len(raw)]  # odd cuts split samples in two
    pieces = [raw[a:b] for a, b in zip(cuts, cuts[1:])] + [b""]
    streamed = list(avatar.render(iter(pieces)))
    assert len(streamed) == len(whole) == 40
    assert all(np.array_equal(a, b) for a, b in zip(whole, streamed))


@pytest.mark.parametrize("tail", [100, 800])
def test_a_stream_whose_end_comes_late_is_not_cut_too_long(engine, tail):
    # 44000 samples complete the host's second chunk, whose pictures reach two frames further
    # than that audio; the stream then ends 100 or 800 samples later, in a later piece.
    pcm = speech((44000 + tail) / 16000, seed=7).tobytes()

    def pieces():
        yield pcm[:88000]
        # Until the host has rendered its second chunk, so its pictures are there already.
        for _ in range(3000):
            if engine._host.pictures_ready() >= 21 + 32:
                break
            time.sleep(0.01)
        yield pcm[88000:]

    frames = list(engine.frames(pieces()))
    assert len(frames) == -(-len(pcm) // 2 // SPF) == 56
    assert engine.stop_reason == "end-marker (all audio rendered)"


def test_no_audio_gives_no_frames(engine):
    assert list(engine.frames(iter([b"", b""]))) == []
    assert engine.stop_reason == "no-audio"


def test_an_interrupted_render_leaves_the_next_one_clean(avatar, engine):
    pcm = loud_then_quiet(4.0)
    frames = avatar.render(pcm)
    first = [next(frames) for _ in range(30)]
    frames.close()  # the render loop interrupts the engine
    assert engine.stop_reason == "unfinished"
    again = list(avatar.render(pcm))
    assert len(again) == 80
    assert all(np.array_equal(a, b) for a, b in zip(first, again))


def test_the_host_runs_a_bounded_way_ahead_of_a_slow_caller(engine):
    pcm = speech(12.0, seed=5)
    due = []
    for _ in engine.frames(iter([pcm.tobytes()])):
        due.append(engine._host.pictures_due())
    assert len(due) == 240
    # three chunks ahead, and a step may complete one more; without a limit all 240 come due
    assert max(due) <= 128


def test_an_mp4_of_the_speech(avatar, tmp_path):
    pcm = loud_then_quiet(4.1)
    target = tmp_path / "speech.mp4"
    assert avatar.render(pcm, out_mp4=target) == str(target)
    check_demo_mp4(target, pcm)


def test_a_bundle_the_host_refuses(tmp_path, combined_bundle):
    bundle = tmp_path / "bad"
    bundle.mkdir()
    (bundle / "canon.bin").write_bytes(b"\0" * 16)
    (bundle / "combined_litert.tflite").write_bytes(
        (combined_bundle / "combined_litert.tflite").read_bytes())
    with pytest.raises(InvalidAvatar) as e:
        Marlow2Engine(str(bundle))
    assert str(e.value) == "that is not a usable avatar"
    assert e.value.detail == "FATAL: canon.bin has 4 floats, expected 74880"
    assert e.value.__cause__ is None and e.value.__suppress_context__


@pytest.mark.parametrize("program", ["missing", "exits"])
def test_a_host_that_cannot_start_fails_the_engine_saying_why(combined_bundle, host_program,
                                                              program):
    from vorlane._session import EngineFailed

    told = host_program(program)
    with pytest.raises(EngineFailed) as e:
        Marlow2Engine(str(combined_bundle))
    assert str(e.value) == "the avatar engine could not start"
    assert told in e.value.detail.splitlines()[0]  # the line that says why


def digests(frames):
    """The frames of a render as digests of their bytes (a long render's frames are not kept)."""
    return [hashlib.sha256(f.tobytes()).hexdigest() for f in frames]


def render_killing_its_host(avatar, pcm, how, out_dir):
    """Renders `pcm` with `avatar`, frame by frame or into an MP4 file in `out_dir` (`how`),
    and kills the render host once the first frame is out; returns the host's pid and what the
    render raised. The speech is long enough that the host cannot have rendered it all by then:
    it is kept a bounded way ahead of the caller."""
    pid = avatar._engine._host.pid
    killed = []

    def kill_once(*progress):
        if not killed:
            os.kill(pid, signal.SIGKILL)
            killed.append(pid)

    with pytest.raises(Exception) as e:
        if how == "frames":
            frames = avatar.render(pcm)
            next(frames)
            kill_once()
            for _ in frames:
                pass
        else:
            token = _PROGRESS.set(kill_once)  # called after each frame written
            try:
                avatar.render(pcm, out_mp4=out_dir / "speech.mp4")
            finally:
                _PROGRESS.reset(token)
    return pid, e.value


def test_a_render_after_the_host_died_starts_a_new_host(tmp_path, cache, combined_bundle,
                                                         gone):
    pcm = speech(8.0)  # 160 frames: the host runs at most 96 pictures ahead
    with vorlane.open(str(combined_bundle)) as fresh:
        want = digests(fresh.render(pcm))
    assert len(want) == 160
    bundle = tmp_path / "avatar"
    shutil.copytree(combined_bundle, bundle)
    out = tmp_path / "out"
    out.mkdir()
    with vorlane.open(str(bundle)) as avatar:
        engine = avatar._engine
        for how in ("frames", "mp4"):  # the new host dies too: its render fails again
            pid, error = render_killing_its_host(avatar, pcm, how, out)
            assert type(error) is Failed and str(error) == "the avatar engine stopped"
            assert error.__cause__ is None and error.__suppress_context__
            assert "killed by signal 9 (SIGKILL)" in error.detail
            assert "ready 416x720 @20fps" in error.detail
            # Nothing is left of the render: the host is gone, and no video nor part of one.
            assert gone(pid) and engine._host.pid == pid and list(out.iterdir()) == []
            assert digests(avatar.render(pcm)) == want  # on a new host
            assert engine._host.pid != pid
        # A host that died while idle is replaced before the render sends anything: the render
        # works. Twice in a row, the second time on the host that the first one started.
        for _ in range(2):
            pid = kill_idle_host(engine)
            assert digests(avatar.render(pcm)) == want
            assert engine._host.pid != pid
        # A new host that cannot start fails its render; the next render tries again.
        kill_idle_host(engine)
        canon = (bundle / "canon.bin").read_bytes()
        (bundle / "canon.bin").write_bytes(b"\0" * 16)
        with pytest.raises(InvalidAvatar) as e:
            list(avatar.render(pcm))
        assert e.value.detail == "FATAL: canon.bin has 4 floats, expected 74880"
        (bundle / "canon.bin").write_bytes(canon)
        assert digests(avatar.render(pcm)) == want
        host = engine._host
    assert gone(host.pid)


def kill_idle_host(engine):
    """Kills the engine's render host between renders and waits until the process has ended
    whole (its client's threads may not have seen it yet); returns its pid."""
    pid = engine._host.pid
    os.kill(pid, signal.SIGKILL)
    deadline = time.monotonic() + 30.0
    while not ended_whole(pid):
        assert time.monotonic() < deadline, "the killed host did not end"
        time.sleep(0.01)
    return pid


def ended_whole(pid):
    """Whether child `pid` has ended with all its threads: it can be waited for, or has been.
    (A killed process's first thread shows as a zombie while the others are still ending.)"""
    try:
        return os.waitid(os.P_PID, pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None
    except ChildProcessError:  # reaped already
        return True


def test_a_reset_drops_audio_not_yet_written(combined_bundle):
    """The host is paused while the requests are queued and the stream is reset, so that it
    can have read none of them, however long the two steps take: what it reads once it goes on
    is the piece that was being written, then the new stream's."""
    host = HostClient(str(combined_bundle))
    try:
        pid = host.pid
        before = _bytes_read(pid)
        old = np.zeros(40 * 25600, np.float32)  # 4 MB of requests
        os.kill(pid, signal.SIGSTOP)
        try:
            host.send(old)
            host.reset()
        finally:
            os.kill(pid, signal.SIGCONT)
        host.send(speech(1.6, seed=6).astype(np.float32) / 32768)  # 25600 samples
        host.flush()
        pictures = 0
        while host.take(60.0) is not END:
            pictures += 1
        assert pictures == 21 + 32  # the flush renders chunks 0 and 1 of the new stream
        assert _bytes_read(pid) - before < 1_000_000
    finally:
        host.close()


def _bytes_read(pid):
    with open(f"/proc/{pid}/io") as f:
        return int(next(line for line in f if line.startswith("rchar:")).split()[1])
