"""The session layer's frame rate and errors, as the open-and-render module uses them.

Provides `FPS` (frames per second of a session render) and `BYTES_PER_FRAME` (16 kHz mono
16-bit PCM bytes per frame), whose product is the PCM byte rate of one second of audio, and the
errors a session engine raises: `EngineUnavailable` (the engine cannot run here) and
`EngineFailed` (it failed while working), each with a user message and an optional `.detail`,
and `AvatarOutdated` (the avatar needs a newer package), with a `.code` telling which
requirement failed.
"""

FPS = 20
BYTES_PER_FRAME = 16000 * 2 // FPS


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
