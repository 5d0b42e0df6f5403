"""Pictures of the runtimes: loudness, the synthetic face, fitting a picture to a size, and
swapping its channel order."""
import functools
import math

import numpy as np

from .._picture_memory import new_picture

_BACKGROUND = (112, 84, 58)  # BGR
_SKIN = (150, 190, 230)
_FEATURE = (60, 40, 50)
_QUIET_RMS = 0.01  # loudness 0 at or below this RMS ...
_LOUD_RMS = 0.2  # ... and 1 at or above this one


def loudness(pcm):
    """0.0 (silence) to 1.0 (loud speech) on a log scale of the samples' RMS."""
    if not pcm.size:
        return 0.0
    rms = math.sqrt(float(np.mean(np.square(pcm, dtype=np.float64))))
    if not rms > _QUIET_RMS:
        return 0.0
    return min(1.0, math.log(rms / _QUIET_RMS) / math.log(_LOUD_RMS / _QUIET_RMS))


def face(width, height, level):
    """A new BGR picture of a face whose mouth opens with `level` (0.0 to 1.0)."""
    img = np.empty((height, width, 3), dtype=np.uint8)
    img[:] = _BACKGROUND
    img[height // 6:height * 5 // 6, width * 3 // 10:width * 7 // 10] = _SKIN
    eye_y, eye_h, eye_w = height * 2 // 5, max(1, height // 40), max(1, width // 24)
    for eye_x in (width * 2 // 5, width * 3 // 5):
        img[eye_y - eye_h:eye_y + eye_h, eye_x - eye_w:eye_x + eye_w] = _FEATURE
    mouth_y, mouth_w = height * 2 // 3, max(1, width // 8)
    mouth_h = max(1, round(height * (0.005 + 0.06 * level)))
    img[mouth_y - mouth_h:mouth_y + mouth_h, width // 2 - mouth_w:width // 2 + mouth_w] = _FEATURE
    return img


def fit(picture, width, height):
    """A new picture of `height` rows of `width` pixels holding `picture` scaled to fit (nearest
    neighbour), centred on black."""
    if width <= 0 or height <= 0:
        raise ValueError(f"an output size must be positive, not {width}x{height}")
    ph, pw = picture.shape[:2]
    ys, xs, top, left = _fit_map(pw, ph, width, height)
    out = new_picture((height, width, 3))  # zero-filled (black), in memory of its own
    place = out[top:top + ys.size, left:left + xs.size]
    if ys.size == ph and xs.size == pw:
        place[...] = picture  # at its own scale: the nearest neighbour of each pixel is itself
    else:
        place[...] = picture[ys[:, None], xs[None, :]]
    return out


@functools.lru_cache(maxsize=16)
def _fit_map(pw, ph, width, height):
    scale = min(width / pw, height / ph)
    sw = min(width, max(1, round(pw * scale)))
    sh = min(height, max(1, round(ph * scale)))
    xs = np.minimum((np.arange(sw) + 0.5) * (pw / sw), pw - 1).astype(np.intp)
    ys = np.minimum((np.arange(sh) + 0.5) * (ph / sh), ph - 1).astype(np.intp)
    return ys, xs, (height - sh) // 2, (width - sw) // 2


def swap_channels(picture):
    """A new C-contiguous copy of `picture` with its channels reversed (RGB to BGR and back)."""
    return np.ascontiguousarray(picture[..., ::-1])
