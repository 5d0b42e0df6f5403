"""Prints the digest of a short render of the demo avatar: the number of its frames and the
SHA-256 of their pictures, one after another. CI prints it for every Python it tests, so that a
run proves each of them renders the same pictures, byte for byte, whatever its interpreter,
compiler, C library or wheels.

    python .ci/render_digest.py    (from the repository root, with the package installed)
"""
import hashlib
from pathlib import Path

import numpy as np

import vorlane

AVATAR = Path(__file__).resolve().parent.parent / "tests" / "data" / "bundles" / "combined"


def speech(seconds=2.0, rate=16000):
    """Tone bursts that open and close the mouth, the same on every machine: int16 samples."""
    t = np.arange(int(seconds * rate)) / rate
    pcm = 0.5 * np.sin(2 * np.pi * 180 * t) * (np.sin(2 * np.pi * 1.3 * t) > 0)
    return np.round(pcm * 32000).astype(np.int16)


def main():
    digest = hashlib.sha256()
    frames = 0
    with vorlane.open(str(AVATAR)) as avatar:
        for frame in avatar.render(speech()):
            digest.update(np.ascontiguousarray(frame).tobytes())
            frames += 1
    print(f"{frames} frames, sha256 {digest.hexdigest()}")


if __name__ == "__main__":
    main()
