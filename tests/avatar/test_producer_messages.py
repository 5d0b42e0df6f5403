"""Messages through the producer on the synthetic runtime, streaming and composed: ticks and
their look-back, end pads, frame indices and ids, the end of speech, idle frames, audio
conversion, the memory of a message that never ends, and failures that become output items."""
import asyncio

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._models import AudioChunk, VideoControl

SPT = 640
OUT = (40, 30)


def sizes(calls):
    return [args[0].size for args in calls]


def is_eos(f):
    return f.end_of_speech


def phases(names):
    """The runtime's calls with each run of resets as "reset" and each run of other calls as
    "work": a message's work lies between resets, in either mode."""
    out = []
    for name in names:
        phase = "reset" if name == "reset_stream" else "work"
        if not out or out[-1] != phase:
            out.append(phase)
    return out


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [None, OUT])
async def test_a_message_in_two_pieces(avatar_on, runtimes, make_tone, frames_until,
                                       output_size, tick_audio):
    a = await avatar_on(output_size=output_size)
    pcm = make_tone([0.2, 0.9, 0.4, 0.0, 0.7, 0.5, 0.3])[:int(5.5 * SPT)]
    pcm[3] = -32768  # clipped to -32767, never wrapped
    await a.push_audio(pcm.tobytes(), 16000, last_chunk=False)
    first = await frames_until(a, lambda f: f.frame_index == 1)
    assert [f.frame_index for f in first] == [0, 1]  # 5 whole ticks, 3 kept back
    await a.flush()
    rest = await frames_until(a, is_eos)
    frames = first + rest
    assert [f.frame_index for f in frames] == list(range(6))
    assert [f.end_of_speech for f in frames] == [False] * 5 + [True]
    assert [f.audio_chunk.last_chunk for f in frames] == [False] * 5 + [True]
    ids = {f.source_message_id for f in frames}
    assert len(ids) == 1 and None not in ids
    audio = np.concatenate([f.audio_chunk.data for f in frames])
    assert audio.dtype == np.int16 and audio.size == 6 * SPT
    assert np.array_equal(audio[:pcm.size], tick_audio(pcm)) and not audio[pcm.size:].any()
    assert audio[3] == -32767
    assert all(f.audio_chunk.sample_rate == 16000 for f in frames)
    size = output_size or (32, 24)
    assert all(f.bgr_image.shape == (size[1], size[0], 3) for f in frames)
    assert len(runtimes.made) == 1
    if output_size is None:
        # pushed: the first piece, then the rest padded with 8 ticks of silence past tick 5
        assert sizes(runtimes.named("push_audio")) == [3520, 14 * SPT - 3520]
        assert runtimes.names().count("pull_frame") == 6
    else:
        # composed from the whole buffer: 3 ticks of silence past tick 5
        assert sizes(runtimes.named("tick_compose_to_size")) == [3520] * 2 + [9 * SPT] * 4
        assert "push_audio" not in runtimes.names()
    # reset as the stream and the message begin, and at the message's end
    assert runtimes.names().count("reset_stream") == 3
    assert phases(runtimes.names()) == ["reset", "work", "reset"]


@pytest.mark.asyncio
@pytest.mark.parametrize("engine,output_size,padded", [
    ("calder1", None, 11), ("calder1", OUT, 6), ("calder2-light", None, 19),
    ("calder2-light", OUT, 19)])
