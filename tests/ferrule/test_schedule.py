"""The chunk schedule that the host's drivers count with, held against the render host module:
its constants, the audio each chunk needs, and what a flush renders."""
import numpy as np
import pytest

from vorlane._marlow2 import _schedule as sched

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
