"""The marlow2 runtime on the demo bundle, through the real render host program."""
import gc
import hashlib
import json
import os
import re
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vorlane
from _support import ignoring_sigchld
from vorlane import _core
from vorlane._avatar import AsyncAvatar
from vorlane._core import _m2
from vorlane._errors import InvalidAvatar
from vorlane._exceptions import EngineStoppedError, ModelLoadError
from vorlane._marlow2 import _client
from vorlane._marlow2._client import END, BundleFault, HostClient, HostError

SLICE = 25600


def loud_then_quiet(speech, seconds):
    """Speech-like audio whose loudness alternates every 0.8 s: loud, silent, loud, ..."""
    pcm = speech(16000 * seconds, seed=3) * 3.0
    pcm[(np.arange(pcm.size) // 12800) % 2 == 1] = 0.0
    return pcm


def dark_pixels(picture):
    """Pixels of the eyes and the mouth; the mouth opens with loudness."""
    return int((picture.max(axis=2) < 100).sum())


def compose_all(rt, pcm):
    """Composes ticks of `pcm` until the runtime refuses: (ticks composed, the refusal)."""
    n = 0
    while True:
        try:
            rt.tick_compose_to_size(pcm, -1, 640, 360)
        except ValueError as e:
            return n, str(e)
        n += 1


@pytest.fixture(scope="module")
def m2(combined_bundle):
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    yield rt
    rt.close()


@pytest.mark.asyncio
async def test_create_loads_the_demo_bundle_as_marlow2(combined_bundle):
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    try:
        assert a._engine_id == "marlow2" and a._is_v2_stream() and a._is_m2_stream()
        assert (a.fps, a.samples_per_tick, a.frame_width, a.frame_height) == (20, 800, 416, 720)
        first = a.get_first_frame()  # the resting picture, rendered when the runtime started
        assert first.shape == (720, 416, 3) and first.dtype == np.uint8
        assert first is a._runtime.get_source_frame(0) and a._runtime.samples_for_chunk(1) == 44000
        host = a._runtime._host._link.child
    finally:
        await a.shutdown()
    assert host.wait(timeout=10) and a._runtime is None


def test_ticks_follow_the_chunk_rule_and_pictures_follow_loudness(m2, make_speech):
    speech = make_speech
    m2.reset_stream()
    pcm = loud_then_quiet(speech, 4)
    counts = []
    for start in range(0, pcm.size, SLICE):
        m2.push_audio(pcm[start:start + SLICE])
        counts.append(m2.ticks_available())
    assert counts == [21, 53, 53]  # 64000 samples: chunks 0 and 1; chunk 2 needs 69600
    pictures = [m2.pull_frame(-1)[1] for _ in range(53)]
    assert m2.ticks_available() == 0 and m2.get_source_frame(-1) is pictures[-1]
    assert all(p.shape == (720, 416, 3) and p.flags.c_contiguous for p in pictures)
    m2.end_utterance()  # the flush renders chunk 2 for the last audio
    for _ in range(32):
        pictures.append(m2.pull_frame(-1)[1])
    # tick k shows the audio of tick k - 1 (ticks 0 to 4 the first picture, of tick 2);
    # 16 ticks loud, then 16 silent
    shown = np.maximum(np.arange(len(pictures)) - 1, 2) // 16 % 2 == 0
    shown &= np.arange(len(pictures)) - 1 < 80
    loud = [dark_pixels(p) for p, s in zip(pictures, shown) if s]
    quiet = [dark_pixels(p) for p, s in zip(pictures, shown) if not s]
    assert np.median(loud) > 1.5 * np.median(quiet)
    assert len({p.tobytes() for p in pictures}) > 20


def test_reset_discards_the_old_stream(m2, make_speech):
    speech = make_speech
    m2.reset_stream()
    pcm = speech(SLICE, seed=5)
    m2.push_audio(pcm)
    fresh = [m2.pull_frame(-1)[1] for _ in range(21)]
    m2.push_audio(speech(44000 - SLICE, seed=6))  # 32 more, left unread
    m2.reset_stream()
    m2.reset_stream()  # nothing sent since: does nothing
    m2.push_audio(pcm)
    assert m2.ticks_available() == 21
    again = [m2.pull_frame(-1)[1] for _ in range(21)]
    assert all(np.array_equal(a, b) for a, b in zip(fresh, again))


def test_reset_returns_while_the_host_cannot_answer(m2, make_speech):
    speech = make_speech
    m2.reset_stream()
    m2.push_audio(speech(SLICE))
    pid = m2._host.pid
    os.kill(pid, signal.SIGSTOP)
    try:
        done = threading.Event()
        threading.Thread(target=lambda: (m2.reset_stream(), done.set()), daemon=True).start()
        assert done.wait(10.0), "reset_stream waited for the host"
        assert m2.ticks_available() == 0
    finally:
        os.kill(pid, signal.SIGCONT)
    m2.push_audio(speech(SLICE))
    assert m2.ticks_available() == 21


def test_compose_letterboxes_and_asks_for_audio(m2, make_speech):
    speech = make_speech
    m2.reset_stream()
    pcm = loud_then_quiet(speech, 2)
    with pytest.raises(ValueError, match="status=6"):
        m2.tick_compose_to_size(pcm[:8000], -1, 1280, 720)
    tick, pic = m2.tick_compose_to_size(pcm, -1, 1280, 720)
    assert tick == 0 and pic.shape == (720, 1280, 3)
    assert not pic[:, :432].any() and not pic[:, 848:].any() and pic[:, 432:848].all()
    tick, small = m2.tick_compose_to_size(pcm, -1, 640, 360)  # scaled by one half
    assert tick == 1 and small.shape == (360, 640, 3)
    assert not small[:, :216].any() and small[:, 216:424].all() and not small[:, 424:].any()
    n, refusal = compose_all(m2, pcm)
    assert n == 23 and "status=6" in refusal  # ticks 2 to 24: the rest of chunk 0's slots
    m2.end_utterance()  # while composing: flushed at the next composed tick
    padded = np.concatenate([pcm, np.zeros(16 * 800, np.float32)])
    # ticks 25 to 55: a tick for every 800 samples of the 44800 (the flush renders more)
    n, refusal = compose_all(m2, padded)
    assert n == 31 and "cursor past end" in refusal
    # fewer samples than were sent: refused, never taken for a new message
    with pytest.raises(ValueError, match="fewer than the 44800 of this message already sent"):
        m2.tick_compose_to_size(pcm[:SLICE], -1, 640, 360)
    m2.reset_stream()  # a new message, told: the same speech again gives the same pictures
    again = [m2.tick_compose_to_size(pcm, -1, 1280, 720) for _ in range(2)]
    assert [t for t, _ in again] == [0, 1] and np.array_equal(again[0][1], pic)


def test_composing_keeps_the_host_a_bounded_way_ahead(m2, make_speech):
    m2.reset_stream()
    pcm = loud_then_quiet(make_speech, 10)  # chunks 0 to 5 render without a flush: 185 ticks
    due = []
    for tick in range(185):
        assert m2.tick_compose_to_size(pcm, -1, 64, 36)[0] == tick
        due.append(m2._host.pictures_due())
    assert due[0] == 84  # chunks 0 to 2 were sent, less the picture taken for ticks 0 to 4
    assert max(due) <= _m2._COMPOSE_AHEAD_PICTURES
    with pytest.raises(ValueError, match="status=6"):
        m2.tick_compose_to_size(pcm, -1, 64, 36)
    m2.end_utterance()  # flushed once every sample is sent
    padded = np.concatenate([pcm, np.zeros(16 * 800, np.float32)])
    assert compose_all(m2, padded) == (31, "tick_compose_to_size: cursor past end (tick 216)")


class Starts(list):
    """The render hosts started, as (thread name, client); `tried` holds when each start was
    tried (time.monotonic()), whether or not its program could start."""

    def __init__(self):
        super().__init__()
        self.tried = []


@pytest.fixture
def host_starts(monkeypatch):
    """The render hosts started from here on (a `Starts`)."""
    started = Starts()

    def start(*args, **kw):
        started.tried.append(time.monotonic())
        host = HostClient(*args, **kw)
        started.append((threading.current_thread().name, host))
        return host
    monkeypatch.setattr(_m2, "HostClient", start)
    return started


def test_a_killed_host_fails_its_stream_and_a_new_stream_starts_a_new_host(
        combined_bundle, make_speech, host_starts):
    speech = make_speech
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    try:
        for kill in range(2):  # a host that dies again fails its stream again
            rt.push_audio(speech(SLICE))
            pid = rt._host.pid
            os.kill(pid, signal.SIGKILL)
            with pytest.raises(EngineStoppedError) as e:
                for _ in range(200):  # every call fails once the death is seen; none hangs
                    rt.push_audio(speech(SLICE))
            assert e.value.status == -signal.SIGKILL
            assert "[render-stream-ferrule] warming up" in e.value.detail  # its stderr tail
            for call in (rt.ticks_available, lambda: rt.pull_frame(-1), rt.end_utterance):
                with pytest.raises(EngineStoppedError, match=r"killed by signal 9 \(SIGKILL\)"):
                    call()  # the stream stays failed; no host is started for it
            assert len(host_starts) == kill + 1  # the runtime's first host, then the new ones
            rt.reset_stream()  # a new stream: the dead host is dropped, unwaited, unraised
            assert rt.ticks_available() == 0 and len(host_starts) == kill + 1
            rt.push_audio(speech(SLICE))  # starts a host, for this call only
            assert len(host_starts) == kill + 2 and rt._host.pid != pid
            assert rt.ticks_available() == 21
            rt.pull_frame(-1)
        # Composed: the message whose host died fails; the next message gets a new host.
        rt.reset_stream()
        pcm = loud_then_quiet(speech, 4)
        assert rt.tick_compose_to_size(pcm, -1, 640, 360)[0] == 0
        link = rt._host._link
        os.kill(rt._host.pid, signal.SIGKILL)
        for _ in range(1000):  # until the client sees the host's pipes close (at most 10 s)
            if link.failure is not None:
                break
            time.sleep(0.01)
        with pytest.raises(EngineStoppedError):
            for _ in range(5):  # ticks 1 to 4 were placed with tick 0; tick 5 needs the host
                rt.tick_compose_to_size(pcm, -1, 640, 360)
        with pytest.raises(EngineStoppedError):
            rt.tick_compose_to_size(pcm, -1, 640, 360)  # the message stays failed
        assert len(host_starts) == 3
        rt.reset_stream()
        n, refusal = compose_all(rt, speech(SLICE, seed=9))
        assert n == 25 and "status=6" in refusal and len(host_starts) == 4
    finally:
        rt.close()
    with pytest.raises(EngineStoppedError, match="closed"):
        rt.pull_frame(-1)
    assert all(host._link.child.wait(timeout=10) for _, host in host_starts)


def utterance(rt, pcm):
    """The pictures of one utterance on `rt`, pushed whole and ended, in tick order."""
    rt.reset_stream()
    rt.push_audio(pcm)
    rt.end_utterance()
    return ended_utterance(rt)


def ended_utterance(rt):
    """The pictures of the utterance that the stream of `rt` ended, in tick order, once the host
    has sent them all."""
    pictures = []
    while True:
        n = rt.ticks_available()
        pictures += [rt.pull_frame(-1)[1] for _ in range(n)]
        if not n and not rt.owes_ticks():
            return pictures
        time.sleep(0.01)


def test_a_stream_whose_host_dies_before_it_answers_moves_once_to_a_new_host(
        combined_bundle, make_speech, host_starts, gone, monkeypatch):
    """Nothing of the stream came back from the host, so nothing of it is lost: the stream's
    requests go again to a new host, and it runs on, the same pictures as on a host that lived.
    A new host that dies too, before it answers, fails the stream."""
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    pcm = make_speech(12000, seed=4)  # shorter than a chunk: nothing is owed before the end
    try:
        expected = utterance(rt, pcm)
        assert len(expected) == 25  # the first chunk's ticks
        rt.reset_stream()
        rt.push_audio(pcm)  # returns at once: the host owes nothing yet
        dead = rt._host.pid
        os.kill(dead, signal.SIGKILL)
        rt.end_utterance()
        got = []
        for _ in range(3000):  # until the new host has sent them all (at most 30 s)
            got += [rt.pull_frame(-1)[1] for _ in range(rt.ticks_available())]
            if len(got) >= len(expected):
                break
            time.sleep(0.01)
        assert [g.tobytes() for g in got] == [e.tobytes() for e in expected]
        assert len(host_starts) == 2 and rt._host.pid != dead  # the first host, a new one

        def start_dead(*args, **kw):
            host = HostClient(*args, **kw)
            os.kill(host.pid, signal.SIGKILL)
            return host
        monkeypatch.setattr(_m2, "HostClient", start_dead)
        rt.reset_stream()
        rt.push_audio(pcm)
        os.kill(rt._host.pid, signal.SIGKILL)
        with pytest.raises(EngineStoppedError):
            rt.end_utterance()
            for _ in range(1000):  # until one of the calls finds the new host dead
                rt.owes_ticks()
                rt.ticks_available()
                time.sleep(0.01)
    finally:
        rt.close()


def kill_idle_host(rt):
    """Kills the runtime's host, idle, and returns once the client has seen it dead."""
    host = rt._host
    os.kill(host.pid, signal.SIGKILL)
    for _ in range(1000):  # until its client sees its pipes close (at most 10 s)
        if host.dead() and host._link.failure is not None:
            return
        time.sleep(0.01)
    pytest.fail("the killed host was not seen dead")


def failed_start(rt):
    """The EngineStoppedError of a new stream whose utterance ends while no host can start:
    a missing program fails the end, one that exits at once a call that finds it dead."""
    rt.reset_stream()
    with pytest.raises(EngineStoppedError) as e:
        rt.end_utterance()
        for _ in range(1000):  # until a call finds the new host dead (at most 10 s)
            rt.owes_ticks()
            time.sleep(0.01)
    return e.value


@pytest.mark.parametrize("program", ["missing", "exits"])
def test_failed_starts_wait_longer_each_time_up_to_the_cap_until_a_host_is_ready(
        combined_bundle, make_speech, monkeypatch, host_program, host_starts, program):
    """Each failed start (a missing program, or one that exits before it is ready) fails its
    stream without moving it, and the next start waits: the first wait, doubled at every
    failure in a row up to the cap. A host that gets ready ends the waiting: the next failure
    waits the first wait again."""
    monkeypatch.setattr(_m2, "_START_RETRY_S", 0.1)
    monkeypatch.setattr(_m2, "_START_RETRY_CAP_S", 0.3)
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    host_starts.tried.clear()  # the runtime's first host
    try:
        kill_idle_host(rt)
        told = host_program(program)
        waits, allowed = [], 0.0  # per failure, the wait it set; when the next may start
        for _ in range(4):
            before = time.monotonic()
            assert told in failed_start(rt).detail
            after = time.monotonic()
            assert len(host_starts.tried) == len(waits) + 1  # one start per stream: none moved
            assert host_starts.tried[-1] >= allowed
            allowed = rt._next_start
            waits.append((allowed - after, allowed - before))  # the wait lies between
        for (low, high), wait in zip(waits, [0.1, 0.2, 0.3, 0.3]):
            assert low - 1e-6 <= wait <= high + 1e-6
        host_program(None)
        assert len(utterance(rt, make_speech(12000, seed=4))) == 25  # the first chunk's ticks
        assert len(host_starts.tried) == 5 and host_starts.tried[-1] >= allowed
        kill_idle_host(rt)
        host_program(program)
        before = time.monotonic()
        failed_start(rt)
        assert rt._next_start - time.monotonic() - 1e-6 <= 0.1 <= rt._next_start - before + 1e-6
    finally:
        rt.close()


def speak(rt, pcm, how):
    """Begins a stream on `rt` and gives it `pcm`, short of a chunk, in two requests: pushed,
    or composed (each composed tick then asks for more audio)."""
    rt.reset_stream()
    if how == "pushed":
        rt.push_audio(pcm[:6000])
        rt.push_audio(pcm[6000:])
        return
    for upto in (6000, pcm.size):  # the message's buffer as it grows
        with pytest.raises(ValueError, match="status=6"):
            rt.tick_compose_to_size(pcm[:upto], -1, 416, 720)


def finish(rt, pcm, how):
    """Ends the utterance that `speak` began; its pictures, in tick order."""
    rt.end_utterance()
    if how == "pushed":
        return ended_utterance(rt)
    padded = np.concatenate([pcm, np.zeros(16 * 800, np.float32)])
    pictures = []
    while True:
        try:
            pictures.append(rt.tick_compose_to_size(padded, -1, 416, 720)[1])
        except ValueError as e:
            assert "cursor past end" in str(e)
            return pictures


@pytest.mark.parametrize("how", ["pushed", "composed"])
def test_a_stream_takes_its_speech_while_a_start_waits_and_its_host_gets_all_of_it(
        combined_bundle, make_speech, monkeypatch, host_program, host_starts, how):
    """While the wait after a failed start runs, a stream takes speech that makes no picture
    due at once, without a host; its end waits out the rest of the wait and starts a host,
    which renders the utterance as a host that served it from the start does."""
    monkeypatch.setattr(_m2, "_START_RETRY_S", 0.5)
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    pcm = make_speech(12000, seed=4)
    try:
        speak(rt, pcm, how)
        expected = finish(rt, pcm, how)
        # the first chunk's ticks; composed, a tick for every 800 samples of the padded buffer
        assert len(expected) == {"pushed": 25, "composed": 31}[how]
        kill_idle_host(rt)
        host_program("missing")
        failed_start(rt)
        allowed = rt._next_start
        host_program(None)
        host_starts.tried.clear()
        speak(rt, pcm, how)
        assert host_starts.tried == [] and rt._host is None and rt.ticks_available() == 0
        got = finish(rt, pcm, how)
        assert len(host_starts.tried) == 1 and host_starts.tried[0] >= allowed
        assert [g.tobytes() for g in got] == [e.tobytes() for e in expected]
    finally:
        rt.close()


@pytest.mark.parametrize("ending", ["reset_stream", "close"])
def test_a_reset_or_a_close_ends_the_wait_for_a_host_start_at_once(
        combined_bundle, monkeypatch, host_program, host_starts, start_wait, ending):
    monkeypatch.setattr(_m2, "_START_RETRY_S", 3600.0)  # a wait that only the ending ends
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    host_starts.tried.clear()
    try:
        kill_idle_host(rt)
        host_program("missing")
        failed_start(rt)
        rt.reset_stream()
        waiting, ended = start_wait(rt), []

        def end():
            try:
                rt.end_utterance()
            except EngineStoppedError as e:
                ended.append(str(e))
        worker = threading.Thread(target=end, daemon=True)
        worker.start()
        assert waiting.wait(30.0)
        getattr(rt, ending)()
        worker.join(10.0)
        assert ended == ["the stream ended while its render host was starting"]
        assert len(host_starts.tried) == 1  # the failed one: the ended wait started none
    finally:
        rt.close()


def test_a_refused_bundle_is_a_load_error(combined_bundle, tmp_path):
    bundle = tmp_path / "bad"
    bundle.mkdir()
    (bundle / "canon.bin").write_bytes(b"\0" * 16)
    (bundle / "combined_litert.tflite").write_bytes((combined_bundle /
                                                     "combined_litert.tflite").read_bytes())
    with pytest.raises(ModelLoadError) as e:
        AsyncAvatar()._load_fixture_blocking(str(bundle))
    fault = e.value.__cause__
    assert type(fault) is BundleFault and fault.status == 3
    assert fault.fatal == "FATAL: canon.bin has 4 floats, expected 74880"
    assert "FATAL: canon.bin has 4 floats" in fault.detail and fault.fatal in str(e.value)


LAST_LINES = "the render host's last lines on standard error:"


def said_how_it_ended(error, how, last=None):
    """Checks that the host's error says how it ended: its message matches the pattern `how`,
    and its detail begins with what the message says of the host, then gives the host's last
    lines on standard error, labelled as such, one of them holding `last` (without `last`: no
    such lines, and no label)."""
    import re

    lines = error.detail.splitlines()
    assert re.fullmatch(how, str(error)), str(error)
    assert str(error).endswith(lines[0]), error.detail
    if last is None:
        assert LAST_LINES not in lines, error.detail
    else:
        assert lines[1] == LAST_LINES and any(last in line for line in lines[2:]), error.detail


@pytest.mark.parametrize("program", ["missing", "exits"])
def test_a_host_program_that_cannot_start_is_a_load_error_that_says_why(
        combined_bundle, host_program, program):
    told = host_program(program)
    with pytest.raises(ModelLoadError) as e:
        AsyncAvatar()._load_fixture_blocking(str(combined_bundle))
    assert told in e.value.__cause__.detail
    if program == "missing":
        how, last = r".*: the render host could not be started: .*no-such-program.*", None
    else:
        how = (r'.*: the render host ended before it was ready: it exited with status 126, '
               r'after printing "no room for the models"')
        last = told
    said_how_it_ended(e.value, how, last)
    assert e.value.detail == e.value.__cause__.detail


def killed_mid_utterance(rt, pcm, **_):
    rt.push_audio(pcm)  # the host has answered: the stream never moves
    os.kill(rt._host.pid, signal.SIGKILL)
    for _ in range(200):  # every call fails once the death is seen
        rt.push_audio(pcm)


def stopped_answering(rt, pcm, monkeypatch, **_):
    monkeypatch.setattr(_m2, "_REPLY_TIMEOUT_S", 1.0)
    rt.push_audio(pcm)
    os.kill(rt._host.pid, signal.SIGSTOP)  # killed once the runtime gives it up
    rt.push_audio(pcm)


def cannot_start(program):
    def provoke(rt, host_program, **_):
        kill_idle_host(rt)
        host_program(program)
        raise failed_start(rt)
    return provoke


def test_a_failed_start_reads_one_way_whichever_thread_finds_it(combined_bundle, host_program,
                                                                 make_speech):
    """A host that closes its input and then exits before it was ready: the client's writer
    finds it gone first (its request meets a broken pipe), and the error says what the reader
    would say."""
    host_program("closes")
    client = HostClient(combined_bundle, wait=False)
    try:
        deadline = time.monotonic() + 30
        while os.path.exists(f"/proc/{client.pid}/fd/0"):  # until its input is closed
            assert time.monotonic() < deadline
            time.sleep(0.01)
        client.send(make_speech(SLICE))
        with pytest.raises(HostError) as e:
            client.settle(60.0)
        assert re.fullmatch(r'the render host ended before it was ready: it exited with status '
                            r'126, after printing "no room for the models"', str(e.value))
    finally:
        client.close()


@pytest.mark.parametrize("provoke, how, status, last", [
    (killed_mid_utterance, r"the render host stopped( reading its requests \(\w+\))?: it was "
     r"killed by signal 9 \(SIGKILL\)", -signal.SIGKILL, "[render-stream-ferrule] warming up"),
    (stopped_answering, r"the render host did not answer within 1\.0 s", None,
     "[render-stream-ferrule] warming up"),
    (cannot_start("exits"), r'the render host ended before it was ready: it exited with status '
     r'126, after printing "no room for the models"', 126, "no room for the models"),
    (cannot_start("missing"), r"the render host could not be started: .*no-such-program.*", None,
     None),
], ids=["killed", "stopped answering", "exits at once", "missing"])
def test_a_streams_error_says_how_its_host_ended(combined_bundle, make_speech, monkeypatch,
                                                  host_program, provoke, how, status, last):
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    try:
        rt.reset_stream()
        with pytest.raises(EngineStoppedError) as e:
            provoke(rt, pcm=make_speech(SLICE), monkeypatch=monkeypatch,
                    host_program=host_program)
        assert e.value.status == status
        said_how_it_ended(e.value, how, last)
    finally:
        rt.close()


def test_the_event_loops_look_at_a_hung_host_gives_it_no_time(combined_bundle, make_speech,
                                                               monkeypatch):
    """`owes_ticks()` runs on the event loop: a host that has owed its replies past the reply
    time-out is hung, and the failure is raised without waiting for it to end (once, every
    wait of the error asked up to a second of the loop)."""
    monkeypatch.setattr(_m2, "_REPLY_TIMEOUT_S", 0.5)
    asked = []  # the waits for a host's end asked on this thread
    await_end = _client._await_end

    def noted_await_end(link, timeout=None):
        if threading.current_thread() is threading.main_thread():
            asked.append(timeout)
        return await_end(link, timeout)
    monkeypatch.setattr(_client, "_await_end", noted_await_end)
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    try:
        rt.reset_stream()
        rt.push_audio(make_speech(SLICE))
        os.kill(rt._host.pid, signal.SIGSTOP)  # killed once the runtime gives it up
        rt.end_utterance()  # its last pictures and its end are owed
        rt._host._link.heard -= 1.0  # silent for longer than the reply time-out
        with pytest.raises(EngineStoppedError, match="did not answer within 0.5 s"):
            rt.owes_ticks()
        assert asked == [0.0]
    finally:
        rt.close()


def test_a_dropped_runtime_ends_its_host(combined_bundle):
    rt = _core.Runtime(_core.Fixture(combined_bundle))
    host = rt._host._link.child
    del rt
    gc.collect()
    assert host.wait(timeout=10)


def test_pictures_are_the_hosts_records_in_bgr(m2, combined_bundle, make_speech):
    pcm = make_speech(SLICE, seed=4)
    rgb = HostClient(combined_bundle)  # the host's own order
    try:
        rgb.flush()  # chunk 0 from silence: its last picture is the resting one
        rest = None
        while (item := rgb.take(60)) is not END:
            rest = item
        rgb.reset()
        rgb.send(pcm)
        rgb.settle(60)
        m2.reset_stream()
        m2.push_audio(pcm)
        assert rgb.pictures_ready() == m2.ticks_available() == 21
        np.testing.assert_array_equal(m2.get_source_frame(0), rest[..., ::-1])
        records = [rgb.take(60)[..., ::-1] for _ in range(17)]
        # ticks 0 to 4 show the first picture (its slot is 3, its repeat's 4), tick k the
        # picture k - 4 after
        for tick in range(21):
            got, picture = m2.pull_frame(-1)
            assert got == tick
            np.testing.assert_array_equal(picture, records[max(tick - 4, 0)])
    finally:
        rgb.close()


@pytest.mark.parametrize("env, expected", [(None, "1"), ("4", "4"), ("", "")])
def test_the_host_gets_one_blas_thread_unless_the_caller_sets_it(monkeypatch, env, expected):
    if env is None:
        monkeypatch.delenv("OPENBLAS_NUM_THREADS", raising=False)
    else:
        monkeypatch.setenv("OPENBLAS_NUM_THREADS", env)
    assert _client._child_env()["OPENBLAS_NUM_THREADS"] == expected


def host_environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        return dict(item.split(b"=", 1) for item in f.read().split(b"\0") if b"=" in item)


def test_the_running_host_has_its_blas_thread_count(m2):
    expected = os.environ.get("OPENBLAS_NUM_THREADS", "1").encode()
    assert host_environment(m2._host.pid)[b"OPENBLAS_NUM_THREADS"] == expected


@pytest.mark.asyncio
@pytest.mark.parametrize("teardown", ["shutdown", "cleanup"])
async def test_teardown_returns_while_the_host_is_still_reaped(combined_bundle, monkeypatch,
                                                               until, teardown):
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    link = a._runtime._host._link
    proc = link.child
    # Stopped, the host cannot see the end of its input; the reaper waits for it "for ever".
    monkeypatch.setattr(_client, "_CLOSE_WAIT_S", 3600.0)
    os.kill(proc.pid, signal.SIGSTOP)
    # A teardown that waited for the host would wait until this lets it go on.
    watchdog = threading.Timer(20.0, os.kill, (proc.pid, signal.SIGCONT))
    watchdog.start()
    try:
        if teardown == "shutdown":
            await a.shutdown()
        else:
            a.cleanup()
        watchdog.cancel()
        assert a._runtime is None and a._fixture is None
        assert proc.returncode is None and os.waitid(
            os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is None  # still there
        assert link.reaper.is_alive()
    finally:
        os.kill(proc.pid, signal.SIGCONT)  # it reads the end of its input and exits
    await until(lambda: not link.reaper.is_alive(), timeout=30.0)
    assert proc.returncode == 0 and not any(t.is_alive() for t in link.threads)


EXIT_CHILD = """
    import gc, os, signal, sys
    from vorlane import _core
    from vorlane._marlow2 import _client

    _client._CLOSE_WAIT_S = 0.5
    fx = _core.Fixture(sys.argv[1])
    closed, dropped, kept, stopped = (_core.Runtime(fx) for _ in range(4))
    print(closed._host.pid, dropped._host.pid, kept._host.pid, stopped._host.pid, flush=True)
    closed.close()
    del dropped
    gc.collect()
    os.kill(stopped._host.pid, signal.SIGSTOP)  # only the kill after the time-out ends it
    stopped.close()
"""


def test_no_host_outlives_the_process(combined_bundle, gone):
    """A runtime closed, one dropped, one left open and one whose host is stopped when it is
    closed: when the process has ended, none of their hosts is left."""
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_CHILD),
                            str(combined_bundle)], capture_output=True, text=True, timeout=120)
    pids = [int(p) for p in child.stdout.split()]
    try:
        assert child.returncode == 0 and len(pids) == 4, child.stderr
        left = [name for name, pid in zip(["closed", "dropped", "kept", "stopped"], pids)
                if not gone(pid)]
        assert left == []
    finally:
        for pid in pids:
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