async def test_end_pads(avatar_on, runtimes, make_tone, frames_until, engine, output_size,
                        padded):
    a = await avatar_on(engine, output_size=output_size)
    pcm = make_tone([0.5, 0.5, 0.5])[:int(2.5 * SPT)]
    await a.push_audio(pcm.tobytes(), 16000)
    frames = await frames_until(a, is_eos)
    ticks = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in ticks] == [0, 1, 2]
    if output_size is None:
        assert sum(sizes(runtimes.named("push_audio"))) == padded * SPT
    else:
        assert sizes(runtimes.named("tick_compose_to_size"))[-1] == padded * SPT
    if engine == "calder2-light" and output_size is None:  # pulled v2 tails end with a marker
        assert frames[-1].bgr_image is None and frames[-1].frame_index == 3
    else:
        assert frames[-1] is ticks[-1] and ticks[-1].end_of_speech


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [None, OUT])
async def test_two_messages_in_a_row(avatar_on, runtimes, make_tone, frames_until,
                                     output_size):
    a = await avatar_on(output_size=output_size)
    await a.push_audio(make_tone([0.3] * 4).tobytes(), 16000)
    await a.push_audio(make_tone([0.8, 0.1, 0.6, 0.2, 0.5]).tobytes(), 16000)
    one = await frames_until(a, is_eos)
    two = await frames_until(a, is_eos)
    assert [f.frame_index for f in one] == [0, 1, 2, 3]
    assert [f.frame_index for f in two] == [0, 1, 2, 3, 4]
    assert len({f.source_message_id for f in one}) == 1
    assert one[0].source_message_id != two[0].source_message_id
    assert len(runtimes.made) == 1  # a clean runtime is reset, composed or not
    assert phases(runtimes.names()) == ["reset", "work", "reset", "work", "reset"]


@pytest.mark.asyncio
async def test_a_flush_with_nothing_pending_is_an_end_marker(avatar_on, runtimes,
                                                             frames_until):
    a = await avatar_on()
    await a.flush()
    frames = await frames_until(a, is_eos)
    assert len(frames) == 1
    marker = frames[0]
    assert (marker.bgr_image, marker.audio_chunk, marker.frame_index,
            marker.source_message_id, marker.end_of_speech) == (None, None, 0, None, True)
    assert runtimes.names().count("reset_stream") == 2  # as the stream begins and at the end


@pytest.mark.asyncio
async def test_an_empty_audio_item_opens_a_message(avatar_on, frames_until):
    a = await avatar_on(output_size=OUT)
    await a.push(VideoControl(audio=AudioChunk(data=np.zeros(0, np.int16)), message_id="m1"))
    await a.flush()
    frames = await frames_until(a, is_eos)
    assert [(f.bgr_image, f.frame_index, f.source_message_id) for f in frames] == [
        (None, 0, "m1")]


@pytest.mark.asyncio
async def test_items_without_an_id_continue_one_message(avatar_on, make_tone, frames_until,
                                                        tick_audio):
    a = await avatar_on(output_size=OUT)
    pieces = [make_tone([0.5, 0.2, 0.7]), make_tone([0.9, 0.4, 0.1])]
    for pcm in pieces:
        await a.push(VideoControl(audio=AudioChunk(data=pcm, sample_rate=16000)))
    await a.push(VideoControl(audio=AudioChunk(data=make_tone([0.3])), message_id="other",
                              end_of_speech=True))
    frames = await frames_until(a, is_eos)
    assert [f.frame_index for f in frames] == list(range(7))
    assert {f.source_message_id for f in frames} == {None}  # the opening item's id
    audio = np.concatenate([f.audio_chunk.data for f in frames])
    assert np.array_equal(audio, tick_audio(np.concatenate(pieces + [make_tone([0.3])])))


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size,fault", [
    (None, "ticks_available"),  # the runtime has nothing for the tail
    (OUT, "tick_compose_to_size"),  # its audio is used up before the tail
])
async def test_the_end_of_speech_is_always_marked(avatar_on, runtimes, make_tone,
                                                  frames_until, output_size, fault):
    a = await avatar_on(output_size=output_size)
    pcm = make_tone([0.5] * 6)
    await a.push_audio(pcm[:5 * SPT].tobytes(), 16000, last_chunk=False)
    first = await frames_until(a, lambda f: f.frame_index == 1)

    def none_left(*args):
        if fault == "ticks_available":
            return 0
        raise ValueError("tick_compose_to_size: cursor past end")
    runtimes.faults[fault] = none_left
    await a.push_audio(pcm[5 * SPT:].tobytes(), 16000)
    rest = await frames_until(a, is_eos)
    assert [f.frame_index for f in first] == [0, 1] and rest[:-1] == []
    marker = rest[-1]
    assert marker.bgr_image is None and marker.frame_index == 2
    assert marker.source_message_id == first[0].source_message_id


