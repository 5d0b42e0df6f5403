# The engine worker thread and the model's frame rate.


async def _engine(self, fn, *args):
    """Runs `fn(*args)` on the one engine worker thread and returns its result."""
    executor = self._engine_executor
    if executor is None:
        # One thread: runtime calls run one at a time, in the order they were handed over.
        executor = concurrent.futures.ThreadPoolExecutor(
            max_workers=1, thread_name_prefix="vorlane-engine")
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
