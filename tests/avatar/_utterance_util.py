"""Utterances on the demo bundle, for the tests that hold a live stream against the offline
render of the same speech: speech-like audio, pushing it, reading a stream in a task of its own,
and the check that an utterance came whole."""
import asyncio

import numpy as np
import pytest

from vorlane._models import VideoControl

SR = 16000
SPT = 800
KINDS = {"m2": None, "composed": (416, 720)}  # composing at the model's size changes nothing


def said(n, seed, lead=0):
    """int16 speech of `n` samples after `lead` samples of digital silence, as a speech
    engine emits it."""
    rng = np.random.default_rng(seed)
    t = np.arange(n) / SR
    env = np.clip(np.sin(2 * np.pi * (2.0 + seed % 3) * t), 0.0, None)
    voice = env * (0.5 * np.sin(2 * np.pi * (150 + 20 * seed) * t)
                   + 0.1 * rng.standard_normal(n))
    pcm = np.round(np.clip(voice, -1.0, 1.0) * 30000).astype(np.int16)
    return np.concatenate([np.zeros(lead, np.int16), pcm])


def utterance(frames, message_id):
    """The frames of one message, in order."""
    return [f for f in frames if f.source_message_id == message_id]


def check_utterance(frames, pcm, expected, tick_audio):
    """One utterance whole: ceil(n / 800) pictures under one message id, each the offline frame
    (RGB) of its tick with that tick's voice, and one end of speech, at its end."""
    n = -(-pcm.size // SPT)
    assert len(expected) == n
    assert len({f.source_message_id for f in frames}) == 1
    assert [f.end_of_speech for f in frames].count(True) == 1 and frames[-1].end_of_speech
    ticks = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in ticks] == list(range(n))
    audio = np.concatenate([f.audio_chunk.data for f in ticks])
    assert np.array_equal(audio[:pcm.size], tick_audio(pcm)) and not audio[pcm.size:].any()
    wrong = [k for k, f in enumerate(ticks) if not np.array_equal(f.bgr_image[..., ::-1],
                                                                  expected[k])]
    assert wrong == []


async def push_whole(avatar, pcm):
    """Pushes `pcm` as one utterance; returns its message id."""
    control = VideoControl.from_audio(pcm.tobytes(), SR)
    await avatar.push(control)
    return control.message_id


class Reader:
    """Reads one iteration of `run()` into `frames` in a task of its own."""

    def __init__(self, avatar):
        self.frames = []
        self.task = asyncio.ensure_future(self._read(avatar))

    async def _read(self, avatar):
        async for f in avatar.run():
            self.frames.append(f)

    async def message(self, message_id, until, since=0, timeout=60.0):
        """The frames of message `message_id` from index `since` on, once its end of speech
        came; fails at once when the iteration ends first."""
        def ended():
            return self.task.done() or any(f.end_of_speech and f.source_message_id == message_id
                                           for f in self.frames[since:])
        await until(ended, timeout)
        if self.task.done():
            self.task.result()  # its failure
            pytest.fail("the stream ended before the utterance did")
        return [f for f in self.frames[since:] if f.source_message_id == message_id]

    async def close(self):
        self.task.cancel()
        await asyncio.wait((self.task,))
