"""A composed stream at the model's own size shows each utterance's own pictures, byte for byte
the offline render of that speech, however its samples compare with an earlier utterance's: the
same speech said twice, utterances that open alike, utterances that open with digital silence,
and utterances that follow a stop or a barge-in in the middle of another."""
import numpy as np
import pytest
import pytest_asyncio

import vorlane
from vorlane._avatar import AsyncAvatar

SR = 16000
SPT = 800
SIZE = (416, 720)  # the model's own: composing changes nothing of the picture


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


@pytest.fixture(scope="module")
def offline(combined_bundle):
    """`offline(pcm)`: the offline render of int16 speech, its RGB frames (each speech rendered
    once)."""
    rendered = {}
    with vorlane.open(str(combined_bundle)) as avatar:
        def render(pcm):
            key = pcm.tobytes()
            if key not in rendered:
                rendered[key] = list(avatar.render(key))
            return rendered[key]
        yield render


@pytest_asyncio.fixture
async def composed(combined_bundle):
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=SIZE)
    try:
        yield a
    finally:
        await a.shutdown()


def is_eos(f):
    return f.end_of_speech


def check_utterance(frames, pcm, expected, tick_audio):
    """One utterance whole: ceil(n / 800) pictures under one message id, each the offline frame
    of its tick with that tick's voice, and one end of speech, at its end."""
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


LONG = said(24000, seed=1, lead=3200)
SHORT = said(1600, seed=2)
SILENT = np.zeros(1600, np.int16)
SCRIPTS = {
    "said twice": [LONG, LONG],
    "nine short, then a shorter one that opens alike": [SHORT] * 9 + [SHORT[:801]],
    "silence, then an utterance that opens with it": [SILENT, said(24000, seed=3, lead=1600)],
}


@pytest.mark.asyncio
@pytest.mark.parametrize("script", SCRIPTS.values(), ids=SCRIPTS.keys())
async def test_every_utterance_shows_its_own_pictures(composed, offline, frames_until,
                                                      tick_audio, script):
    for pcm in script:
        await composed.push_audio(pcm.tobytes(), SR)
        frames = await frames_until(composed, is_eos, timeout=60.0)
        check_utterance(frames, pcm, offline(pcm), tick_audio)


@pytest.mark.asyncio
async def test_an_utterance_after_a_stop_or_a_barge_in_in_the_middle_of_another(
        composed, offline, frames_until, tick_audio):
    """Stopped or cut after k pictures, while its later ticks are being composed: the next
    utterance, which opens with the same half second of silence, is whole. The stops fall
    inside that silence and past it."""
    stopped = said(160000, seed=4, lead=8000)
    after = said(30400, seed=5, lead=8000)
    for k in (1, 4, 9, 17, 40):
        await composed.push_audio(stopped.tobytes(), SR)
        await frames_until(composed, lambda f: f.frame_index == k - 1, timeout=60.0)
        await composed.stop()
        await composed.push_audio(after.tobytes(), SR)
        frames = await frames_until(composed, is_eos, timeout=60.0)
        check_utterance(frames, after, offline(after), tick_audio)
    for k in (3, 30):
        await composed.push_audio(LONG.tobytes(), SR)
        await frames_until(composed, lambda f: f.frame_index == k - 1, timeout=60.0)
        composed.interrupt()
        await composed.push_audio(LONG.tobytes(), SR)  # the same utterance again
        frames = await frames_until(composed, is_eos, timeout=60.0)
        check_utterance(frames, LONG, offline(LONG), tick_audio)
