"""The native runtime of the live-streaming facade (a small layer in its place).

Provides `Fixture(path, *, intra_op_threads=0)`, a loaded model with `engine`, `path`,
`audio_samples_per_tick`, `audio_sample_rate`, `frame_width` and `frame_height`, and
`Runtime(fx)`, which turns 16 kHz float32 speech into one BGR picture per tick of the model:
on the render host program for a "marlow2" bundle, on a light synthetic engine for every other
family. A runtime offers `push_audio`, `ticks_available`, `pull_frame`, `tick_compose_to_size`,
`end_utterance`, `reset_stream`, `get_source_frame`, `close` and, for marlow2,
`samples_for_chunk`; one call on an engine worker thread may overlap calls of the event loop.
"""
from ._fixture import Fixture
from ._runtime import Runtime

__all__ = ["Fixture", "Runtime"]
