# The engine worker thread and the model's frame rate.


class _EngineWorker(concurrent.futures.ThreadPoolExecutor):
    """The engine worker: one thread ("vorlane-engine..."), so runtime calls run one at a time,
    in the order they were handed over. `release` ends it without waiting for a call in flight,
    and has the runtime closed only once no call of it runs."""

    def __init__(self):
        super().__init__(max_workers=1, thread_name_prefix="vorlane-engine")
        # Held only to read or set the two flags, by the worker and by whoever releases it.
        self._state = threading.Lock()
        self._busy = False  # a call runs on the worker
        self._released = False  # from then on no call handed over starts

    def submit(self, fn, *args, **kwargs):
        return super().submit(self._call, fn, args, kwargs)

    def _call(self, fn, args, kwargs):
        with self._state:
            if self._released:
                raise RuntimeError("the engine was released before this call could run")
            self._busy = True
        try:
            return fn(*args, **kwargs)
        finally:
            with self._state:
                self._busy = False

    def release(self, close):
        """Ends the worker. Calls handed over but not started never run (they raise), and
        `close()` runs once no call runs any more: at once on the calling thread when none is
        in flight (returns None), else on the worker right after the call in flight, as its
        last job (returns that job's concurrent future). Never waits for a call."""
        with self._state:
            self._released = True
            busy = self._busy
        if not busy:
            self.shutdown(wait=True)  # the thread only has refusals left: it ends at once
            close()
            return None
        closing = super().submit(close)  # not refused: it is what the release hands over
        self.shutdown(wait=False)
        return closing


async def _engine(self, fn, *args):
    """Runs `fn(*args)` on the one engine worker thread and returns its result."""
    executor = self._engine_executor
    if executor is None:
        executor = _EngineWorker()
        self._engine_executor = executor
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(executor, fn, *args)


def _engine_fps(self) -> int:
    """Frames per second of the loaded model, at least 1; 25 when it cannot be told."""
    fx = self._fixture
    if fx is None:
        return _FPS
    try:
        spt = int(fx.audio_samples_per_tick)
        sr = int(fx.audio_sample_rate)
    except Exception:
        return _FPS
    if spt > 0 and sr > 0:
        return max(1, sr // spt)
    return _FPS


def _no_call():
    """An engine call that does nothing: once it returned, so did every call handed over
    before it."""