@pytest.mark.asyncio
async def test_idle_frames_show_the_resting_picture(avatar_on, runtimes, until):
    a = await avatar_on()
    it = a.run()
    idle = await asyncio.wait_for(it.__anext__(), 5.0)
    rest = a._runtime.get_source_frame(-1)
    assert idle.bgr_image is rest and idle.frame_index == 0 and idle.source_message_id is None
    assert idle.end_of_speech is False
    assert idle.audio_chunk.data.dtype == np.int16 and idle.audio_chunk.data.size == SPT
    assert not idle.audio_chunk.data.any()
    assert (idle.audio_chunk.sample_rate, idle.audio_chunk.last_chunk) == (16000, False)

    failed = []

    def no_picture(index):
        failed.append(index)
        raise RuntimeError("no picture")
    runtimes.faults["get_source_frame"] = no_picture
    await until(lambda: len(failed) >= 2)  # the producer goes on after a failure
    a.interrupt()  # drops the idle frames queued before
    await asyncio.sleep(0.2)
    assert a._out_queue.empty() and not a._producer_task.done()


@pytest.mark.asyncio
async def test_a_composed_stream_has_no_idle_frames(avatar_on, monkeypatch):
    monkeypatch.setattr(_avatar, "_COMPOSED_INPUT_WAIT_S", 0.01)
    a = await avatar_on(output_size=OUT)
    it = a.run()
    pending = asyncio.ensure_future(it.__anext__())
    await asyncio.sleep(0.2)
    assert not pending.done()
    await a.stop()
    pending.cancel()


def reference_16k(pcm, rate):
    """The producer's chain: int16 to float, linear resampling, truncation back to int16."""
    f = pcm.astype(np.float32) / np.float32(32767)
    n = round(pcm.size * 16000 / rate)
    res = np.interp(np.arange(n) / n, np.arange(pcm.size) / pcm.size,
                    f.astype(np.float64)).astype(np.float32)
    return (res * np.float32(32767)).astype(np.int16)


