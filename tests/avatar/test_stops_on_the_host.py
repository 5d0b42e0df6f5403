"""Stops of live streams on the demo bundle and the real render host: what a stop cuts short
ends quietly, the stream after a stop starts right, and render hosts that stall as they start,
cannot start or die are ended, reported and reaped."""
import asyncio
import os
import signal
import threading
import time

import numpy as np
import pytest

from _utterance_util import KINDS, SPT, SR, Reader, check_utterance, push_whole, said, utterance
from vorlane import _avatar
from vorlane._core import _m2
from vorlane._exceptions import EngineStoppedError
from vorlane._marlow2._client import HostClient


def reaped(pid):
    """Whether process `pid` is gone altogether: ended and reaped, not left a zombie."""
    return not os.path.exists(f"/proc/{pid}")


async def cut(avatar, how, bundle):
    if how == "stop":
        await avatar.stop()
    else:
        await avatar.set_model(str(bundle))


class Consumer:
    """A consumer that takes the end of an iteration of `run()` as the cue to iterate again, as
    a voice agent's loop does: `iterations` holds the frames of each. An iteration that fails
    with one of the exceptions `catch` ends the same way (`errors` holds them); any other
    failure ends the consumer."""

    def __init__(self, avatar, catch=()):
        self.iterations = []
        self.errors = []
        self.task = asyncio.ensure_future(self._consume(avatar, catch))

    async def _consume(self, avatar, catch):
        while True:
            frames = []
            self.iterations.append(frames)
            try:
                async for f in avatar.run():
                    frames.append(f)
            except catch as e:
                self.errors.append(e)

    def saw(self, message_id, end=False):
        """Whether a frame of the message (with `end`, its end of speech) came."""
        return any(f.source_message_id == message_id and (f.end_of_speech or not end)
                   for frames in self.iterations for f in frames)

    async def close(self):
        self.task.cancel()
        await asyncio.wait((self.task,))


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["stop", "set_model"])
@pytest.mark.parametrize("output_size", KINDS.values(), ids=KINDS.keys())
async def test_a_picture_call_that_the_stop_cut_short_fails_nothing(
        demo_avatar, runtimes, combined_bundle, offline_render, tick_audio, until, output_size,
        how):
    """The stream's first picture call is held until the stop (or model change) has reset the
    engine's stream under it: the iteration ends without an error, the stop counts one end of
    the stream, and the next stream plays its utterance whole."""
    a = await demo_avatar(output_size)
    call = "pull_frame" if output_size is None else "tick_compose_to_size"
    held, reset = threading.Event(), threading.Event()

    def hold(*args):
        if not held.is_set():
            held.set()
            reset.wait(30.0)

    def reset_under_it():
        if a._stop_event.is_set():
            a._runtime.inner.reset_stream()
            reset.set()
            return True  # reset here, before the held call goes on
    runtimes.faults[call] = hold
    runtimes.faults["reset_stream"] = reset_under_it
    reader = Reader(a)
    await push_whole(a, said(24000, seed=16))
    await until(held.is_set, 60.0)
    ends = a._in_queue.ends
    await cut(a, how, combined_bundle)
    assert reset.is_set() and a._in_queue.ends == ends + 1
    await asyncio.wait_for(reader.task, 10.0)  # raises what the iteration raised
    del runtimes.faults[call], runtimes.faults["reset_stream"]
    speech = said(12000, seed=17)
    reader = Reader(a)
    frames = await reader.message(await push_whole(a, speech), until)
    check_utterance(frames, speech, offline_render(speech), tick_audio)
    await reader.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", KINDS.values(), ids=KINDS.keys())
async def test_a_run_entered_while_another_task_stops_streams_the_next_utterance(
        demo_avatar, offline_render, tick_audio, until, output_size):
    """The consumer iterates again as soon as an iteration ends, here while another task's stop
    is under way: that iteration waits for the stop, then streams what is pushed after it."""
    a = await demo_avatar(output_size)
    consumer = Consumer(a)
    first = await push_whole(a, said(32000, seed=18))
    await until(lambda: consumer.saw(first), 60.0)
    await a.stop()
    speech = said(12000, seed=19)
    message_id = await push_whole(a, speech)
    await until(lambda: consumer.saw(message_id, end=True), 60.0)
    assert len(consumer.iterations) == 2
    check_utterance(utterance(consumer.iterations[1], message_id), speech,
                    offline_render(speech), tick_audio)
    await consumer.close()


