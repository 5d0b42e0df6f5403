"""A composed stream at the model's own size shows each utterance's own pictures, byte for byte
the offline render of that speech, however its samples compare with an earlier utterance's: the
same speech said twice, utterances that open alike, utterances that open with digital silence,
and utterances that follow a stop or a barge-in in the middle of another."""
import numpy as np
import pytest
import pytest_asyncio

from _utterance_util import SR, check_utterance, said
from vorlane._avatar import AsyncAvatar

SIZE = (416, 720)  # the model's own: composing changes nothing of the picture


@pytest_asyncio.fixture
async def composed(combined_bundle):
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=SIZE)
    try:
        yield a
    finally:
        await a.shutdown()


def is_eos(f):
    return f.end_of_speech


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
async def test_every_utterance_shows_its_own_pictures(composed, offline_render, frames_until,
                                                      tick_audio, script):
    for pcm in script:
        await composed.push_audio(pcm.tobytes(), SR)
        frames = await frames_until(composed, is_eos, timeout=60.0)
        check_utterance(frames, pcm, offline_render(pcm), tick_audio)


@pytest.mark.asyncio
async def test_an_utterance_after_a_stop_or_a_barge_in_in_the_middle_of_another(
        composed, offline_render, frames_until, tick_audio):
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
        check_utterance(frames, after, offline_render(after), tick_audio)
    for k in (3, 30):
        await composed.push_audio(LONG.tobytes(), SR)
        await frames_until(composed, lambda f: f.frame_index == k - 1, timeout=60.0)
        composed.interrupt()
        await composed.push_audio(LONG.tobytes(), SR)  # the same utterance again
        frames = await frames_until(composed, is_eos, timeout=60.0)
        check_utterance(frames, LONG, offline_render(LONG), tick_audio)