FORK_PARENT = """
    import os, signal, sys, time
    from vorlane import _core
    from vorlane._marlow2 import _client

    kind, end, note = sys.argv[2:5]
    # A normal exit that waited for the host to end by itself would wait this long.
    _client._CLOSE_WAIT_S = 3600.0
    if kind == "runtime":
        runtime = _core.Runtime(_core.Fixture(sys.argv[1]))
        host = runtime._host
    else:
        host = _client.HostClient(sys.argv[1])
    child = os.fork()
    if child == 0:  # lives on, without the parent's output pipe, until the test kills it
        quiet = os.open(os.devnull, os.O_RDWR)
        os.dup2(quiet, 1)
        os.dup2(quiet, 2)
        try:
            host.pictures_due()
            said = "the parent's host answered"
        except _client.HostError as e:
            said = str(e)
        host.close()  # returns at once: nothing of the parent's is waited for
        with open(note + ".part", "w") as f:
            f.write(said)
        os.rename(note + ".part", note)
        time.sleep(3600)
        os._exit(0)
    print(host.pid, child, flush=True)
    if end == "killed":
        os.kill(os.getpid(), signal.SIGKILL)
"""


@pytest.mark.parametrize("kind, end", [("client", "exits"), ("runtime", "exits"),
                                       ("client", "killed")])
