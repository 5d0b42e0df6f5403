"""Utterances on the demo bundle, for the tests that hold a live stream against the offline
render of the same speech: speech-like audio, and the check that an utterance came whole."""
import numpy as np

SR = 16000
SPT = 800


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
