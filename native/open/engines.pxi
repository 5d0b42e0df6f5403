# Engine adapters behind an Avatar: the session engine and the fixture engine.

class _SessionEngine:
    """The render engine of "calder2-light" and "calder2-golden" avatars: a session object of
    the session module, fed chunk by chunk and polled until the avatar is back at rest."""

    def __init__(self, source, session=None):
        from . import _borrow, _session
        self._session_mod = _session
        self.frames_per_second = _session.FPS
        if session is not None:
            self._s = session
            return
        bundle = _materialise(source)
        import json
        with builtins.open(os.path.join(bundle, "manifest.json"), encoding="utf-8") as f:
            manifest = json.load(f)
        try:
            self._s = _session.Session(bundle, manifest)
        except _borrow.BorrowUnavailable as e:
            cls = NotSupported if getattr(e, "kind", "") == "install" else InvalidAvatar
            raise refuse(cls, e.args[0], e.detail) from None

    def frames(self, chunks):
        s = self._s
        mod = self._session_mod
        borrow = s.borrow
        s.reset()
        self.stop_reason = "unfinished"
        speaking = False
        for chunk in chunks:
            s.push(chunk)
            while True:
                got = s.pull()
                if got is None:
                    s.check_render()
                    break
                frame, kind = got
                if not speaking:
                    if kind != mod.LE_UTT_SPEECH:
                        continue
                    speaking = True
                if borrow is not None:
                    borrow.check()
                yield frame
        s.end()
        deadline = time.monotonic() + _QUIET
        while True:
            got = s.pull()
            if got is None:
                if time.monotonic() > deadline:
                    s.check_render()
                    self.stop_reason = f"quiet-deadline ({_QUIET:.0f}s with no frame)"
                    return
                _stops.check()  # a stop noted ends the wait for the next frame
                time.sleep(0.005)
                continue
            frame, kind = got
            if speaking:
                if kind == mod.LE_UTT_IDLE:
                    self.stop_reason = "idle-frame (avatar returned to rest)"
                    return
            elif kind != mod.LE_UTT_SPEECH:
                if time.monotonic() > deadline:
                    s.check_render()
                    self.stop_reason = "no-speech-in-utterance"
                    return
                continue
            else:
                speaking = True
            deadline = time.monotonic() + _QUIET
            if borrow is not None:
                borrow.check()
            yield frame

    def interrupt(self):
        try:
            self._s.reset()
        except Exception:
            pass  # best effort: the next render resets the session again

    def close(self):
        self._s.close()


# Samples converted to float and pushed at a time: a long clip is never held as floats whole.
_PUSH_SAMPLES = 16000


cdef object _floats_of(np, const unsigned char[::1] raw, Py_ssize_t start, Py_ssize_t n):
    """`n` samples of PCM bytes, from sample `start` on, as a new float32 array, each divided by
    32768."""
    out = np.empty(n, dtype=np.float32)
    cdef float[::1] dst = out
    # The GIL is released for the conversion: it touches no Python object, and the two
    # memoryviews keep the chunk and the new array alive while it runs.
    with nogil:
        s16le_to_float(&raw[2 * start], <size_t>n, &dst[0])
    return out


class _FixtureEngine:
    """The render engine of "calder1" avatars: the native runtime on the avatar's fixture, fed
    each chunk and emptied of the pictures it has ready, handed out as RGB."""

    def __init__(self, source):
        from . import _core
        from ._loader import NativeFixtureLoaderMixin
        from ._threads import CALDER1, default_threads
        NativeFixtureLoaderMixin._register_default_audio_encoder()
        threads = default_threads(CALDER1)
        try:
            self._fx = _core.Fixture(source, preferred_ep=_core.EP_AUTO, intra_op_threads=threads)
        except Exception as e:
            raise refuse(InvalidAvatar, "that is not a usable avatar", e) from None
        self._rt = _core.Runtime(self._fx)

    def frames(self, chunks):
        import numpy as np
        rt = self._rt
        cdef const unsigned char[::1] raw
        cdef Py_ssize_t n, start
        for chunk in chunks:
            if not chunk:
                continue
            raw = chunk
            if raw.shape[0] % 2:
                raise ValueError(f"a PCM chunk holds whole 16-bit samples, not "
                                 f"{raw.shape[0]} bytes")
            n = raw.shape[0] // 2
            # In steps, each followed by the pictures it made ready: the same pictures, in the
            # same order, as one push of the whole chunk.
            for start in range(0, n, _PUSH_SAMPLES):
                rt.push_audio(_floats_of(np, raw, start, min(_PUSH_SAMPLES, n - start)))
                while rt.ticks_available() > 0:
                    out = rt.pull_frame()
                    bgr = out[1] if isinstance(out, tuple) else out
                    yield np.ascontiguousarray(bgr[..., ::-1])

    def interrupt(self):
        try:
            self._rt.reset_stream()
        except Exception:
            pass  # best effort: a runtime that cannot reset has no stream worth keeping

    def close(self):
        self._rt = None
        self._fx = None
