# The avatar's asyncio queues, and whether an event loop runs to deliver what they do.


cdef bint _loop_runs():
    """Whether an event loop runs on this thread. A coroutine closed where it waited, as its task
    is destroyed with an event loop that was never finished, runs without one: it touches
    nothing on its way out, as nothing would deliver it (a failure met then is that close's).
    """
    return asyncio._get_running_loop() is not None


class _Queue(asyncio.Queue):
    """An asyncio queue whose `put` and `get`, closed where they wait (their task destroyed with
    an event loop that was never finished, and maybe closed before), end without touching that
    loop. asyncio's own cancel their waiter then, which schedules its callbacks on the loop and
    fails on a closed one, printed as an error ignored at the close. Else as asyncio's, but for
    Python 3.13's `shutdown()`, which these waits do not heed: the avatar never shuts a queue
    down."""

    async def put(self, item):
        while self.full():
            putter = self._get_loop().create_future()
            self._putters.append(putter)
            try:
                await putter
            except BaseException:
                if _loop_runs():
                    _leave(self, putter, self._putters, not self.full())
                raise
        return self.put_nowait(item)

    async def get(self):
        while self.empty():
            getter = self._get_loop().create_future()
            self._getters.append(getter)
            try:
                await getter
            except BaseException:
                if _loop_runs():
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
