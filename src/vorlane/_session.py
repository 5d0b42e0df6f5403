"""The session layer: a light engine for "calder2-light" and "calder2-golden" avatars, its frame
rate and its errors, as the open-and-render module uses them.

Provides `FPS` (frames per second of a session render) and `BYTES_PER_FRAME` (16 kHz mono
16-bit PCM bytes per frame), whose product is the PCM byte rate of one second of audio; the
errors a session engine raises: `EngineUnavailable` (the engine cannot run here) and
`EngineFailed` (it failed while working), each with a user message and an optional `.detail`,
and `AvatarOutdated` (the avatar needs a newer package), with a `.code` telling which
requirement failed; and `Session`.

`Session(bundle_dir, manifest)` runs the unfolded avatar in `bundle_dir`, whose decoded
"manifest.json" is `manifest`, on the synthetic engine of `_core`: each frame is a face whose
mouth opens with the loudness of its 800 samples, at the size the manifest gives. `reset()`
starts an utterance; `push(chunk)` takes PCM bytes; `pull()` gives the next frame as
(RGB picture, kind) or None when none is ready: frames of the utterance's audio have the kind
`LE_UTT_SPEECH` and come two frames behind the audio until `end()`, after which the rest comes,
the last partial frame completed with silence, and then one resting frame of kind `LE_UTT_IDLE`.
`check_render()` raises `EngineFailed` once the session is closed; `close()` releases it.
`borrow` is None: the session borrows no component.
"""

FPS = 20
BYTES_PER_FRAME = 16000 * 2 // FPS
LE_UTT_IDLE = 0
LE_UTT_SPEECH = 1
_FAMILIES = frozenset({"calder2-light", "calder2-golden"})
_FORMAT = 1  # the newest avatar format this package reads


class _EngineError(Exception):
    """An engine error: the user message as its first argument, a technical `.detail`."""

    def __init__(self, message, detail=None):
        super().__init__(message)
        self.detail = detail


class EngineUnavailable(_EngineError):
    """The engine cannot run on this machine."""


class EngineFailed(_EngineError):
    """The engine failed while it was working."""


class AvatarOutdated(Exception):
    """The avatar was made for a newer package."""

    def __init__(self, message, code=None):
        super().__init__(message)
        self.code = code


class Session:
    """One session engine on one unfolded avatar (see the module's description)."""

    borrow = None

    def __init__(self, bundle_dir, manifest):
        import types

        from . import _core
        from ._exceptions import ModelLoadError
        from ._imx_engine import describe

        engine = manifest.get("engine") if isinstance(manifest, dict) else None
        if engine not in _FAMILIES:
            raise EngineUnavailable("this package has no session engine for that avatar",
                                    f"engine={engine!r}")
        fmt = manifest.get("format", _FORMAT)
        if type(fmt) is not int or fmt > _FORMAT:
            raise AvatarOutdated("that avatar was made for a newer vorlane: update the package "
                                 "to open it", f"format={fmt!r}")
        try:
            desc = describe(manifest, bundle_dir)
        except ModelLoadError as e:
            raise EngineFailed("the avatar engine could not load that avatar", str(e)) from None
        # The synthetic runtime reads only these fields of a fixture.
        fx = types.SimpleNamespace(engine=engine, audio_samples_per_tick=BYTES_PER_FRAME // 2,
                                   frame_width=desc["frame_width"],
                                   frame_height=desc["frame_height"])
        self._rt = _core.Runtime(fx)
        self._closed = False
        self.reset()

    def reset(self):
        from ._pcm16 import Pcm16Reader

        self._open_runtime().reset_stream()
        self._pcm = Pcm16Reader()
        self._ended = self._rested = False

    def push(self, chunk):
        rt = self._open_runtime()
        for samples in self._pcm.steps(chunk):
            rt.push_audio(samples)

    def pull(self):
        from ._core._pictures import swap_channels

        rt = self._open_runtime()
        if rt.ticks_available() > 0:
            return swap_channels(rt.pull_frame()[1]), LE_UTT_SPEECH
        if self._ended and not self._rested:
            self._rested = True
            return swap_channels(rt.get_source_frame(0)), LE_UTT_IDLE
        return None

    def end(self):
        self._open_runtime().end_utterance()
        self._ended = True

    def check_render(self):
        self._open_runtime()

    def close(self):
        self._closed = True
        self._rt.close()

    def _open_runtime(self):
        if self._closed:
            raise EngineFailed("the avatar engine stopped", "the session is closed")
        return self._rt
