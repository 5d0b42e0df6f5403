"""The render host's chunk schedule, as the programs that drive it count it.

Audio is 16 kHz mono; one picture (one tick) stands for `SAMPLES_PER_PICTURE` = 800 samples,
20 a second. The host renders 1.6 s chunks: chunk c's window of `WINDOW_SAMPLES` = 44000
samples starts `CHUNK_SAMPLES` = 25600 samples after chunk c - 1's (chunks 0 and 1 both start at
0), and the chunk renders once `samples_for_chunk(c)` samples have been fed. A stream's first
chunk gives `CHUNK0_PICTURES` = 21 pictures (its first picture counted once, though the host
sends it twice) and every later one `CHUNK_PICTURES` = 32. A flush after `fed` samples renders
`flushed_chunks(fed)` chunks in all: enough for every 800-sample slot that holds audio.

The host client, the marlow-2 engine and the marlow-2 runtime count with these; the render
host module holds the same values as its own constants.
"""

SAMPLE_RATE = 16000
SAMPLES_PER_PICTURE = 800
FPS = SAMPLE_RATE // SAMPLES_PER_PICTURE
CHUNK_SAMPLES = 25600
WINDOW_SAMPLES = 44000
CHUNK0_PICTURES = 21
CHUNK_PICTURES = 32


def samples_for_chunk(ci):
    """Samples the host must have been fed before it renders chunk `ci` of a stream."""
    s0 = 0 if ci <= 1 else (ci - 1) * CHUNK_SAMPLES
    return min(s0 + WINDOW_SAMPLES, (ci + 1) * CHUNK_SAMPLES)


def pictures_for_chunk(ci):
    """Pictures that chunk `ci` of a stream gives (its first picture counted once)."""
    return CHUNK0_PICTURES if ci == 0 else CHUNK_PICTURES


def flushed_chunks(fed):
    """Chunks of a stream rendered once a flush follows `fed` samples, at least one: the
    fewest whose pictures reach every slot that holds audio."""
    slots = -(-fed // SAMPLES_PER_PICTURE)
    short = CHUNK_PICTURES - CHUNK0_PICTURES  # chunk 0 gives fewer pictures than the others
    return max(1, -(-(slots + short) // CHUNK_PICTURES))