def test_a_forked_child_does_not_keep_the_parents_host(combined_bundle, gone, tmp_path, kind,
                                                       end):
    """A child forked from a process with a render host lives on after that process ended,
    normally or killed; the host ended with it."""
    note = tmp_path / "child.txt"
    parent = subprocess.Popen([sys.executable, "-c", textwrap.dedent(FORK_PARENT),
                               str(combined_bundle), kind, end, str(note)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pids = [int(p) for p in parent.stdout.readline().split()]
    try:
        # Bounded: a parent whose exit waits for its host fails the test, leaving nothing.
        _, err = parent.communicate(timeout=60)
        assert len(pids) == 2, err
        host, child = pids
        assert parent.returncode == (0 if end == "exits" else -signal.SIGKILL), err
        for _ in range(3000):  # a killed parent's host reads the end of its input (at most 30 s)
            if gone(host) and note.exists():
                break
            time.sleep(0.01)
        assert gone(host) and not gone(child)
        assert note.read_text() == "the render host client is closed"
    finally:
        if parent.poll() is None:
            parent.kill()
            parent.communicate()
        for pid in pids:
            if not gone(pid):
                os.kill(pid, signal.SIGKILL)


def test_an_interrupt_while_a_host_starts_on_the_main_thread_ends_that_host(combined_bundle):
    """The interrupt lands as the host's program has just been started (its start, on a thread
    of its own, sends it): the client gives up the start, and the host is ended (killed, or
    closed once the client it was started for is dropped) and reaped."""
    code = textwrap.dedent(f"""
        import os, signal, time
        from vorlane import _child
        from vorlane._marlow2 import _client

        started = []
        real = _child.Child

        def start(*args, **kwargs):
            child = real(*args, **kwargs)
            started.append(child)
            os.kill(os.getpid(), signal.SIGINT)  # lands where the main thread waits
            time.sleep(0.2)
            return child
        _child.Child = start
        try:
            _client.HostClient({str(combined_bundle)!r})
        except KeyboardInterrupt:
            print("interrupted")
        _child.Child = real
        started[0].wait(30)
        print(started[0].returncode)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    said, status = done.stdout.split()
    assert said == "interrupted" and status != "None", done.stderr  # ended, and reaped


# Starts, renders with and ends render hosts in a process that ignores SIGCHLD, where the kernel
# reaps each host as it ends and its exit status is lost; prints what it saw as one JSON object.
# argv: the demo bundle, a refused bundle, a file of int16 speech.
IGNORING_SIGCHLD = """
import asyncio, hashlib, json, os, signal, sys
import numpy as np
import vorlane
from vorlane._avatar import AsyncAvatar
from vorlane._marlow2._client import HostClient, HostError

assert signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN
bundle, refused, speech = sys.argv[1:]
pcm = np.fromfile(speech, np.int16)
seen = {}

def gone(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except OSError:
        return True

with vorlane.open(bundle) as avatar:
    frames = list(avatar.render(pcm.tobytes()))
    host = avatar._engine._host
seen["offline"] = [len(frames), hashlib.sha256(b"".join(f.tobytes() for f in frames)).hexdigest()]
seen["offline host ended"] = host.wait_closed(0) and gone(host.pid)

client = HostClient(bundle)
os.kill(client.pid, signal.SIGKILL)
try:  # whichever call comes once the client has seen it dead fails
    client.send(np.zeros(25600, np.float32))
    client.flush()
    client.take(60.0)
except HostError as e:
    seen["killed"] = [str(e), e.status, e.detail.splitlines()[0]]
client.close()
seen["killed host closed"] = client.wait_closed(0)

try:
    vorlane.open(refused)
except Exception as e:
    seen["refused"] = [type(e).__name__, str(e), str(e.detail)]

async def live():
    a = await AsyncAvatar.create(model_path=bundle, output_size=None)
    pid = a._runtime._host.pid
    try:
        for start in range(0, pcm.size, 320):
            await a.push_audio(pcm[start:start + 320].tobytes(), 16000, last_chunk=False)
        await a.flush()
        ticks = []
        async def read():
            async for f in a.run():
                if f.bgr_image is not None and f.source_message_id is not None:
                    ticks.append(f)
                if f.end_of_speech:
                    return
        await asyncio.wait_for(read(), 60.0)
    finally:
        await a.shutdown()
    return ([f.frame_index for f in ticks],
            all(np.array_equal(f.bgr_image[..., ::-1], frames[f.frame_index]) for f in ticks),
            gone(pid))
seen["live"] = asyncio.run(live())
print(json.dumps(seen))
"""


def test_render_hosts_start_render_and_end_where_sigchld_is_ignored(combined_bundle, tmp_path,
                                                                    make_speech, offline_render):
    """In a process that ignores SIGCHLD: an avatar's host renders the frames that it renders
    here, and has ended once the avatar is closed; a host killed from outside fails the client
    with an error that says it ended, and claims no exit status; a bundle that the host refuses
    is refused as it is here; and a live stream's ticks are the offline frames of their slots,
    its host ended by `shutdown()`."""
    pcm = (np.clip(make_speech(40000, seed=5) * 3.0, -1.0, 1.0) * 32767).astype(np.int16)
    pcm.tofile(tmp_path / "speech.s16")
    frames = offline_render(pcm)
    refused = tmp_path / "refused"
    refused.mkdir()
    (refused / "canon.bin").write_bytes(b"\0" * 16)
    (refused / "combined_litert.tflite").write_bytes(
        (combined_bundle / "combined_litert.tflite").read_bytes())
    done = subprocess.run(ignoring_sigchld([sys.executable, "-c", IGNORING_SIGCHLD,
                                            combined_bundle, refused, tmp_path / "speech.s16"]),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["offline"] == [len(frames), hashlib.sha256(b"".join(
        f.tobytes() for f in frames)).hexdigest()]
    assert seen["offline host ended"]
    message, status, first_detail_line = seen["killed"]
    assert re.fullmatch(r"the render host stopped( reading its requests \(\w+\))?: it ended "
                        r"\(its exit status is not known\)", message), message
    assert status is None and first_detail_line == message
    assert seen["killed host closed"]
    with pytest.raises(InvalidAvatar) as here:
        vorlane.open(str(refused))
    assert seen["refused"] == ["InvalidAvatar", str(here.value), str(here.value.detail)]
    ticks, equal, live_host_gone = seen["live"]
    assert ticks == list(range(len(frames))) and equal and live_host_gone


# In a process that ignores SIGCHLD, starts render hosts that print a line and exit at once, so
# that the kernel reaps each as it ends; a busy thread keeps the starting thread from the GIL for
# a while after each start. Prints the error of each start.
EXITS_AT_ONCE = """
import json, signal, sys, threading
from vorlane._marlow2 import _client

assert signal.getsignal(signal.SIGCHLD) == signal.SIG_IGN
_client.program_command = lambda: ["/bin/sh", "-c", "echo 'no room for the models' >&2; exit 126",
                                   "host"]
sys.setswitchinterval(0.05)
busy = True

def spin():
    while busy:
        pass
threading.Thread(target=spin, daemon=True).start()
seen = []
for _ in range(5):
    try:
        _client.HostClient(sys.argv[1])
    except _client.HostError as e:
        seen.append([str(e), e.status, e.detail.splitlines()])
busy = False
print(json.dumps(seen))
"""


def test_a_host_that_exits_at_once_where_sigchld_is_ignored_is_reported_as_ended(
        combined_bundle):
    """However soon it ends, the host is held from its start: its error says that it ended
    before it was ready, its status unknown, and what it printed."""
    done = subprocess.run(ignoring_sigchld([sys.executable, "-c", EXITS_AT_ONCE,
                                            combined_bundle]),
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    message = ('the render host ended before it was ready: it ended (its exit status is not '
               'known), after printing "no room for the models"')
    expected = [message, None,
                [message, "the render host's last lines on standard error:",
                 "no room for the models"]]
    assert json.loads(done.stdout) == [expected] * 5
