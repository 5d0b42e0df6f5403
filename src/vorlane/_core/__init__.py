"""The native runtime of the live-streaming facade and of open-and-render (a small layer in its
place).

Provides `Fixture(path, *, preferred_ep=EP_AUTO, intra_op_threads=0)`, a loaded model with
`engine`, `path`, `audio_samples_per_tick`, `audio_sample_rate`, `frame_width` and
`frame_height`, and `Runtime(fx)`, which turns 16 kHz float32 speech into one BGR picture per
tick of the model: on the render host program for a "marlow2" bundle, on a light synthetic
engine for every other family. A runtime offers `push_audio`, `ticks_available`, `pull_frame`
(its argument may be left out; it returns the tick's number and its picture),
`tick_compose_to_size`, `end_utterance`, `reset_stream`, `get_source_frame`, `close` and, for
marlow2, `samples_for_chunk` and `owes_ticks`; one call on an engine worker thread may overlap
calls of the event loop, `close` included (a marlow2 call in flight then fails at once). A
marlow2 stream whose render host died fails with `EngineStoppedError` of `vorlane._exceptions`;
the runtime's next stream starts a new host. `EP_AUTO` lets the runtime choose its execution provider (every engine
here runs on the processor). `ENGINE_ONLY` is False: this build runs "calder1" models too.
"""
from ._fixture import EP_AUTO, Fixture
from ._runtime import Runtime

ENGINE_ONLY = False

__all__ = ["ENGINE_ONLY", "EP_AUTO", "Fixture", "Runtime"]
