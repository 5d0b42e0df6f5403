"""Whole utterances through the marlow2 runtime on the demo bundle and the real render host:
composed at create's default output size, and as an m2 stream paced by the playout clock, also
with its speech pushed far ahead of real time; a host killed mid-stream."""
import asyncio
import hashlib
import os
import signal
import threading

import numpy as np
import pytest

from vorlane._avatar import AsyncAvatar
from vorlane._core import _m2
from vorlane._exceptions import EngineStoppedError
from vorlane._marlow2._client import HostClient

SPT = 800
SLICE = 25600


def loud_then_quiet(speech, seconds, seed):
    """Speech-like int16 audio whose loudness alternates every 0.8 s: loud, silent, loud, ..."""
    pcm = speech(16000 * seconds, seed=seed) * 3.0
    pcm[(np.arange(pcm.size) // 12800) % 2 == 1] = 0.0
    return np.clip(np.round(pcm * 32767), -32767, 32767).astype(np.int16)


def dark_pixels(picture):
    """Dark pixels of the face (eyes and mouth); the mouth opens with loudness."""
    return int((picture.max(axis=2) < 100).sum())


def check_message(frames, pcm, tick_audio, crop):
    """Every tick's audio once and in order, the end of speech marked, pictures that follow
    the loudness of the audio they show (the tick before their own; ticks 0 to 4 show the
    first picture, of tick 2's audio)."""
    ids = {f.source_message_id for f in frames}
    assert len(ids) == 1 and None not in ids
    assert frames[-1].end_of_speech and not any(f.end_of_speech for f in frames[:-1])
    ticks = [f for f in frames if f.bgr_image is not None]
    n = -(-pcm.size // SPT)
    assert [f.frame_index for f in ticks] == list(range(n))
    audio = np.concatenate([f.audio_chunk.data for f in ticks])
    assert audio.size == n * SPT and np.array_equal(audio[:pcm.size], tick_audio(pcm))
    level = np.array([np.abs(f.audio_chunk.data.astype(np.float64)).mean() for f in ticks])
    shown = level[np.maximum(np.arange(level.size) - 1, 2)] > 100
    dark = np.array([dark_pixels(crop(f.bgr_image)) for f in ticks])
    assert np.median(dark[shown]) > 1.5 * np.median(dark[~shown])


@pytest.mark.asyncio
async def test_composed_utterances(combined_bundle, make_speech, frames_until, tick_audio,
                                   runtimes):
    composers = set()
    # Composing waits for the host's chunk: it runs on the engine worker, never on the loop.
    runtimes.faults["tick_compose_to_size"] = lambda *args: composers.add(
        threading.current_thread().name)
    a = await AsyncAvatar.create(model_path=str(combined_bundle))
    try:
        assert (a.frame_width, a.frame_height) == (1280, 720)
        for seed in (1, 2):
            pcm = loud_then_quiet(make_speech, 3, seed)
            for start in range(0, pcm.size, 320):
                await a.push_audio(pcm[start:start + 320].tobytes(), 16000,
                                   last_chunk=start + 320 >= pcm.size)
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
            pictures = [f.bgr_image for f in frames if f.bgr_image is not None]
            assert all(p.shape == (720, 1280, 3) for p in pictures)
            check_message(frames, pcm, tick_audio, lambda p: p[:, 432:848])
        assert len(composers) == 1 and composers.pop().startswith("vorlane-engine")
    finally:
        await a.shutdown()


@pytest.mark.asyncio
async def test_m2_stream_utterances(combined_bundle, make_speech, frames_until, tick_audio,
                                    runtimes):
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    try:
        assert a._is_m2_stream()
        first = await asyncio.wait_for(a.run().__anext__(), 60.0)
        assert first._vl_resting and first.bgr_image.shape == (720, 416, 3)  # the clock rests
        for seed in (3, 4):
            pcm = loud_then_quiet(make_speech, 3, seed)
            await a.push_audio(pcm.tobytes(), 16000)
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
            assert frames[-1].bgr_image is None  # the v2 tail ends with an end marker
            assert all(f.bgr_image.shape == (720, 416, 3) for f in frames[:-1])
            check_message(frames, pcm, tick_audio, lambda p: p)
        pushes = [args[0].size for args in runtimes.named("push_audio")]
        assert max(pushes) <= SLICE and sum(pushes) == 2 * (60 + 16) * SPT
        assert pushes[:2] == [SLICE, 48000 - SLICE]
    finally:
        await a.shutdown()


def test_an_m2_stream_fed_far_ahead_holds_a_bounded_number_of_pictures(
        run_virtual, combined_bundle, make_speech, frames_until, tick_audio, runtimes,
        held_pictures):
    def end_and_settle():
        # The flush's pictures are in before the tail drain polls: on virtual time its stall
        # would otherwise run out while the host renders them.
        rt = runtimes.made[-1].inner
        rt.end_utterance()
        rt._host.settle(60.0)
        return True
    runtimes.faults["end_utterance"] = end_and_settle

    async def main():
        from vorlane._avatar import _M2_HOLD_FRAMES

        a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
        try:
            held = held_pictures(a)
            pcm = loud_then_quiet(make_speech, 8, 7)  # 160 ticks, pushed at once
            await a.push_audio(pcm.tobytes(), 16000)
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
            assert max(held) == _M2_HOLD_FRAMES and len(held) == 160
            check_message(frames, pcm, tick_audio, lambda p: p)
        finally:
            await a.shutdown()
    run_virtual(main())


async def take_until_failure(it):
    """The frames of the iteration `it` up to the failure it raises: (frames, failure)."""
    got = []
    try:
        async for f in it:
            got.append(f)
    except Exception as e:
        return got, e
    return got, None


@pytest.mark.asyncio
async def test_a_killed_host_fails_the_stream_and_the_next_one_runs_on_a_new_host(
        combined_bundle, make_speech, frames_until, tick_audio, monkeypatch, until):
    started = []

    def start(*args, **kw):
        started.append(threading.current_thread().name)
        return HostClient(*args, **kw)
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    monkeypatch.setattr(_m2, "HostClient", start)
    try:
        consumer = asyncio.ensure_future(take_until_failure(a.run()))
        pcm = loud_then_quiet(make_speech, 4, 5)
        await a.push_audio(pcm[:SLICE].tobytes(), 16000, last_chunk=False)
        await until(lambda: a._stream_pushed, 30.0)
        pid = a._runtime._host.pid
        os.kill(pid, signal.SIGKILL)  # mid-message
        await a.push_audio(pcm[SLICE:].tobytes(), 16000)
        frames, failure = await asyncio.wait_for(consumer, 60.0)
        assert isinstance(failure, EngineStoppedError) and failure.status == -signal.SIGKILL
        assert "[render-stream-ferrule]" in failure.detail
        assert [f async for f in a.run()] == []  # the end of the stream behind the failure
        assert started == []  # nothing restarts a failed stream by itself
        again = loud_then_quiet(make_speech, 2, 6)
        await a.push_audio(again.tobytes(), 16000)
        # The rest of the first message is rendered first when the failure came before the
        # producer took it.
        frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
        if sum(f.bgr_image is not None for f in frames) != again.size // SPT:
            check_message(frames, pcm[SLICE:], tick_audio, lambda p: p)
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
        check_message(frames, again, tick_audio, lambda p: p)
        assert len(started) == 1 and started[0].startswith("vorlane-engine")
        assert a._runtime._host.pid != pid
    finally:
        await a.shutdown()


@pytest.mark.asyncio
@pytest.mark.parametrize("n", [1, 800, 801, 2400, 8000])
async def test_a_composed_stream_keeps_every_utterance_whole(combined_bundle, frames_until,
                                                             tick_audio, n):
    """An utterance of n samples, as the avatar's first and as a later one, gives ceil(n / 800)
    ticks, each with its picture at the output size and its tick of audio, and one end of
    speech. (The short ones gave only their end marker, having told the engine of their end
    before it had their audio.)"""
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=(208, 360))
    rng = np.random.default_rng(n)
    try:
        for _ in ("first", "later"):
            pcm = rng.integers(-20000, 20000, n).astype(np.int16)
            await a.push_audio(pcm.tobytes(), 16000)
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
            ticks = [f for f in frames if f.bgr_image is not None]
            assert [f.frame_index for f in ticks] == list(range(-(-n // SPT)))
            assert all(f.bgr_image.shape == (360, 208, 3) for f in ticks)
            audio = np.concatenate([f.audio_chunk.data for f in ticks])
            assert audio.size == len(ticks) * SPT and np.array_equal(audio[:n], tick_audio(pcm))
            assert not audio[n:].any() and sum(f.end_of_speech for f in frames) == 1
    finally:
        await a.shutdown()


def digest(picture):
    return hashlib.blake2b(np.ascontiguousarray(picture), digest_size=16).digest()


@pytest.mark.asyncio
async def test_frames_without_speech_show_no_picture_ahead_of_its_voice(combined_bundle,
                                                                        make_tone, until):
    """Three utterances of different loudness, each after a pause, pushed at the pace of live
    speech, the second cut by a barge-in as soon as its pictures play: every frame without
    speech (the avatar at rest, a repeat) shows the avatar at rest or a picture already shown
    with its voice, never one of speech still to play or never played; the frame before each
    utterance's first picture shows the avatar at rest."""
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    rest = digest(a._runtime.get_source_frame(0))
    out = []  # (message id, digest of the picture) of every frame with a picture, in order
    ends = asyncio.Queue()

    async def consume():
        async for f in a.run():
            if f.bgr_image is not None:
                out.append((f.source_message_id, digest(f.bgr_image)))
            if f.end_of_speech:
                ends.put_nowait(f.source_message_id)

    loop = asyncio.get_running_loop()

    def playing(n):
        """Whether pictures of `n` utterances have come."""
        return len({message for message, _ in out if message is not None}) >= n

    async def say(level, seconds, cut=False):
        """0.3 s of silence then a tone, pushed 20 ms at a time, each piece at its time; with
        `cut`, the utterance is left open and a barge-in cuts it as soon as its pictures play,
        whether or not all of it has been pushed by then (however long the engine took)."""
        pcm = np.concatenate([np.zeros(4800, np.int16),
                              make_tone([level] * int(seconds * 20), spt=SPT)])
        start = loop.time()
        for k, at in enumerate(range(0, pcm.size, 320)):
            await asyncio.sleep(max(0.0, start + 0.02 * k - loop.time()))
            if cut and playing(2):
                break
            await a.push_audio(pcm[at:at + 320].tobytes(), 16000,
                               last_chunk=not cut and at + 320 >= pcm.size)
        if cut:
            await until(lambda: playing(2), 60.0)
            a.interrupt()

    consumer = asyncio.ensure_future(consume())
    try:
        await say(0.9, 1.5)
        await asyncio.wait_for(ends.get(), 60.0)
        await say(0.5, 3.0, cut=True)
        await asyncio.sleep(0.5)
        await say(0.2, 1.5)
        await asyncio.wait_for(ends.get(), 60.0)
    finally:
        consumer.cancel()
        await a.shutdown()
    shown, messages = {rest}, set()
    for message, seen in out:
        if message is None:
            assert seen in shown
        else:
            shown.add(seen)
            messages.add(message)
    assert len(messages) == 3
    firsts = {}  # message -> where its first picture is in `out`
    for k, (message, _) in enumerate(out):
        if message is not None:
            firsts.setdefault(message, k)
    assert [out[k - 1] for k in firsts.values()] == [(None, rest)] * 3
