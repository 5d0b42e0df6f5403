"""The private names of asyncio (and of uvloop) that the live avatar leans on, each where the
avatar expects it on this Python: one that a new Python moves fails here, by its name, rather
than a user's program by a lost Ctrl-C or a hang. Where the queues' waiters are missing all the
same, the avatar's queues wait as asyncio's own (here; for the SIGINT handling, see
test_live_interrupts.py)."""
import asyncio
import functools
import signal
import subprocess
import sys
import textwrap

import pytest
import uvloop

from vorlane import _avatar

RUNNER = sys.version_info >= (3, 11)  # asyncio.Runner, which asyncio.run() uses from 3.11 on
LOOPS = ["asyncio", "uvloop"]


def run_on(loop, coro):
    return uvloop.run(coro) if loop == "uvloop" else asyncio.run(coro)


@pytest.mark.parametrize("loop", LOOPS)
def test_get_running_loop(loop):
    """`asyncio._get_running_loop()`: the loop that runs on this thread, or None; what the
    SIGINT handler and every wait of the avatar ask (it never raises, unlike the public one)."""
    async def main():
        return asyncio._get_running_loop() is asyncio.get_running_loop()
    assert run_on(loop, main())
    assert asyncio._get_running_loop() is None


@pytest.mark.parametrize("loop", LOOPS)
def test_the_callback_with_which_run_until_complete_stops_the_loop(loop):
    """A task's `_callbacks`, (callback, context) pairs, hold the callback with which
    `run_until_complete` stops the loop once the task it runs has ended: asyncio's module-level
    `base_events._run_until_complete_cb`, or uvloop's closure, told by its module and name. By
    it the SIGINT handler finds the main task to cancel."""
    async def main():
        return [entry for entry in asyncio.current_task()._callbacks]
    entries = run_on(loop, main())
    assert all(isinstance(entry, tuple) and len(entry) == 2 for entry in entries)
    callbacks = [callback for callback, _ in entries]
    if loop == "asyncio":
        assert _avatar._run_until_complete_cb is not None
        assert _avatar._run_until_complete_cb is asyncio.base_events._run_until_complete_cb
        assert callbacks == [_avatar._run_until_complete_cb]
    else:
        assert [(c.__module__, c.__qualname__) for c in callbacks] == [_avatar._UVLOOP_RUN_CB]


def test_the_ready_queue_of_asyncios_loop():
    """`loop._ready` of asyncio's loop: its queue of handles to run, each with its callback as
    `_callback`; the SIGINT handler drops from it a stop of the loop that a main task's end
    scheduled as the signal came."""
    async def main():
        loop = asyncio.get_running_loop()
        handle = loop.call_soon(print)
        return [h._callback for h in loop._ready if h is handle]
    assert asyncio.run(main()) == [print]


@pytest.mark.skipif(not RUNNER, reason="asyncio.Runner is Python 3.11's")
@pytest.mark.parametrize("loop", LOOPS)
def test_the_runners_sigint_handler_and_run(loop):
    """asyncio.Runner's run() (that of asyncio.run(), and of uvloop.run()) puts
    `functools.partial(runner._on_sigint, main_task=task)` in place of Python's own handler,
    and its frame holds the runner and that task as `self` and `task`: by these the avatar tells
    a Runner's handler from the program's own, and makes the one that a Runner would have in
    place for its run going on."""
    assert _avatar._runner_on_sigint is asyncio.Runner._on_sigint
    assert _avatar._runner_run_code is asyncio.Runner.run.__code__

    async def main():
        handler = signal.getsignal(signal.SIGINT)
        frame = sys._getframe()
        while frame is not None and frame.f_code is not asyncio.Runner.run.__code__:
            frame = frame.f_back
        return handler, frame.f_locals["self"], frame.f_locals["task"], asyncio.current_task()

    handler, runner, task, current = run_on(loop, main())
    assert isinstance(handler, functools.partial) and isinstance(runner, asyncio.Runner)
    assert handler.func == runner._on_sigint and handler.func.__func__ is asyncio.Runner._on_sigint
    assert handler.args == () and handler.keywords == {"main_task": current}
    assert task is current


@pytest.mark.parametrize("loop", LOOPS)
def test_the_queues_hooks_and_waiters(loop):
    """asyncio.Queue's hooks `_init`, `_put` and `_get` over `_queue` (the input queue keeps each
    item's era in them), its waiters `_getters` and `_putters` (futures of `_get_loop()`, the
    loop it is bound to as `_loop`) and `_wakeup_next`, which wakes the first waiter of a deque
    that is not done: the avatar's queues wait with these, so that a wait closed with its event
    loop touches nothing of that loop."""
    calls = []

    class Hooked(asyncio.Queue):
        def _init(self, maxsize):
            calls.append(("init", maxsize))
            super()._init(maxsize)

        def _put(self, item):
            calls.append(("put", item))
            self._queue.append(item)

        def _get(self):
            calls.append("get")
            return self._queue.popleft()

    async def main():
        q = Hooked(maxsize=1)
        getter = asyncio.ensure_future(q.get())
        await asyncio.sleep(0)
        assert [*q._getters] and q._get_loop() is asyncio.get_running_loop() is q._loop
        waiter = q._getters[0]
        q._queue.append("item")  # woken by hand, as `_leave` hands a wake-up on
        q._wakeup_next(q._getters)
        assert waiter.done() and not q._getters
        assert await getter == "item"
        q.put_nowait(1)
        putter = asyncio.ensure_future(q.put(2))
        await asyncio.sleep(0)
        assert len(q._putters) == 1 and not q._putters[0].done()
        assert q.get_nowait() == 1
        await putter
        return q.get_nowait()

    assert run_on(loop, main()) == 2
    assert calls == [("init", 1), "get", ("put", 1), "get", ("put", 2), "get"]


# A live stream on a Python whose asyncio queues keep their waiters under other names: asyncio's
# own queues module, renamed so, in place of the real one before the avatar's module is imported.
MOVED_WAITERS = textwrap.dedent("""
    import asyncio, inspect, sys, types
    import asyncio.queues

    source = inspect.getsource(asyncio.queues)
    for name in ("_getters", "_putters", "_wakeup_next"):
        source = source.replace(name, name + "_moved")
    moved = types.ModuleType("asyncio.queues")
    exec(compile(source, asyncio.queues.__file__, "exec"), moved.__dict__)
    asyncio.Queue = asyncio.queues.Queue = moved.Queue
    asyncio.QueueEmpty, asyncio.QueueFull = moved.QueueEmpty, moved.QueueFull

    import numpy as np
    from vorlane import AsyncAvatar

    async def main():
        async with await AsyncAvatar.create(model_path=sys.argv[1], output_size=None) as a:
            await a.push_audio(np.zeros(8000, np.int16).tobytes(), 16000)
            frames = 0
            async for frame in a.run():
                frames += 1
                if frame.end_of_speech:
                    break
            await a.stop()
            print(frames)

    asyncio.run(main())
""")


def test_where_the_queues_waiters_moved_the_avatar_waits_as_asyncio_does(make_model):
    """The avatar's queues wait with asyncio's own `put` and `get` where a Python keeps its
    queues' waiters elsewhere: a stream plays, stops and shuts down as on any other Python."""
    proc = subprocess.run([sys.executable, "-c", MOVED_WAITERS, str(make_model())],
                          capture_output=True, text=True, timeout=120)  # only a hang reaches it
    assert (proc.returncode, proc.stderr) == (0, "")
    assert int(proc.stdout) > 0