@pytest.mark.asyncio
@pytest.mark.parametrize("rate", [8000, 22050, 48000, 16000.0])
async def test_other_rates_are_resampled(avatar_on, make_tone, frames_until, tick_audio, rate):
    a = await avatar_on(output_size=OUT)
    pcm = make_tone([0.4, 0.9, 0.2, 0.6], rate=rate)
    await a.push_audio(pcm.tobytes(), rate)
    frames = await frames_until(a, is_eos)
    audio = np.concatenate([f.audio_chunk.data for f in frames])
    want = tick_audio(reference_16k(pcm, rate))
    assert audio.size == -(-want.size // SPT) * SPT
    assert np.array_equal(audio[:want.size], want)


@pytest.mark.asyncio
async def test_resampled_values_are_truncated(avatar_on, frames_until, tick_audio):
    a = await avatar_on(output_size=OUT)
    pcm = np.array([1000, 1001, -1000, -1001] * 200, dtype=np.int16)  # halves between them
    await a.push_audio(pcm.tobytes(), 8000)
    frames = await frames_until(a, is_eos)
    audio = np.concatenate([f.audio_chunk.data for f in frames])[:2 * pcm.size]
    assert np.array_equal(audio, tick_audio(reference_16k(pcm, 8000)))
    # the value between 1000 and 1001 is 1000.5: truncated to 1000 (-1000 between the others)
    assert list(reference_16k(pcm, 8000)[:8]) == [1000, 1000, 1001, 0, -1000, -1000, -1001, 0]


def reference_at_step(pcm, rate):
    """`pcm` resampled as one signal at exactly `rate` / 16000 input samples per output sample:
    output j at input position j * rate / 16000 for every position before the input's end,
    the last input sample held past it; truncated back to int16 like the producer's chain."""
    f = (pcm.astype(np.float32) / np.float32(32767)).astype(np.float64)
    n = -(-pcm.size * 16000 // rate)
    res = np.interp(np.arange(n) * rate / 16000, np.arange(pcm.size), f).astype(np.float32)
    return (res * np.float32(32767)).astype(np.int16)


def loud_speech(speech, n, seed):
    """int16 speech-like samples whose last ones are not silent, so that the end shows."""
    pcm = np.clip(np.round(speech(n, seed=seed) * 60000), -32767, 32767).astype(np.int16)
    pcm[-8:] = 5000
    return pcm


async def message_audio(a, frames_until, pieces, rate):
    """The audio of the frames of one message pushed as `pieces` at `rate`, then flushed, up to
    its last sample that is not silent (the ends of the test signals are not)."""
    for piece in pieces:
        await a.push_audio(piece.tobytes(), rate, last_chunk=False)
    await a.flush()
    frames = await frames_until(a, is_eos)
    audio = np.concatenate([f.audio_chunk.data for f in frames if f.audio_chunk is not None])
    return audio[:np.flatnonzero(audio)[-1] + 1]


def pieces_of(pcm, rate, ms):
    step = rate * ms // 1000
    return [pcm[i:i + step] for i in range(0, pcm.size, step)]


@pytest.mark.asyncio
@pytest.mark.parametrize("rate", [8000, 22050, 24000, 44100, 48000])
@pytest.mark.parametrize("ms", [10, 20])
@pytest.mark.parametrize("seconds,short", [(0.5, 0), (0.5, 37)])
async def test_speech_in_pieces_resamples_as_one_signal(avatar_on, make_speech, frames_until,
                                                        tick_audio, rate, ms, seconds, short):
    a = await avatar_on()
    pcm = loud_speech(make_speech, int(rate * seconds) - short, seed=rate + ms)
    got = await message_audio(a, frames_until, pieces_of(pcm, rate, ms), rate)
    if pcm.size * 16000 % rate == 0:
        # A whole number of 16 kHz samples: as the same message pushed whole.
        await a.push_audio(pcm.tobytes(), rate)
        frames = await frames_until(a, is_eos)
        whole = np.concatenate([f.audio_chunk.data for f in frames])[:pcm.size * 16000 // rate]
        assert got.size == whole.size
        assert np.abs(got.astype(np.int32) - whole).max() <= 1
    want = tick_audio(reference_at_step(pcm, rate))
    assert got.size == want.size
    assert np.abs(got.astype(np.int32) - want).max() <= 1


@pytest.mark.asyncio
async def test_a_piece_at_another_rate_starts_the_resampler_afresh(avatar_on, make_speech,
                                                                   frames_until, tick_audio):
    a = await avatar_on()
    one, two, three = (loud_speech(make_speech, n, seed) for seed, n in
                       enumerate((4801, 1600, 2401)))
    for piece in pieces_of(one, 22050, 20):
        await a.push_audio(piece.tobytes(), 22050, last_chunk=False)
    await a.push_audio(two.tobytes(), 16000, last_chunk=False)
    got = await message_audio(a, frames_until, pieces_of(three, 22050, 10), 22050)
    # The first signal ends, its last sample held up to its length, before the 16 kHz piece.
    want = np.concatenate([reference_at_step(one, 22050), two, reference_at_step(three, 22050)])
    assert got.size == want.size
    assert np.abs(got.astype(np.int32) - tick_audio(want)).max() <= 1


@pytest.mark.asyncio
@pytest.mark.parametrize("idle_rate", [16000, 22050, 8000, 44100, 0, None])
async def test_empty_keep_alives_leave_the_resampling_alone(avatar_on, make_speech, frames_until,
                                                             tick_audio, idle_rate):
    pcm = loud_speech(make_speech, 24000, seed=5)  # 22.05 kHz speech in 10 ms pieces
    runs = []
    for keep_alive in (False, True):
        a = await avatar_on()
        for piece in pieces_of(pcm, 22050, 10):
            if keep_alive:  # before every piece, the first one included
                await a.push_audio(b"", idle_rate, last_chunk=False)
            await a.push_audio(piece.tobytes(), 22050, last_chunk=False)
        await a.flush()
        frames = await frames_until(a, is_eos)
        runs.append(([f.frame_index for f in frames],
                     np.concatenate([f.audio_chunk.data for f in frames if f.audio_chunk])))
    (plain_ticks, plain), (kept_ticks, kept) = runs
    assert kept_ticks == plain_ticks and np.array_equal(kept, plain)
    want = tick_audio(reference_at_step(pcm, 22050))
    assert np.abs(plain[:want.size].astype(np.int32) - want).max() <= 1
    assert not plain[want.size:].any()


class Boom(Exception):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size,call,error", [
    (None, "push_audio", Boom("push")),
    (None, "pull_frame", Boom("pull")),
    (None, "ticks_available", Boom("count")),
    (None, "reset_stream", Boom("reset")),
    (OUT, "tick_compose_to_size", Boom("compose")),
    (OUT, "tick_compose_to_size", ValueError("status=7: bad frame")),
])
async def test_a_failing_runtime_call_ends_the_stream(avatar_on, runtimes, make_tone, output_size,
                                                      call, error):
    a = await avatar_on(output_size=output_size)

    def fail(*args):
        raise error
    runtimes.faults[call] = fail
    await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
    with pytest.raises(type(error)) as raised:
        async for _ in a.run():
            pass
    assert raised.value is error
    await asyncio.wait_for(a._producer_task, 5.0)
    assert [f async for f in a.run()] == []  # only the end of the stream was left


@pytest.mark.asyncio
@pytest.mark.parametrize("item,error", [
    (VideoControl(audio=AudioChunk(data=np.ones(4, np.int16), sample_rate=0)),
     ZeroDivisionError),
    (VideoControl(audio=AudioChunk(data=np.ones((2, 3), np.int16))), ValueError),
])
async def test_bad_audio_items_end_the_stream(avatar_on, item, error):
    a = await avatar_on(output_size=OUT)
    await a.push("not an item")  # ignored
    await a.push(item)
    with pytest.raises(error):
        async for _ in a.run():
            pass


@pytest.mark.asyncio
async def test_a_failing_start_still_ends_the_stream(avatar_on):
    a = await avatar_on()

    class Broken:
        audio_samples_per_tick = property(lambda self: 1 // 0)
    a._fixture = Broken()
    with pytest.raises(ZeroDivisionError):
        async for _ in a.run():
            pass
    assert [f async for f in a.run()] == []


@pytest.mark.asyncio
async def test_the_message_buffer_grows_by_doubling(avatar_on, runtimes, make_tone,
                                                    frames_until, tick_audio):
    a = await avatar_on(output_size=OUT)
    pcm = make_tone([0.5] * 200)
    for start in range(0, pcm.size, 320):
        await a.push_audio(pcm[start:start + 320].tobytes(), 16000, last_chunk=False)
    await a.flush()
    frames = await frames_until(a, is_eos)
    assert len(frames) == 200
    stores = {args[0].__array_interface__["data"][0]
              for args in runtimes.named("tick_compose_to_size")}
    assert len(stores) <= 5  # 16384 samples, then doubled up to 128000 and the pad
    audio = np.concatenate([f.audio_chunk.data for f in frames])
    assert np.array_equal(audio, tick_audio(pcm))


@pytest.mark.asyncio
async def test_a_message_that_never_ends_holds_bounded_memory(avatar_on, make_tone, tick_audio):
    a = await avatar_on(output_size=None)
    piece = 1600
    pcm = make_tone([0.2, 0.9, 0.4, 0.0, 0.7] * 300)  # a minute
    for start in range(0, pcm.size, piece):
        await a.push_audio(pcm[start:start + piece].tobytes(), 16000, last_chunk=False)
    frames, held, capacity = [], [], []
    async for f in a.run():
        if f.source_message_id is None:
            continue  # an idle frame
        frames.append(f)
        buf = a._message_buf
        held.append(buf.held)
        capacity.append(buf.capacity)
        if f.frame_index == 1500 - 4:  # the last three whole ticks stay back
            break
    assert [f.frame_index for f in frames] == list(range(1497))
    audio = np.concatenate([f.audio_chunk.data for f in frames])
    assert np.array_equal(audio, tick_audio(pcm[:1497 * SPT]))
    # The samples that the engine has and whose ticks went out are released: a piece and the
    # ticks kept back at most, in the smallest store.
    assert max(held) <= piece + 4 * SPT
    assert max(capacity) <= 16384
