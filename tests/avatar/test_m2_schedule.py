"""The live facade's marlow-2 constants agree with the chunk schedule of the render host's
drivers."""
from vorlane import _avatar
from vorlane._marlow2 import _schedule as sched


def test_the_facade_counts_chunks_as_the_schedule_does():
    assert (_avatar._M2_CHUNK0_FRAMES, _avatar._M2_CHUNK_FRAMES) == (sched.CHUNK0_PICTURES,
                                                                    sched.CHUNK_PICTURES)
    # The facade feeds the host a chunk step at a time.
    assert _avatar._M2_FEED_SLICE_SAMPLES == sched.CHUNK_SAMPLES
    assert _avatar._SAMPLE_RATE_HZ == sched.SAMPLE_RATE