@pytest.mark.asyncio
async def test_the_rest_of_an_utterance_cut_at_live_pace_is_counted_from_its_own_arrival(
        demo_avatar, until, monkeypatch):
    """A speech engine pushes 20 ms pieces at 24 kHz at the pace of live speech, and another
    task stops the stream 200 pieces (4 s) in. The rest plays in the next stream as an utterance
    of its own, and the arrival accounting from which its start is predicted begins at its own
    first piece: from when that piece came, it counts the rest's audio alone, never the cut
    part's. When the pictures start from that accounting is the start predictor's, held on
    virtual time in test_start_predictor.py: this machine's pace is no part of the check."""
    a = await demo_avatar(None)
    rate, piece = 24000, 480
    pcm = said(rate * 9, seed=20)
    consumer = Consumer(a)
    loop = asyncio.get_running_loop()
    notes = []  # per piece: (streams ended when it was pushed, when, accounting after it)
    note = a._note_arrival

    def noted(seconds):
        before = time.monotonic()
        note(seconds)
        notes.append((a._in_queue.ends, before, a._arr_t0, a._arr_s))
    monkeypatch.setattr(a, "_note_arrival", noted)
    cut_in = asyncio.Event()

    async def speak():
        start = loop.time()
        for k, i in enumerate(range(0, pcm.size, piece)):
            await asyncio.sleep(max(0.0, start + k * 0.02 - loop.time()))
            await a.push_audio(pcm[i:i + piece].tobytes(), rate, last_chunk=False)
            if k == 200:
                cut_in.set()
        await a.flush()
    speaker = asyncio.ensure_future(speak())
    ends = a._in_queue.ends
    await cut_in.wait()
    await a.stop()
    q = a._in_queue  # pieces the stream had not taken make an utterance of their own
    untaken = sum(1 for era, _ in q._queue if era[1] != q.ends)
    await speaker
    rest = [n for n in notes if n[0] != ends]
    assert len(notes) == -(-pcm.size // piece) and len(rest) > 200
    assert {n[0] for n in rest} == {ends + 1}
    (_, came, t0, _), seconds = rest[0], piece / rate
    assert t0 >= came and {n[2] for n in rest} == {t0}
    assert [n[3] for n in rest] == pytest.approx([seconds * k for k in range(1, len(rest) + 1)])
    assert a._arr_done and a._arr_t_end >= rest[-1][1]
    # The next stream plays the rest as an utterance of its own, after the untaken pieces (a
    # bound for a hang: the rest plays within seconds of its last piece).
    last = consumer.iterations[-1]
    await until(lambda: len([f for f in last if f.end_of_speech]) == (2 if untaken else 1),
                120.0)
    ids = [f.source_message_id for f in last if f.end_of_speech]
    pictures = [f for f in last if f.source_message_id == ids[-1] and f.bgr_image is not None]
    samples = len(rest) * piece * SR // rate  # the rest's speech at 16 kHz
    assert [f.frame_index for f in pictures] == list(range(-(-samples // SPT)))
    await consumer.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("step", ["started", "noted", "asked", "late"])
async def test_a_stop_ends_a_host_start_that_stalls_at_any_step(
        demo_avatar, offline_render, tick_audio, until, monkeypatch, step):
    """The utterance's host starts and is paused once it is ready (a stalled machine), with the
    start held until the stop has reset the engine's stream: once started, before the runtime
    noted it ("started"), before its first request went ("noted"), or after ("asked"); or the
    engine worker takes the push that starts it only after that reset ("late"). The stop ends
    the start: the host is killed and reaped, and the next utterance comes at once, whole, on a
    host of its own."""
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 1.0)  # how long a stop waits for its producer
    a = await demo_avatar(None)
    rt = a._runtime
    speech = said(12000, seed=21)
    paused, reached = [], threading.Event()

    def until_reset(stream):
        deadline = time.monotonic() + 30.0
        while rt._stream == stream and time.monotonic() < deadline:
            time.sleep(0.005)

    def stall(host, hold):
        """On the engine worker: pauses the host once it is ready; with `hold`, the start then
        waits for the stream's reset."""
        paused.append(host.pid)
        deadline = time.monotonic() + 30.0
        while host.hello is None and not host.dead() and time.monotonic() < deadline:
            time.sleep(0.005)
        os.kill(host.pid, signal.SIGSTOP)
        if hold:
            stream = rt._stream
            reached.set()
            until_reset(stream)

    def start(*args, **kw):
        host = HostClient(*args, **kw)
        if step in ("started", "late"):
            stall(host, step == "started")
            return host
        send = host.send

        def held_send(pcm):
            if step == "noted" and not paused:
                stall(host, True)
            send(pcm)
            if step == "asked" and not paused:
                stall(host, True)
        host.send = held_send
        return host

    if step == "late":
        push = rt.push_audio

        def late_push(samples):
            stream = rt._stream
            reached.set()
            until_reset(stream)
            push(samples)
        rt.push_audio = late_push
    reader = Reader(a)
    host = rt._host
    os.kill(host.pid, signal.SIGKILL)
    await until(host.dead)  # its threads ended too: the runtime starts a new one
    monkeypatch.setattr(_m2, "HostClient", start)
    await push_whole(a, speech)
    await until(reached.is_set, 60.0)
    await a.stop()
    monkeypatch.setattr(_m2, "HostClient", HostClient)
    vars(rt).pop("push_audio", None)
    await until(lambda: paused and reaped(paused[0]), 10.0)
    await asyncio.wait_for(reader.task, 10.0)  # ended quietly
    message_id = await push_whole(a, speech)
    reader = Reader(a)
    # A bound far short of the 60 s that a host has to answer (a few seconds here).
    await until(lambda: any(f.source_message_id == message_id for f in reader.frames), 30.0)
    check_utterance(await reader.message(message_id, until), speech, offline_render(speech),
                    tick_audio)
    await reader.close()


async def kill_idle_host(avatar, until):
    """Kills the render host of the avatar's runtime, idle, and waits until it is seen dead."""
    host = avatar._runtime._host
    os.kill(host.pid, signal.SIGKILL)
    await until(host.dead)


@pytest.mark.asyncio
@pytest.mark.parametrize("program", ["exits", "missing"])
async def test_a_host_that_cannot_start_fails_the_stream_with_the_packages_error(
        demo_avatar, offline_render, tick_audio, until, monkeypatch, host_program, program):
    """The stream's host died while idle and its program cannot start again: it exits at once,
    saying why, or it is missing. The stream fails with `EngineStoppedError`, whose message and
    detail say why; by the failure rule the next iteration ends at once, and the one after plays
    on a new host once the program starts again (and the wait before the next start has
    passed)."""
    monkeypatch.setattr(_m2, "_START_RETRY_S", 0.5)
    a = await demo_avatar(None)
    reader = Reader(a)
    await kill_idle_host(a, until)
    why = host_program(program)
    speech = said(12000, seed=22)
    await push_whole(a, speech)
    await asyncio.wait((reader.task,), timeout=30.0)
    failure = reader.task.exception()
    assert isinstance(failure, EngineStoppedError)
    assert why in str(failure) and why in failure.detail
    host_program(None)
    assert [f async for f in a.run()] == []
    reader = Reader(a)
    frames = await reader.message(await push_whole(a, speech), until)
    check_utterance(frames, speech, offline_render(speech), tick_audio)
    await reader.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("program, pace, output_size", [
    ("missing", "live", None), ("exits", "live", None), ("missing", "at once", None),
    ("exits", "live", (416, 720))])
async def test_an_utterance_while_the_host_cannot_start_fails_a_few_times_not_per_piece(
        demo_avatar, offline_render, tick_audio, until, monkeypatch, host_program, program,
        pace, output_size):
    """The render host's program cannot start while 1 s of speech comes in 20 ms pieces, at
    live pace or all at once, and the consumer iterates `run()` again after every failure. The
    utterance fails a few times (once at once, then as each wait before the next start ends),
    never once per piece, and `run()` is iterated twice per failure, never in a loop. Once the
    program can start again, the next utterance plays whole."""
    monkeypatch.setattr(_m2, "_START_RETRY_CAP_S", _m2._START_RETRY_S)  # no longer waits
    a = await demo_avatar(output_size)
    await kill_idle_host(a, until)
    why = host_program(program)
    consumer = Consumer(a, catch=EngineStoppedError)
    pcm = said(SR, seed=23)
    loop = asyncio.get_running_loop()

    async def speak():
        """Speaks; returns how long it took (1 s at live pace, unless the machine lags)."""
        start = loop.time()
        for k, i in enumerate(range(0, pcm.size, 320)):
            if pace == "live":
                await asyncio.sleep(max(0.0, start + k * 0.02 - loop.time()))
            await a.push_audio(pcm[i:i + 320].tobytes(), SR, last_chunk=False)
        await a.flush()
        return loop.time() - start
    speaker = asyncio.ensure_future(speak())
    # Every piece is taken, and the stream that took the last one has failed: a new stream
    # holds nothing.
    await until(lambda: speaker.done() and a._in_queue.empty() and a._message_buf.size == 0,
                60.0)
    errors = list(consumer.errors)
    # One failure at once; one for pieces that came while it was handled, as an utterance of
    # their own; one as the wait that the end of the speech met runs out; and one more for each
    # whole wait that the speaking outlasted, which only a machine that lags behind live pace
    # makes: at most three while the speaking takes less than a wait.
    assert 1 <= len(errors) <= 3 + int(speaker.result() / _m2._START_RETRY_S)
    assert all(isinstance(e, EngineStoppedError) and why in e.detail for e in errors)
    assert len(consumer.iterations) == 2 * len(errors) + 1
    host_program(None)
    speech = said(12000, seed=24)
    message_id = await push_whole(a, speech)
    await until(lambda: consumer.saw(message_id, end=True), 60.0)
    check_utterance(utterance(consumer.iterations[-1], message_id), speech,
                    offline_render(speech), tick_audio)
    assert consumer.errors == errors
    await consumer.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["stop", "set_model"])
async def test_a_stop_ends_the_wait_for_a_host_start_quietly(
        demo_avatar, combined_bundle, until, monkeypatch, host_program, start_wait, how):
    """The render host's program cannot start: after the first failure the next utterance's
    end waits for the next start, an hour away here. A stop (or a model change) ends that wait
    at once: the producer ends by itself, quietly, and the engine worker is free."""
    monkeypatch.setattr(_m2, "_START_RETRY_S", 3600.0)
    a = await demo_avatar(None)
    rt = a._runtime
    await kill_idle_host(a, until)
    host_program("missing")
    reader = Reader(a)
    await push_whole(a, said(12000, seed=25))
    await asyncio.wait((reader.task,), timeout=30.0)
    assert isinstance(reader.task.exception(), EngineStoppedError)
    assert [f async for f in a.run()] == []
    waiting = start_wait(rt)
    reader = Reader(a)
    await push_whole(a, said(12000, seed=26))
    await until(waiting.is_set, 30.0)
    host_program(None)  # for the model that a change loads
    producer = a._producer_task
    await cut(a, how, combined_bundle)
    assert producer.done() and not producer.cancelled()
    await asyncio.wait_for(reader.task, 10.0)  # raises what the iteration raised
    await asyncio.wait_for(a._engine(lambda: None), 10.0)  # the worker took the next call


@pytest.mark.parametrize("when", ["idle", "rendering"])
def test_a_host_that_dies_is_reaped_without_another_call(combined_bundle, when):
    host = HostClient(combined_bundle)
    try:
        if when == "rendering":
            host.send(np.zeros(SR * 8, np.float32))
        os.kill(host.pid, signal.SIGKILL)
        deadline = time.monotonic() + 10.0  # far past the time it takes (milliseconds)
        while not reaped(host.pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert reaped(host.pid)
    finally:
        host.close()
