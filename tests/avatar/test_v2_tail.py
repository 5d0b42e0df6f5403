"""The tail of a v2 stream's message: the engine told the end of the utterance, then its last
ticks followed as they come, pulled at the model's size or composed at the output size, until
none has come for the stall time. On virtual time: when a tick comes and when the stall ends
are the code's and the test's own, whatever the machine's pace."""
import asyncio
import threading

import numpy as np
import pytest

from vorlane import _avatar

SPT = 640
OUT = (40, 30)


@pytest.fixture
def v2(avatar_on, monkeypatch):
    monkeypatch.setattr(_avatar, "_V2_DRAIN_STALL_S", 0.3)
    return lambda output_size=None: avatar_on("calder2-light", output_size=output_size)


def is_eos(f):
    return f.end_of_speech


class Trickle:
    """Lets the runtime report its tail ticks only `per_step` at a time, one step every
    `every` seconds of the facade's clock after the end of the utterance (never, with `every`
    None)."""

    def __init__(self, runtimes, every, per_step=1):
        self.ended_at = None
        self.every, self.per_step = every, per_step
        self.shown = 0
        self.threads = []
        runtimes.faults["end_utterance"] = self.end
        runtimes.faults["ticks_available"] = self.count
        self.runtimes = runtimes

    def end(self):
        self.threads.append(threading.current_thread().name)
        self.ended_at = _avatar.time.monotonic()

    def count(self):
        real = self.runtimes.made[-1].inner.ticks_available()
        allowed = 2  # two ticks are ready before the end
        if self.ended_at is not None and self.every is not None:
            waited = _avatar.time.monotonic() - self.ended_at
            allowed += int(waited / self.every) * self.per_step
        return max(0, min(real, allowed - self.shown))

    def pulled(self, n):
        self.shown += n


def test_a_slow_tail_is_followed_to_its_end(run_virtual, v2, runtimes, make_tone, frames_until):
    async def main():
        a = await v2()
        trickle = Trickle(runtimes, every=0.1)
        runtimes.faults["pull_frame"] = lambda index: trickle.pulled(1)
        await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
        frames = await frames_until(a, is_eos)
        assert [f.frame_index for f in frames] == list(range(7))
        assert frames[-1].bgr_image is None and not any(f.end_of_speech for f in frames[:-1])
        assert runtimes.names().count("end_utterance") == 1
        assert trickle.threads[0].startswith("vorlane-engine")
        # the whole padded buffer went to the engine before it was told the end
        names = runtimes.names()
        pushes = [i for i, n in enumerate(names) if n == "push_audio"]
        assert names.index("end_utterance") > max(pushes)
        assert sum(args[0].size for args in runtimes.named("push_audio")) == (6 + 16) * SPT
    run_virtual(main())


def test_a_stalled_tail_ends_with_what_came(run_virtual, v2, runtimes, make_tone, frames_until):
    async def main():
        a = await v2()
        trickle = Trickle(runtimes, every=None)
        runtimes.faults["pull_frame"] = lambda index: trickle.pulled(1)

        def refuse():
            trickle.end()
            raise RuntimeError("engine cannot end")  # swallowed: the drain polls on
        runtimes.faults["end_utterance"] = refuse
        await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        frames = await frames_until(a, is_eos)
        assert loop.time() - t0 >= 0.3
        assert [f.frame_index for f in frames] == [0, 1, 2]
        assert frames[-1].bgr_image is None and frames[-1].frame_index == 2
    run_virtual(main())


def test_a_barge_in_during_the_tail(run_virtual, v2, runtimes, make_tone, frames_until, until):
    async def main():
        a = await v2()
        trickle = Trickle(runtimes, every=None)
        runtimes.faults["pull_frame"] = lambda index: trickle.pulled(1)
        await a.push_audio(make_tone([0.5] * 6).tobytes(), 16000)
        first = await frames_until(a, lambda f: f.frame_index == 1)
        a.interrupt()
        await until(lambda: not a._interrupt_event.is_set())  # the producer took it up
        await a.push_audio(make_tone([0.2] * 4).tobytes(), 16000)
        trickle.ended_at, trickle.every, trickle.shown = None, 0.01, 0
        frames = await frames_until(a, is_eos)
        assert {f.source_message_id for f in frames} != {first[0].source_message_id}
        assert [f.frame_index for f in frames][-1] == 4  # the next message's marker
    run_virtual(main())


@pytest.mark.parametrize("refusals,then,ticks,marker", [
    # The first tail tick is composed before the end is told (tick 3 here), then:
    (3, None, 6, False),  # "status=6" three times after the end: not yet, then the tail
    (3, "cursor past end", 4, True),  # used up: the tail ends, an end marker follows
    (1000, None, 4, True),  # never ready: the stall ends it
])
def test_a_composed_v2_tail(run_virtual, v2, runtimes, make_tone, frames_until, tick_audio,
                            refusals, then, ticks, marker):
    async def main():
        a = await v2(output_size=OUT)
        state = {"ended": False, "refused": 0}

        def end():
            state["ended"] = True
            state["thread"] = threading.current_thread().name
        runtimes.faults["end_utterance"] = end

        def compose(pcm, index, w, h):
            if not state["ended"]:
                return None
            if state["refused"] < refusals:
                state["refused"] += 1
                raise ValueError("tick_compose_to_size: status=6")
            if then is not None:
                raise ValueError(f"tick_compose_to_size: {then}")
        runtimes.faults["tick_compose_to_size"] = compose
        pcm = make_tone([0.1, 0.9, 0.3, 0.7, 0.5, 0.2])
        await a.push_audio(pcm[:5 * SPT].tobytes(), 16000, last_chunk=False)
        await a.push_audio(pcm[5 * SPT:].tobytes(), 16000)
        frames = await frames_until(a, is_eos)
        pictures = [f for f in frames if f.bgr_image is not None]
        assert [f.frame_index for f in pictures] == list(range(ticks))
        assert all(f.bgr_image.shape == (30, 40, 3) for f in pictures)
        assert "pull_frame" not in runtimes.names() and "push_audio" not in runtimes.names()
        assert state["thread"].startswith("vorlane-engine")
        assert frames[-1].end_of_speech and (frames[-1].bgr_image is None) == marker
        if marker:
            assert frames[-1].frame_index == ticks and not any(f.end_of_speech for f in pictures)
        else:
            assert frames[-1].audio_chunk.last_chunk and frames[-1].frame_index == 5
        audio = np.concatenate([f.audio_chunk.data for f in pictures])
        assert np.array_equal(audio, tick_audio(pcm)[:audio.size])
    run_virtual(main())