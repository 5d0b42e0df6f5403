"""`C2UEngine(entry)`: the render engine of "calder2-unified" avatars, on the synthetic engine of
`_core`.

`entry` is the directory of the unfolded avatar, whose "manifest.json" is a model description
with the engine "calder2-unified". `frames(chunks)` takes an iterator of PCM chunks (signed
16-bit little-endian mono at 16 kHz) and yields one RGB picture per tick of the model: each
tick's picture once the audio two ticks past it has come, the rest after the last chunk (a
partial last tick completed with silence). `frames_per_second` is the model's tick rate;
`stop_reason` tells why the last iteration ended. `interrupt()` drops the utterance; `close()`
releases the engine.

`C2UInvalid` is raised for an entry that holds no such model, `C2UUnavailable` where the runtime
cannot be loaded; both carry the user message as their first argument and the lower error as
their cause.
"""
from .._pcm16 import Pcm16Reader

_ENGINE = "calder2-unified"
_SAMPLE_RATE = 16000  # of the chunks, and so of the ticks


class C2UInvalid(Exception):
    """The avatar is not a usable calder2-unified avatar."""


class C2UUnavailable(Exception):
    """The calder2-unified runtime cannot run on this machine."""


class C2UEngine:
    def __init__(self, entry):
        try:
            from .. import _core
        except ImportError as e:
            raise C2UUnavailable("the calder2-unified runtime is not installed here") from e
        from .._exceptions import ModelLoadError

        try:
            fx = _core.Fixture(entry)
        except ModelLoadError as e:
            raise C2UInvalid("that is not a usable calder2-unified avatar") from e
        if fx.engine != _ENGINE:
            raise C2UInvalid(f"that avatar is made for {fx.engine}, not {_ENGINE}")
        self.frames_per_second = _SAMPLE_RATE / fx.audio_samples_per_tick
        self._rt = _core.Runtime(fx)

    def frames(self, chunks):
        from .._core._pictures import swap_channels

        rt = self._rt
        self.stop_reason = "unfinished"
        rt.reset_stream()
        pcm = Pcm16Reader()
        for chunk in chunks:
            for samples in pcm.steps(chunk):
                rt.push_audio(samples)
                while rt.ticks_available() > 0:
                    yield swap_channels(rt.pull_frame()[1])
        rt.end_utterance()
        while rt.ticks_available() > 0:
            yield swap_channels(rt.pull_frame()[1])
        self.stop_reason = "end of audio"

    def interrupt(self):
        self._rt.reset_stream()

    def close(self):
        self._rt.close()
