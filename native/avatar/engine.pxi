# The engine worker thread and the model's frame rate.


class _EngineWorker(concurrent.futures.Executor):
    """The engine worker: one thread ("vorlane-engine-0"), so runtime calls run one at a time, in
    the order they were handed over. `release` ends it without waiting for a call in flight.

    A daemon thread, which the interpreter does not wait for at exit: a call that waits on an
    engine that stopped answering never holds the process up. The runtimes end their engines
    at exit themselves (a render host is closed by its client's exit handler), and that call
    then fails at once.
    """

    def __init__(self):
        # Held only to read or set the two flags and to hand a call over, by the worker and by
        # whoever hands it a call or releases it.
        self._state = threading.Lock()
        self._released = False  # from then on no call handed over starts
        self._busy = False  # a call runs on the thread
        self._jobs = queue.SimpleQueue()  # (future, fn, args, kwargs), None: the thread ends
        self._thread = threading.Thread(target=self._serve, name="vorlane-engine-0",
                                        daemon=True)
        self._thread.start()

    def submit(self, fn, *args, **kwargs):
        future = concurrent.futures.Future()
        with self._state:
            if self._released:
                raise RuntimeError("the engine was released: no call can be handed over")
            self._jobs.put((future, fn, args, kwargs))
        return future

    def _serve(self):
        while (job := self._jobs.get()) is not None:
            future, fn, args, kwargs = job
            job = None  # nothing of a call outlives it here
            if not future.set_running_or_notify_cancel():
                continue
            with self._state:
                released = self._released
                self._busy = not released
            if released:
                future.set_exception(
                    RuntimeError("the engine was released before this call could run"))
                continue
            try:
                result, error = fn(*args, **kwargs), None
            except BaseException as e:  # as a thread pool does: the caller gets it
                result, error = None, e
            with self._state:
                self._busy = False  # before the caller hears of it, so it may release at once
            if error is None:
                future.set_result(result)
            else:
                future.set_exception(error)
            future = fn = args = kwargs = result = error = None

    def release(self):
        """Ends the worker: calls handed over but not started never run (they raise). Never
        waits for a call in flight, after which the thread ends; an idle thread ends before
        this returns."""
        with self._state:
            first, self._released = not self._released, True
            if first:
                self._jobs.put(None)
            busy = self._busy
        if not busy and self._thread is not threading.current_thread():
            self._thread.join()  # only refusals are left: it ends at once

    def shutdown(self, wait=True, *, cancel_futures=False):
        """As `release` (calls not started never run, whatever `cancel_futures` says), and
        with `wait` also waits for a call in flight."""
        self.release()
        if wait and self._thread is not threading.current_thread():
            self._thread.join()


async def _engine(self, fn, *args):
    """Runs `fn(*args)` on the one engine worker thread and returns its result.

    The call's failure comes back as a value and is raised here: the loop's future never holds
    it. A loop stopped after the future finished and before the producer took it would
    otherwise leave that exception to be printed as "never retrieved" once the producer is
    collected."""
    executor = self._engine_executor
    if executor is None:
        executor = _EngineWorker()
        self._engine_executor = executor
    loop = asyncio.get_running_loop()
    ok, got = await loop.run_in_executor(executor, _outcome_of, fn, args)
    if ok:
        return got
    try:
        raise got
    finally:
        got = None  # the traceback holds this frame


def _outcome_of(fn, args):
    """(True, fn(*args)), or (False, the exception it raised)."""
    try:
        return True, fn(*args)
    except Exception as e:
        return False, e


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
