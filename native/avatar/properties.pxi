# The stream's shape as hosts read it, and the members kept for hosts of the earlier interface.


class _SettingsProxy:
    """The settings object of the earlier interface; `FPS` is the model's own rate."""

    FPS: int = _FPS
    INPUT_SAMPLE_RATE: int = _SAMPLE_RATE_HZ
    PROCESS_IDLE_VIDEO: bool = False
    ALLOW_VIDEO_SCRIPT_UPDATE: bool = True
    OUTPUT_WIDTH: int = 1280

    def __init__(self, fps: int = _FPS):
        self.FPS = int(fps)


class _GeneratorShim:
    """The generator object of the earlier interface."""

    def __init__(self, avatar):
        self._avatar = avatar
        self._generator = self


def _settings(self):
    """A new settings object carrying the model's frame rate."""
    return self._SettingsProxy(self._engine_fps)


def _video_graph(self):
    """None: there is no video graph."""
    return None


def _generator(self):
    return self._GeneratorShim(self)


async def _start(self, **kwargs) -> None:
    """Does nothing: `create` loads the model and the first `run()` starts the stream."""


def _set_identity(self, identity: str) -> None:
    """Does nothing: a model's face is fixed when it is packed."""


def _frame_width(self) -> Optional[int]:
    """Width of the pictures of `run()`: the output size's, else the model's; None without
    a model."""
    if self._fixture is None:
        return None
    if self._output_size is not None:
        return int(self._output_size[0])
    return int(self._fixture.frame_width)


def _frame_height(self) -> Optional[int]:
    """Height of the pictures of `run()`: the output size's, else the model's; None without
    a model."""
    if self._fixture is None:
        return None
    if self._output_size is not None:
        return int(self._output_size[1])
    return int(self._fixture.frame_height)


def _sample_rate(self) -> int:
    """Sample rate of the audio in every frame: 16000."""
    return _SAMPLE_RATE_HZ


def _fps(self) -> int:
    """The model's frames per second (25 without a model)."""
    return self._engine_fps


def _samples_per_tick(self) -> int:
    """Samples of 16 kHz audio per frame of the loaded model."""
    if self._fixture is None:
        raise RuntimeNotReadyError("Fixture not loaded; await create() first.")
    return int(self._fixture.audio_samples_per_tick)
