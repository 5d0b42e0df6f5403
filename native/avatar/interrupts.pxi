# Ctrl-C while an avatar lives on the main thread's event loop.
#
# Python 3.10's asyncio.run() leaves SIGINT to Python's own handler, which raises
# KeyboardInterrupt wherever the main thread is. Inside the event loop that may be between the
# loop's taking a callback off its ready queue and running it: the callback is lost, and when it
# was the wake-up of a task, that task never runs again. asyncio.run() then cancels the tasks
# left and waits for each of them to end: for ever for that one (an avatar has several tasks, and
# a stream's waits make more). Raised inside a task's step, the interrupt also ends that task
# with it, wherever the task was.
#
# From Python 3.11 on, asyncio.run() handles SIGINT itself: it cancels the main task (the one
# that `run_until_complete` runs), so that it unwinds from the await where it is, and raises
# KeyboardInterrupt once that task has ended cancelled; a second SIGINT before then raises at
# once. But it cancels right where the main thread is, which may be inside asyncio's own steps:
# between a future's check that it was not cancelled and the setting of its result (the end of a
# call on an executor's thread, of a sleep), which then fails and is printed as an error of the
# loop's callback.
#
# So while an avatar lives, and SIGINT has Python's own handler or asyncio.run()'s,
# `_sigint_to_main_task` handles it as asyncio.run() does from 3.11 on, but cancels the main task
# from a callback of the loop, between two others. It is put in place by the first avatar created
# (or started) on the main thread, and the handler it found is put back once every such avatar
# has been shut down or cleaned up, unless the program has set another meanwhile. A handler the
# program set itself, or an ignored SIGINT, is never replaced.

import functools
import signal
import weakref

# What `run_until_complete` adds to the future it runs.
_run_until_complete_cb = getattr(asyncio.base_events, "_run_until_complete_cb", None)

# Weak references to the avatars that hold the handler in place: created or started, not yet
# shut down or cleaned up. Without callbacks: nothing runs as an avatar is dropped, and one
# dropped holds it no more.
cdef list _sigint_holders = []
# The handler that `_sigint_to_main_task` replaced.
cdef object _sigint_found = None
# A SIGINT is being handled: its cancel of the main task is on its way, or the task is ending.
cdef bint _sigint_pending = False


def _sigint_to_main_task(signum, frame):
    """The SIGINT handler: hands the event loop that runs on the main thread the cancel of its
    main task (`_cancel_main`); raises at once where no loop runs, or when a SIGINT is being
    handled already (a second Ctrl-C)."""
    global _sigint_pending
    loop = asyncio._get_running_loop()
    if loop is None or _sigint_pending:
        raise KeyboardInterrupt
    _sigint_pending = True
    try:
        # The cancel runs as a callback of the loop, between two others: done here, where the
        # main thread may be inside asyncio's own steps, it could break them. Lock-free: a
        # callback appended to the loop's ready queue and a byte to its wake-up socket.
        loop.call_soon_threadsafe(_cancel_main, loop)
    except RuntimeError:  # the loop is closed: nothing would run the callback
        _sigint_pending = False
        raise KeyboardInterrupt


def _cancel_main(loop):
    """Cancels the main task of `loop`; the interrupt comes once it has ended cancelled. Where
    it has ended already (the interrupt came as it did), or there is none (a loop run with
    `run_forever`), the interrupt is raised here, and a stop of the loop that the task's end
    scheduled is dropped, so that it cannot end a later run of the loop early."""
    global _sigint_pending
    main = _main_task(loop)
    if main is not None:
        main.cancel()
        # Its done callbacks run in the order they were added: the loop's stop, then this.
        main.add_done_callback(_interrupt_after)
        return
    _sigint_pending = False
    for handle in loop._ready:
        if getattr(handle, "_callback", None) is _run_until_complete_cb:
            handle.cancel()
    raise KeyboardInterrupt


cdef object _main_task(loop):
    """The task that `run_until_complete` runs on `loop` and that has not ended, or None."""
    for task in asyncio.all_tasks(loop):
        for callback, _ in task._callbacks or ():
            if callback is _run_until_complete_cb:
                return task
    return None


def _interrupt_after(task):
    """The main task that a SIGINT cancelled has ended: the interrupt, once it ended cancelled
    (one that ended otherwise gives `run_until_complete` its own end)."""
    global _sigint_pending
    _sigint_pending = False
    if task.cancelled():
        raise KeyboardInterrupt


cdef bint _runners_handler(handler):
    """Whether `handler` is the SIGINT handler of an asyncio.run() (Python 3.11 on)."""
    runner = getattr(asyncio, "Runner", None)
    return (runner is not None and isinstance(handler, functools.partial)
            and getattr(handler.func, "__func__", None) is getattr(runner, "_on_sigint", None))


cdef _hold_sigint(self):
    """Puts `_sigint_to_main_task` in place (see above), once per avatar."""
    global _sigint_found
    if getattr(self, "_holds_sigint", False):
        return
    if threading.current_thread() is not threading.main_thread():
        return  # handlers are the main thread's; an avatar on another thread's loop has none
    current = signal.getsignal(signal.SIGINT)
    if current is not _sigint_to_main_task:
        if current is not signal.default_int_handler and not _runners_handler(current):
            return  # the program's own handler, or SIGINT ignored
        _sigint_found = current
        signal.signal(signal.SIGINT, _sigint_to_main_task)
    self._holds_sigint = True
    _forget_holders(None)  # those dropped, so that the list never grows with them
    _sigint_holders.append(weakref.ref(self))


cdef _forget_holders(avatar):
    """Takes `avatar` (or None) and every avatar dropped off the holders."""
    global _sigint_holders
    kept = []
    for held in _sigint_holders:
        alive = held()
        if alive is not None and alive is not avatar:
            kept.append(held)
    _sigint_holders = kept


cdef _release_sigint(self):
    """The avatar no longer holds the handler; the one found is put back after the last one
    (avatars dropped meanwhile hold it no more). That of an asyncio.run() whose main task has
    ended is Python's own by then (asyncio.run() puts that back as it ends, unless it finds
    another handler in place, this one)."""
    global _sigint_found
    if not getattr(self, "_holds_sigint", False):
        return
    self._holds_sigint = False
    _forget_holders(self)
    if (_sigint_holders or threading.current_thread() is not threading.main_thread()
            or signal.getsignal(signal.SIGINT) is not _sigint_to_main_task):
        return
    found, _sigint_found = _sigint_found, None
    if found is None or _runners_handler(found) and found.keywords["main_task"].done():
        found = signal.default_int_handler
    signal.signal(signal.SIGINT, found)
