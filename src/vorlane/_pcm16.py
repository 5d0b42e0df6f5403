"""`Pcm16Reader`: the PCM chunks that engines behind an `Avatar` receive, as float32 samples.

A chunk is signed 16-bit little-endian mono PCM at 16 kHz; `floats(chunk)` returns its samples
divided by `divisor` in single precision (by default 32768, so in [-1, 1)), joining a sample
whose two bytes arrive in two chunks.
`steps(chunk, samples=STEP_SAMPLES)` gives the same floats in parts of at most `samples`
samples, so that a long chunk (an hour of speech is one chunk) is never held as floats whole.
`samples` counts the samples returned so far.
"""
import numpy as np

STEP_SAMPLES = 16000


class Pcm16Reader:
    def __init__(self, divisor=32768.0):
        self.samples = 0
        self._divisor = np.float32(divisor)
        self._odd = b""  # the first byte of a sample whose second byte is still to come

    def floats(self, chunk):
        data = self._odd + chunk if self._odd else chunk
        n = len(data) // 2
        self._odd = bytes(data[2 * n:])
        out = np.frombuffer(data, dtype="<i2", count=n).astype(np.float32)
        out /= self._divisor
        self.samples += n
        return out

    def steps(self, chunk, samples=STEP_SAMPLES):
        view = memoryview(chunk).cast("B")
        step = 2 * samples
        for start in range(0, len(view), step):
            yield self.floats(view[start:start + step])
