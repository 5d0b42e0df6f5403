"""A real LiveKit `rtc.AudioSource` as the sink of sync mode: the consumer of an m2 stream (on
the synthetic runtime) captures each frame's voice into the source as it comes, and gets the
picture of that frame afterwards, when its voice starts playing out of the source."""
import asyncio

import pytest

try:
    from livekit import rtc
except Exception as e:  # the package, or the native runtime its wheel carries, is missing
    pytest.skip(f"the livekit package cannot be used here ({type(e).__name__}: {e})",
                allow_module_level=True)


@pytest.mark.asyncio
async def test_each_picture_follows_its_voice_out_of_an_audio_source(avatar_on, make_tone):
    a = await avatar_on(engine_id="marlow2")
    source = rtc.AudioSource(16000, 1)
    voices, pictures = [], []  # (message, frame index) of the utterance's frames, as they came
    events = []

    async def consume():
        async for f in a.run():
            key = (f.source_message_id, f.frame_index)
            if f.bgr_image is None and f.audio_chunk is None:
                events.append(("end marker", key))  # no picture: passes whole
            elif f.bgr_image is None:
                data = f.audio_chunk.data
                await source.capture_frame(rtc.AudioFrame(data.tobytes(), 16000, 1, data.size))
                if key[0] is not None:
                    voices.append(key)
                    events.append(("voice", key))
            else:
                assert f.audio_chunk is None and not f.end_of_speech
                if key[0] is not None:
                    pictures.append(key)
                    events.append(("picture", key))
            # The end marker passes whole and may overtake pictures still waiting for their
            # voice: the utterance is complete once it came and every picture followed.
            if any(e[0] == "end marker" for e in events) and len(pictures) == len(voices):
                return

    try:
        a.sync_to(source)
        await a.push_audio(make_tone([0.6, 0.1] * 6).tobytes(), 16000)
        await asyncio.wait_for(consume(), 30.0)
        assert [k[1] for k in voices] == list(range(12)) and pictures == voices
        for key in voices:
            assert events.index(("picture", key)) > events.index(("voice", key))
    finally:
        await a.stop()
        await source.aclose()
