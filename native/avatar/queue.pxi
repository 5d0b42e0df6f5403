# The avatar's asyncio queues and tasks, and whether their event loop runs to deliver what they
# do.


cdef bint _runs_on(loop):
    """Whether the event loop `loop` runs on this thread, so that what is handed to it now is
    delivered. A coroutine closed where it waited, as its task is destroyed with its event loop
    left unfinished or closed, runs outside it: at the interpreter's exit, or while another
    event loop runs (its collection comes wherever the thread is). It touches nothing of its own
    loop on its way out, as nothing would deliver it and a closed loop refuses it (a failure met
    then is that close's)."""
    return loop is not None and asyncio._get_running_loop() is loop


# Whether asyncio's queues keep their waiters where `_Queue` waits with them: the futures of
# `_getters` and `_putters`, made by `_get_loop()` (the loop bound as `_loop`) and woken by
# `_wakeup_next`. A Python that moved them gets asyncio's own waits.
_QUEUE_WAITERS = (all(hasattr(asyncio.Queue, name) for name in ("_get_loop", "_wakeup_next"))
                  and all(hasattr(asyncio.Queue(), name) for name in ("_getters", "_putters",
                                                                      "_loop")))


class _Queue(asyncio.Queue):
    """An asyncio queue whose `put` and `get`, closed where they wait (their task destroyed with
    an event loop that was never finished, and maybe closed before), end without touching that
    loop, whatever other loop runs then. asyncio's own cancel their waiter then, which schedules
    its callbacks on the loop and fails on a closed one, printed as an error ignored at the
    close. Else as asyncio's, but for Python 3.13's `shutdown()`, which these waits do not heed:
    the avatar never shuts a queue down. (Where asyncio keeps its waiters elsewhere, they are
    asyncio's own: see `_QUEUE_WAITERS`.)"""

    async def put(self, item):
        if not _QUEUE_WAITERS:
            return await super().put(item)
        while self.full():
            putter = self._get_loop().create_future()
            self._putters.append(putter)
            try:
                await putter
            except BaseException:
                if _runs_on(self._loop):
                    _leave(self, putter, self._putters, not self.full())
                raise
        return self.put_nowait(item)

    async def get(self):
        if not _QUEUE_WAITERS:
            return await super().get()
        while self.empty():
            getter = self._get_loop().create_future()
            self._getters.append(getter)
            try:
                await getter
            except BaseException:
                if _runs_on(self._loop):
                    _leave(self, getter, self._getters, not self.empty())
                raise
        return self.get_nowait()


cdef _leave(q, waiter, waiters, bint ready):
    """A put or a get of `q` that ends before its turn: its waiter leaves `waiters`, and hands
    a wake-up it got to the next waiter while the queue is `ready` for one."""
    waiter.cancel()
    try:
        waiters.remove(waiter)
    except ValueError:
        pass
    if ready and not waiter.cancelled():
        q._wakeup_next(waiters)


cdef class _Begun:
    """An awaitable that hands the step of whatever runs its awaiter back once: a task resumes
    the awaiter at its next step."""

    def __await__(self):
        yield


cdef _Begun _BEGUN = _Begun()


async def _begin(fn, tuple args):
    await _BEGUN
    return await fn(*args)


cdef object _task(fn, tuple args=(), name=None):
    """A task of the running event loop that runs `fn(*args)`, a coroutine function.

    A task destroyed before its first step (its loop closed under it, the program's end) leaves
    its coroutine unstarted, which Python reports as "never awaited" besides asyncio's own
    report of the task. So the task's coroutine is begun here, up to its hand-back of
    `_BEGUN`, from where the task's first step goes on: `fn(*args)` is made only then, and a
    begun coroutine is closed quietly."""
    coro = _begin(fn, args)
    coro.__qualname__ = getattr(fn, "__qualname__", coro.__qualname__)  # in asyncio's reports
    coro.send(None)
    return asyncio.create_task(coro, name=name)
