"""The chunk schedule that the host's drivers count with, held against the render host module:
its constants, the audio each chunk needs, what a flush renders, and the slots at which the
drivers place the pictures."""
import numpy as np
import pytest

from vorlane._marlow2 import _schedule as sched
from vorlane._marlow2._slots import SlotPlacement, picture_slot, slots_filled

REPEATED_INDEX = 4  # the second copy of a stream's first picture, which drivers drop


def test_the_constants_are_the_hosts(ferrule):
    assert (sched.SAMPLE_RATE, sched.SAMPLES_PER_PICTURE, sched.FPS) == (ferrule.SR, ferrule.SPF,
                                                                         ferrule.FPS)
    assert (sched.CHUNK_SAMPLES, sched.WINDOW_SAMPLES) == (ferrule.SPC, ferrule.WIN_SAMPLES)
    assert sched.CHUNK_PICTURES == ferrule.STEADY_PX
    # Chunk 0 has no latent before it: it decodes four frames a latent less three.
    assert sched.CHUNK0_PICTURES == 4 * ferrule.CHUNK0_LAT - 3


def test_each_chunk_needs_the_audio_the_host_waits_for(ferrule):
    for ci in range(12):
        assert sched.samples_for_chunk(ci) == ferrule.Renderer._need(ci), ci


@pytest.fixture(scope="module")
def renderer(ferrule, combined_bundle):
    canon = np.fromfile(combined_bundle / "canon.bin", dtype="<f4")
    chain = ferrule.LitertChain([str(combined_bundle / "combined_litert.tflite")], canon, 1)
    return ferrule.Renderer(chain)


# Either side of the audio that one and two chunks' pictures cover (21 and 53 slots).
@pytest.mark.parametrize("fed", [0, 16800, 16801, 42400, 42401])
def test_a_flush_renders_the_chunks_and_pictures_counted(renderer, fed):
    renderer.reset()
    renderer.feed(np.zeros(fed, np.float32))
    records = renderer.flush_chunks()
    assert renderer.ci == sched.flushed_chunks(fed)
    pictures = [idx for idx, _ in records if idx != REPEATED_INDEX]
    assert len(pictures) == sum(sched.pictures_for_chunk(ci) for ci in range(renderer.ci))


def test_the_placement_puts_every_picture_at_the_slot_the_host_numbers_it_with(renderer,
                                                                                make_speech):
    renderer.reset()
    renderer.feed(make_speech(42401, seed=2))
    records = renderer.flush_chunks()
    placement, shown = SlotPlacement(), []
    for idx, frame in records:
        if idx != REPEATED_INDEX:
            shown += placement.place(np.frombuffer(frame, np.uint8))
    assert placement.slots == slots_filled(placement.pictures) == len(shown)
    for idx, frame in records:  # the repeat too: it shows its first picture again
        assert shown[idx].tobytes() == bytes(frame), idx
    first = shown[records[0][0]]
    assert all(np.array_equal(shown[s], first) and shown[s] is not first for s in range(3))
    assert [idx for idx, _ in records if idx != REPEATED_INDEX] == [
        picture_slot(k) for k in range(placement.pictures)]
