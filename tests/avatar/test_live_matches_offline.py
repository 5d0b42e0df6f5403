"""Live pictures keep time with their voice: on the demo bundle, every tick of `AsyncAvatar.run()`
shows the same picture as the frame of the same slot in the offline render of that speech, as an
m2 stream and composed at the model's own size (where fitting changes nothing)."""
import numpy as np
import pytest

import vorlane
from vorlane._avatar import AsyncAvatar

SR = 16000
# (seconds of silence, seconds of tone) pairs of irregular lengths, none a whole number of
# ticks, so that pictures shifted by any number of ticks cannot match by chance
BURSTS = [(0.31, 0.47), (0.83, 0.19), (0.37, 1.13), (0.52, 0.29), (0.61, 0.71), (0.23, 0.0)]


def bursts():
    """int16 speech: tone bursts of irregular lengths and loudness between silences."""
    parts = []
    for i, (quiet, loud) in enumerate(BURSTS):
        parts.append(np.zeros(round(quiet * SR)))
        t = np.arange(round(loud * SR)) / SR
        parts.append((0.35 + 0.2 * (i % 3)) * np.sin(2 * np.pi * (170 + 40 * i) * t))
    return np.round(np.concatenate(parts) * 32000).astype(np.int16)


@pytest.fixture(scope="module")
def offline(combined_bundle):
    """The offline render of the speech: (int16 speech, RGB frames)."""
    pcm = bursts()
    with vorlane.open(str(combined_bundle)) as avatar:
        frames = list(avatar.render(pcm.tobytes()))
    return pcm, frames


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [None, (416, 720)], ids=["m2-stream", "composed"])
async def test_every_live_tick_is_the_offline_frame_of_its_slot(
        combined_bundle, offline, frames_until, output_size):
    pcm, expected = offline
    ticks = -(-pcm.size // 800)
    assert len(expected) == ticks
    assert len({f.tobytes() for f in expected}) > 20  # the mouth moves with the bursts
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=output_size)
    try:
        assert a._is_m2_stream() == (output_size is None)
        piece = 320  # 20 ms, as a voice agent's speech comes
        for start in range(0, pcm.size, piece):
            await a.push_audio(pcm[start:start + piece].tobytes(), SR, last_chunk=False)
        await a.flush()
        frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
    finally:
        await a.shutdown()
    live = [f for f in frames if f.bgr_image is not None]
    assert [f.frame_index for f in live] == list(range(ticks))
    unequal = [f.frame_index for f in live
               if not np.array_equal(f.bgr_image[..., ::-1], expected[f.frame_index])]
    assert unequal == []
