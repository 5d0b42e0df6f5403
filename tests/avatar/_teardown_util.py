"""What a stopped avatar looks like, for the teardown tests."""
from vorlane import _avatar


def assert_stopped(a):
    assert a._running is False
    assert a._producer_task is None and a._emitter_task is None and a._playout is None
    # Only the end of the stream is left, for an iteration still reading.
    assert a._out_queue.qsize() == 1 and a._out_queue.get_nowait() is _avatar._STREAM_END
