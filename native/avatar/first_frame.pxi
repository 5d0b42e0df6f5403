# The first picture a host shows before any speech.


cdef object _blank_picture(h, w):
    """A black uint8 picture of `h` rows of `w` pixels with 3 channels."""
    return np.zeros((h, w, 3), np.uint8)  # NumPy refuses negative sizes with its own error


def _get_first_frame(self) -> Optional[np.ndarray]:
    """One picture before any speech: a blank one of the output size, else the engine's
    resting picture (waiting up to a second, on the calling thread), else a blank one of
    the model's size; None without a model."""
    if self._fixture is None or self._runtime is None:
        _log.warning("vorlane: no first frame \u2014 no model is loaded "
                     "(await AsyncVorlane.create(model_path=...))")
        return None
    out_size = self._output_size
    if out_size is not None:
        w = int(out_size[0])
        h = int(out_size[1])
        return _blank_picture(h, w)
    frame = self._wait_source_frame(_FIRST_FRAME_WAIT_S)
    if frame is not None:
        return frame
    try:
        w = int(self._fixture.frame_width)
        h = int(self._fixture.frame_height)
    except Exception as e:
        _log.warning("vorlane: no first frame \u2014 this model cannot say how big a frame "
                     "is (%s: %s)", type(e).__name__, e)
        return None
    if w > 0 and h > 0:
        _log.warning("vorlane: the engine produced no resting frame in %.1fs; reporting this "
                     "model's own %dx%d geometry with a blank frame so the session can still "
                     "start", _FIRST_FRAME_WAIT_S, w, h)
        return _blank_picture(h, w)
    _log.warning("vorlane: no first frame \u2014 this model reports a %dx%d frame size", w, h)
    return None


def _wait_source_frame(self, timeout_s: float) -> Optional[np.ndarray]:
    """Polls the runtime for its first source picture for up to `timeout_s` seconds."""
    deadline = time.monotonic() + max(0.0, timeout_s)
    why = None
    while True:
        try:
            frame = self._runtime.get_source_frame(0)
        except Exception as e:
            why = e
            frame = None
        if frame is not None and getattr(frame, "size", 0) > 0:
            return frame
        if time.monotonic() >= deadline:
            break
        time.sleep(_FIRST_FRAME_POLL_S)  # releases the GIL; the event loop waits meanwhile
    if why is not None:
        _log.warning("vorlane: the engine had no resting frame after %.1fs (%s: %s)",
                     timeout_s, type(why).__name__, why)
    return None
