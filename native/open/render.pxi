# Avatar, its render loop, the render clock, statistics and the short-render check.

# The functional form, so that the fields are annotated with the types themselves: this
# module's class bodies keep their annotations as text, which typing would make ForwardRefs.
RenderStats = NamedTuple("RenderStats",
                         [("frames", int), ("render_seconds", float), ("render_fps", float)])
RenderStats.__module__ = __name__
RenderStats.__doc__ = ("How one render went: frames handed out, seconds from first chunk to last "
                       "frame, rate.")


class _RenderClock:
    """Times one render: from the engine's first chunk draw to its latest frame."""
    __slots__ = ("_t0", "_t1", "_n")

    def __init__(self):
        self._t0 = None
        self._t1 = None
        self._n = 0

    def chunks(self, it):
        for item in it:
            if self._t0 is None:
                self._t0 = time.perf_counter()
            yield item

    def frame(self):
        self._t1 = time.perf_counter()
        self._n += 1

    def stats(self):
        if self._t0 is None or self._t1 is None or self._n == 0:
            return None
        secs = max(self._t1 - self._t0, 1e-9)
        return RenderStats(self._n, secs, self._n / secs)


def _expected_frames(clip, fps) -> int | None:
    """Frames the whole clip implies at `fps` frames per second, or None."""
    if clip is None or not fps:
        return None
    from ._session import BYTES_PER_FRAME, FPS
    seconds = len(clip) / (BYTES_PER_FRAME * FPS)
    n = int(seconds * fps)
    return n if n >= 1 else None


cdef _check_short(clip, Py_ssize_t delivered, engine, engine_id):
    """Refuse a render that delivered clearly fewer frames than its audio implies."""
    expected = _expected_frames(clip, getattr(engine, "frames_per_second", None))
    if expected is None:
        floor_ = None
        short = delivered == 0
    else:
        floor_ = expected - max(2, int(expected * _SHORT_FRAC))
        short = delivered < floor_
    if not short:
        return
    if delivered == 0:
        raise refuse(
            Failed,
            "no frames came out of that render — check that the audio has speech in it, then try "
            "again",
            f"engine={engine_id} delivered 0 frames")
    raise refuse(
        Failed,
        f"that render stopped early — {delivered} frames came out of the {expected} this audio "
        "should produce, so the video would be short. Render it again.",
        f"engine={engine_id} delivered {delivered} frames, expected >= {floor_} (audio implies "
        f"{expected} at {getattr(engine, 'frames_per_second', '?')} fps); the render ended on: "
        f"{getattr(engine, 'stop_reason', 'not recorded')}")


class Avatar:
    """An open avatar.  Get one from :func:`vorlane.open`."""
    __slots__ = ("_engine", "_engine_id", "_closed", "_render_stats")

    def __init__(self, engine, engine_id):
        self._engine = engine
        self._engine_id = engine_id
        self._closed = False
        self._render_stats = None
        with _SigintDeferred():  # starts a thread: the start waits on Python's own condition
            _start_finisher()  # before the avatar or a render of it can be dropped

    @property
    def render_stats(self):
        """The `RenderStats` of this avatar's last render that ran to its end (the engine made
        all its frames, also when the render was then refused as short), or None: before the
        first, and after one that made no frame. A render cut short (by its caller, an error or
        an interrupt) leaves it as it was. Read-only."""
        return self._render_stats

    def render(self, audio, out_mp4: str | None = None):
        """The video frames of `audio`, or with `out_mp4` an MP4 file of them with the speech.

        Raises `Failed` if the avatar is closed, the audio cannot be read, the video cannot be
        written, or the render fails or comes out short, and `NotSupported` if its engine cannot
        run here. Audio given as one piece raises `TypeError` when it is of a wrong type
        (`ValueError` for an array of several channels) and `FileNotFoundError` when it names no
        file; such a piece of an iterable fails the render. Without `out_mp4` the render runs,
        and raises, as the frames are taken.
        """
        with _SigintDeferred():
            if out_mp4 is None:
                _start_finisher()
                rendered = _Frames(self._render_frames(audio))
            else:
                from .__main__ import _write
                # A name in bytes is decoded as the file system encodes names, never shown as
                # b'...'.
                if isinstance(out_mp4, (bytes, os.PathLike)):
                    out_mp4 = os.fsdecode(out_mp4)
                rendered = _write(self, audio, str(out_mp4))
        return rendered

    def _render_frames(self, audio) -> Iterator['object']:
        if self._closed:
            raise Failed("this avatar is closed")
        _await_finishing()  # an earlier render dropped unfinished has interrupted the engine
        from ._borrow import BorrowUnavailable
        from ._session import EngineFailed, EngineUnavailable
        clip = _whole_clip(audio)
        clock = _RenderClock()
        engine = self._engine
        gen = engine.frames(clock.chunks(_chunks(audio, clip)))
        done = False
        cdef Py_ssize_t delivered = 0
        try:
            try:
                for frame in gen:
                    delivered += 1
                    clock.frame()
                    _stops.check()  # a stop noted ends the render here, with the engine's stream
                    yield frame
                done = True
                st = clock.stats()
                self._render_stats = st
                if st is not None:
                    _log.info("vorlane: render %d frames in %.2f s = %.1f fps steady state "
                              "(first audio push -> last frame; model load excluded)",
                              st.frames, st.render_seconds, st.render_fps)
            finally:
                # Whatever ended the loop early (an error, the caller closing or throwing into
                # the render), the engine must drop the stream it was producing; its iterator
                # ends here too, not wherever it would be collected.
                if not done:
                    try:
                        engine.interrupt()
                    finally:
                        gen.close()
            _check_short(clip, delivered, engine, self._engine_id)
        except (GeneratorExit, AvatarError):
            raise
        except EngineUnavailable as e:
            raise refuse(NotSupported, e.args[0], e.detail) from None
        except (EngineFailed, BorrowUnavailable) as e:
            raise refuse(Failed, e.args[0], e.detail) from None
        except Exception as e:
            raise refuse(Failed, "the render stopped", e) from None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with _SigintDeferred():
            self._release()
        return False

    def __del__(self):
        # Dropped open: the engine is closed on the finishing thread, where a failure is only
        # logged, so that nothing of it runs where the drop happened (see finishing.pxi).
        if not self._closed:
            self._closed = True
            _hand_over(self._engine)

    def _release(self):
        if self._closed:
            return
        self._closed = True
        _await_finishing()  # a render dropped unfinished has interrupted the engine first
        self._engine.close()
