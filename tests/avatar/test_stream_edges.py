"""The edges of live streams on the demo bundle and the real render host, as m2 streams and
composed at the model's own size: each utterance after a cut is byte for byte the offline render
of its speech. A barge-in right after a piece of speech, speech that a stop or a model change
left untaken, a host that died while no utterance was in flight, and a host start that never
answers."""
import asyncio
import os
import signal

import pytest

from _utterance_util import KINDS, SR, Reader, check_utterance, push_whole, said
from vorlane._core import _m2
from vorlane._marlow2._client import HostClient

@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", KINDS.values(), ids=KINDS.keys())
async def test_a_barge_in_steps_after_a_piece_leaves_nothing_of_it_to_the_next_utterance(
        demo_avatar, offline_render, tick_audio, until, output_size):
    """Half an utterance in pieces 20 ms apart, as a speech engine sends them, then one more
    piece and a barge-in 0, 1 or 2 loop steps later: the next utterance, pushed whole, is the
    offline render of its speech, with its voice and one end of speech."""
    a = await demo_avatar(output_size)
    cut, nxt = said(32000, seed=6), said(12000, seed=7)
    reader = Reader(a)
    loop = asyncio.get_running_loop()
    for steps in (0, 1, 2):
        start = loop.time()
        for k, i in enumerate(range(0, cut.size // 2 + 320, 320)):
            await asyncio.sleep(max(0.0, start + k * 0.02 - loop.time()))
            await a.push_audio(cut[i:i + 320].tobytes(), SR, last_chunk=False)
        for _ in range(steps):
            await asyncio.sleep(0)
        mark = len(reader.frames)
        a.interrupt()
        message_id = await push_whole(a, nxt)
        frames = await reader.message(message_id, until, since=mark)
        assert all(f.source_message_id in (None, message_id) for f in reader.frames[mark:])
        check_utterance(frames, nxt, offline_render(nxt), tick_audio)
    await reader.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("cut", ["stop", "set_model"])
@pytest.mark.parametrize("output_size,pieces", [(None, 400), ((416, 720), 200)],
                         ids=KINDS.keys())
async def test_speech_a_stop_left_untaken_never_swallows_the_next_utterance(
        demo_avatar, combined_bundle, offline_render, tick_audio, until, output_size, pieces,
        cut):
    """Pieces of an utterance pushed far faster than real time and not ended, then a stop (or
    a model change): what the stream had not taken plays in the next one as an utterance of its
    own, whole and ended, and the utterance pushed after the stop comes after it, whole, under
    its own id."""
    a = await demo_avatar(output_size)
    stale, nxt = said(320 * pieces, seed=8), said(12000, seed=9)
    reader = Reader(a)
    await until(lambda: a._in_queue._getters)  # the stream runs and waits for speech
    for i in range(0, stale.size, 320):
        await a.push_audio(stale[i:i + 320].tobytes(), SR, last_chunk=False)
        await asyncio.sleep(0)
    if cut == "stop":
        await a.stop()
    else:
        await a.set_model(str(combined_bundle))
    left = a._in_queue.qsize()
    assert 0 < left < pieces  # the case: the stream had taken some, not all
    await reader.close()
    message_id = await push_whole(a, nxt)
    reader = Reader(a)
    frames = await reader.message(message_id, until, timeout=90.0)
    check_utterance(frames, nxt, offline_render(nxt), tick_audio)
    spoken = [f for f in reader.frames if f.source_message_id is not None]
    rest = spoken[:next(k for k, f in enumerate(spoken) if f is frames[0])]
    tail = stale[-320 * left:]
    check_utterance(rest, tail, offline_render(tail), tick_audio)
    await reader.close()


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", KINDS.values(), ids=KINDS.keys())
async def test_a_host_that_died_while_no_utterance_was_in_flight_is_replaced(
        demo_avatar, offline_render, tick_audio, until, gone, output_size):
    """An utterance plays whole, the stream goes idle and its host is killed. The next
    utterance plays whole on a new host: in the same stream, and in a new stream after a stop
    0, 5 or 20 ms after the kill."""
    a = await demo_avatar(output_size)
    first, second = said(12000, seed=10), said(12000, seed=11)
    reader = Reader(a)
    for stop_after in (None, 0.0, 0.005, 0.02):
        check_utterance(await reader.message(await push_whole(a, first), until), first,
                        offline_render(first), tick_audio)
        pid = a._runtime._host.pid
        os.kill(pid, signal.SIGKILL)
        if stop_after is not None:
            await asyncio.sleep(stop_after)
            await a.stop()
            await reader.close()
        message_id = await push_whole(a, second)
        if stop_after is not None:
            reader = Reader(a)
        frames = await reader.message(message_id, until)
        check_utterance(frames, second, offline_render(second), tick_audio)
        assert a._runtime._host.pid != pid and gone(pid)
    await reader.close()


@pytest.mark.asyncio
async def test_a_new_stream_never_waits_out_a_host_start_that_a_stop_left(
        demo_avatar, offline_render, tick_audio, until, gone, monkeypatch):
    """A stopped stream leaves a host start on the engine worker whose host never says it is
    ready (paused as it was started, as on a stalled machine): the stop ends it, and the next
    stream's utterance comes at once on a host of its own, not a minute later; a shutdown ends
    such a start too."""
    a = await demo_avatar(None)
    speech = said(12000, seed=12)
    paused = []

    def start_paused(*args, **kw):
        host = HostClient(*args, **kw)
        os.kill(host.pid, signal.SIGSTOP)
        paused.append(host.pid)
        return host

    async def leave_a_paused_start():
        reader = Reader(a)
        dead = a._runtime._host.pid
        os.kill(dead, signal.SIGKILL)
        await until(lambda: gone(dead))
        monkeypatch.setattr(_m2, "HostClient", start_paused)
        await push_whole(a, speech)
        await until(lambda: paused, 30.0)  # the utterance's host is starting
        monkeypatch.setattr(_m2, "HostClient", HostClient)
        return reader

    reader = await leave_a_paused_start()
    await a.stop()
    await until(lambda: gone(paused[-1]), 10.0)  # killed, and reaped
    await reader.close()
    message_id = await push_whole(a, speech)
    reader = Reader(a)
    # A bound far short of the 60 s that a host has to get ready (a few seconds here).
    await until(lambda: any(f.source_message_id == message_id for f in reader.frames), 30.0)
    frames = await reader.message(message_id, until)
    check_utterance(frames, speech, offline_render(speech), tick_audio)
    await reader.close()
    await leave_a_paused_start()
    await a.shutdown()
    await until(lambda: gone(paused[-1]), 10.0)
