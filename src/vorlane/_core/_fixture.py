"""`Fixture`: a model loaded from its path, as the runtimes need it."""
import os

from .._imx_engine import engine_id_for_path, read_description
from ..unified_header import ENGINE_MARLOW2

EP_AUTO = "auto"


class Fixture:
    """The model at `path`: its engine identifier, tick length and picture size.

    A render host bundle ("marlow2") has ticks of 800 samples at 16000 Hz and pictures of 416 x
    720; a model description gives its own values. `intra_op_threads` above 0 sets the thread
    count of the engine (the render host's --threads). `preferred_ep` is kept as given: every
    engine here runs on the processor.
    """

    def __init__(self, path, *, preferred_ep=EP_AUTO, intra_op_threads=0):
        self.path = os.fspath(path)
        self.preferred_ep = preferred_ep
        self.engine = engine_id_for_path(self.path)
        self.intra_op_threads = int(intra_op_threads)
        if self.engine == ENGINE_MARLOW2:
            from .._marlow2 import _client as host, _schedule as schedule

            self.audio_samples_per_tick = schedule.SAMPLES_PER_PICTURE
            self.audio_sample_rate = schedule.SAMPLE_RATE
            self.frame_width, self.frame_height = host.WIDTH, host.HEIGHT
        else:
            desc = read_description(self.path)
            self.audio_samples_per_tick = desc["samples_per_tick"]
            self.audio_sample_rate = desc["sample_rate"]
            self.frame_width, self.frame_height = desc["frame_width"], desc["frame_height"]
