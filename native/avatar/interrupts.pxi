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
# From Python 3.11 on, asyncio.run() (an asyncio.Runner's run(), which uvloop.run() uses too)
# handles SIGINT itself: it cancels the main task (the one that `run_until_complete` runs), so
# that it unwinds from the await where it is, and raises KeyboardInterrupt once that task has
# ended cancelled; a second SIGINT before then raises at once. But it cancels right where the
# main thread is, which may be inside asyncio's own steps: between a future's check that it was
# not cancelled and the setting of its result (the end of a call on an executor's thread, of a
# sleep), which then fails and is printed as an error of the loop's callback.
#
# So while an avatar lives, and SIGINT has Python's own handler or a Runner's,
# `_sigint_to_main_task` handles it as a Runner does, but cancels the main task from a callback
# of the loop, between two others, on asyncio's loop and on uvloop's alike. It is put in place by
# the first avatar created (or started) on the main thread; a handler the program set itself, or
# an ignored SIGINT, is never replaced. Where the main task cannot be found (a loop run with
# `run_forever`, or one whose ways this module does not know), the callback hands the interrupt
# to the program's handler, as it would have been handled without an avatar.
#
# The program's handler is put back once the last avatar is gone. It is the handler found,
# unless that was the handler of a Runner's run that has ended since: the Runner put Python's
# own back at that run's end (it found the avatar's in place, it does so only with its own), and
# makes one of its own for each run that finds Python's. So it is the Runner's handler for the
# run going on now, when a Runner's run() runs the loop, and Python's own otherwise. An avatar
# shut down or cleaned up on the main thread puts it back at once; one cleaned up on another
# thread (signal.signal works on the main thread only) has the event loop it lived on put it back,
# as soon as that loop runs. An avatar dropped without either runs no code as it goes: its
# handler stays until the next SIGINT (which puts the program's back and hands the signal to it)
# or the end of another avatar. While a SIGINT is being handled, the avatar's handler stays until
# it has been, so that a second Ctrl-C raises at once.
#
# A SIGINT may come to a thread other than the main one (the kernel gives a process's signal to
# any thread that does not block it, when the main thread has another pending). Python then
# runs its handler only once the main thread runs Python code again, and an event loop with
# nothing to do sleeps in its selector until its next timer: for as long as the program sleeps.
# So while the avatar's handler is in place, and no wake-up fd is set (asyncio's selector loop
# sets one only with add_signal_handler(); uvloop's sets its own as it runs), a socket of the
# avatar's is Python's wake-up fd, watched by the loop of the last avatar to take the handler:
# a signal to any thread wakes that loop, and the handler runs at once.
#
# Everything here runs on the main thread, in the signal handler or in callbacks of the loop that
# runs there, except `_release_sigint` (any thread), which then only hands a callback to a loop.

import atexit
import functools
import signal
import socket
import sys
import weakref

# What asyncio's `run_until_complete` adds to the future it runs: its stop of the loop.
_run_until_complete_cb = getattr(asyncio.base_events, "_run_until_complete_cb", None)
# What uvloop's adds instead: a closure of its own, known by its module and name.
_UVLOOP_RUN_CB = ("uvloop.loop", "run_until_complete.<locals>.done_cb")
# asyncio.Runner (Python 3.11 on): the method of which it makes its SIGINT handler for each run
# (`functools.partial(runner._on_sigint, main_task=task)`), and the code of its run(), whose
# frame holds the runner and the main task as `self` and `task`.
_Runner = getattr(asyncio, "Runner", None)
_runner_on_sigint = getattr(_Runner, "_on_sigint", None)
_runner_run_code = getattr(getattr(_Runner, "run", None), "__code__", None)

# Weak references to the avatars that hold the handler in place: created or started, not yet
# shut down or cleaned up. Without callbacks: nothing runs as an avatar is dropped, and one
# dropped holds it no more.
cdef list _sigint_holders = []
# The handler that `_sigint_to_main_task` replaced: Python's own or a Runner's.
cdef object _sigint_found = None
# The event loop on which a SIGINT is being handled: its cancel of the main task is on its way,
# or the task is ending. None when none is.
cdef object _sigint_pending = None
# The wake-up socket pair (reading end, writing end) whose writing end is Python's wake-up fd,
# and the event loop that watches its reading end; None when the avatar's set none.
cdef object _wakeup_socks = None
cdef object _wakeup_loop = None
# Whether `_sigint_to_main_task` runs (it runs wherever the main thread is).
cdef bint _in_handler = False


def _sigint_to_main_task(signum, frame):
    """The SIGINT handler: hands the event loop that runs on the main thread the cancel of its
    main task (`_cancel_main`); raises at once where no loop runs, or when a SIGINT is being
    handled already on that loop (a second Ctrl-C). Once every avatar that held it was dropped,
    it puts the program's handler back and hands the signal to that."""
    global _in_handler
    _in_handler = True
    try:
        return _take_sigint(signum, frame)
    finally:
        _in_handler = False


cdef object _take_sigint(signum, frame):
    global _sigint_pending
    loop = asyncio._get_running_loop()
    if _sigint_pending is not None and _sigint_pending is loop:
        _end_pending()  # raised here: the end of the cancel raises nothing more
        raise KeyboardInterrupt
    if not _held():
        _sigint_pending = None
        return _hand_back()(signum, frame)
    if loop is None:
        raise KeyboardInterrupt
    _sigint_pending = loop
    try:
        # The cancel runs as a callback of the loop, between two others: done here, where the
        # main thread may be inside asyncio's own steps, it could break them. Lock-free: a
        # callback appended to the loop's ready queue and a byte to its wake-up socket.
        loop.call_soon_threadsafe(_cancel_main, loop)
    except RuntimeError:  # the loop is closed: nothing would run the callback
        _sigint_pending = None
        raise KeyboardInterrupt


def _cancel_main(loop):
    """Cancels the main task of `loop`; the interrupt comes once it has ended cancelled
    (`_interrupt_after`). Where there is none (a loop run with `run_forever`, a main task that
    ended as the signal came, a loop whose main task cannot be told), the program's handler
    takes the signal here: a Runner's cancels its own main task; Python's own raises the
    interrupt. Nothing when the interrupt was raised meanwhile (a second Ctrl-C)."""
    if _sigint_pending is not loop:
        return
    main = _main_task(loop)
    if main is not None:
        main.cancel()
        # Its done callbacks run in the order they were added: the loop's stop, then this.
        main.add_done_callback(_interrupt_after)
        return
    handler = _program_handler()
    _end_pending()
    if handler is not signal.default_int_handler:
        return handler(signal.SIGINT, None)
    if isinstance(loop, asyncio.BaseEventLoop):
        # A stop of the loop that the main task's end scheduled is dropped: run later, it would
        # end the next run of the loop (asyncio.run()'s clean-up) before its end.
        for handle in getattr(loop, "_ready", None) or ():
            if getattr(handle, "_callback", None) is _run_until_complete_cb:
                handle.cancel()
        raise KeyboardInterrupt
    # Another loop (uvloop's) stops by a callback that its stop queues (maybe after this one),
    # runs one more round of callbacks after one that raised, and leaves the rest for its next
    # run: the interrupt comes from the next round, after that stop.
    loop.call_soon(_raise_interrupt)


def _raise_interrupt():
    raise KeyboardInterrupt


def _interrupt_after(task):
    """The main task that a SIGINT cancelled has ended: the interrupt, once it ended cancelled
    (one that ended otherwise gives `run_until_complete` its own end). Nothing when the
    interrupt was raised meanwhile (a second Ctrl-C)."""
    if _sigint_pending is not task.get_loop():
        return
    _end_pending()
    if task.cancelled():
        raise KeyboardInterrupt


cdef _end_pending():
    """The SIGINT being handled has been: the program's handler goes back in place now if no
    avatar holds the avatar's any more (one let go of it meanwhile)."""
    global _sigint_pending
    _sigint_pending = None
    _hand_back_unheld()


cdef object _main_task(loop):
    """The task that `run_until_complete` runs on `loop` and that has not ended, or None. Told by
    the callback with which that call stops the loop (asyncio's or uvloop's) among the task's
    done callbacks; where a task has none that can be read, there is none."""
    for task in asyncio.all_tasks(loop):
        for entry in getattr(task, "_callbacks", None) or ():
            if _stops_the_run(entry[0]):
                return task
    return None


cdef bint _stops_the_run(callback):
    """Whether `callback` is the one with which `run_until_complete` stops the loop."""
    if _run_until_complete_cb is not None and callback is _run_until_complete_cb:
        return True
    return (getattr(callback, "__module__", None),
            getattr(callback, "__qualname__", None)) == _UVLOOP_RUN_CB


cdef object _runners_task(handler):
    """The main task of the run for which an asyncio.Runner made `handler` its SIGINT handler
    (Python 3.11 on); None for any other handler."""
    if (_runner_on_sigint is None or not isinstance(handler, functools.partial)
            or getattr(handler.func, "__func__", None) is not _runner_on_sigint):
        return None
    return handler.keywords.get("main_task")


cdef object _runner_run():
    """(runner, main task) of the asyncio.Runner whose run() runs the event loop on this thread
    now, found on the stack, while that task has not ended; else None."""
    if _runner_run_code is None or _runner_on_sigint is None:
        return None
    frame = sys._getframe()
    while frame is not None:
        if frame.f_code is _runner_run_code:
            names = frame.f_locals
            runner, main = names.get("self"), names.get("task")
            if isinstance(runner, _Runner) and isinstance(main, asyncio.Future) and not main.done():
                return runner, main
            return None
        frame = frame.f_back
    return None


cdef object _program_handler():
    """The SIGINT handler that the program would have in place now, had no avatar taken it
    (see above): the one found while the run for which a Runner made it goes on; else the
    handler of the Runner whose run() runs the loop now, as that Runner makes it; else Python's
    own."""
    global _sigint_found
    main = _runners_task(_sigint_found)
    if main is not None and not main.done():
        return _sigint_found
    run = _runner_run()
    if run is None:
        return signal.default_int_handler
    runner, main = run
    _sigint_found = functools.partial(runner._on_sigint, main_task=main)
    return _sigint_found


cdef object _hand_back():
    """Puts the program's handler in place of the avatar's, when that is still in place (the
    program may have set another meanwhile); returns it. Main thread only. A Runner's is
    replaced by Python's own as its run's main task ends, as that Runner does with its own at the
    end of its run() (it cannot, for a handler it did not install itself)."""
    global _sigint_found
    handler = _program_handler()
    _sigint_found = None
    _unwatch_wakeups()
    if signal.getsignal(signal.SIGINT) is _sigint_to_main_task:
        signal.signal(signal.SIGINT, handler)
        main = _runners_task(handler)
        if main is not None:
            main.add_done_callback(functools.partial(_run_ended, handler))
    return handler


def _run_ended(handler, task):
    """The main task of the Runner's run for which `handler` was put back has ended: Python's
    own handler replaces it, unless another was set meanwhile."""
    if (threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is handler):
        signal.signal(signal.SIGINT, signal.default_int_handler)


def _hand_back_unheld():
    """Puts the program's handler back (`_hand_back`) when the avatar's is in place, no avatar
    holds it any more and no SIGINT is being handled (on a loop that runs); on the main thread
    only."""
    if ((_sigint_pending is None or not _sigint_pending.is_running())
            and threading.current_thread() is threading.main_thread()
            and signal.getsignal(signal.SIGINT) is _sigint_to_main_task and not _held()):
        _hand_back()


cdef bint _held():
    """Whether an avatar holds the handler; those dropped are forgotten."""
    _forget_holders(None)
    return bool(_sigint_holders)


cdef _forget_holders(avatar):
    """Takes `avatar` (or None) and every avatar dropped off the holders."""
    global _sigint_holders
    kept = []
    for held in _sigint_holders:
        alive = held()
        if alive is not None and alive is not avatar:
            kept.append(held)
    _sigint_holders = kept


cdef _hold_sigint(self):
    """Puts `_sigint_to_main_task` in place (see above), once per avatar; runs on the event loop
    of the avatar."""
    global _sigint_found
    if getattr(self, "_holds_sigint", False):
        return
    if threading.current_thread() is not threading.main_thread():
        return  # handlers are the main thread's; an avatar on another thread's loop has none
    current = signal.getsignal(signal.SIGINT)
    if current is not _sigint_to_main_task:
        if current is not signal.default_int_handler and _runners_task(current) is None:
            return  # the program's own handler, or SIGINT ignored
        try:
            signal.signal(signal.SIGINT, _sigint_to_main_task)
        except ValueError:
            return  # an interpreter that takes no handler (an embedded one); a Runner puts none
        _sigint_found = current
    self._holds_sigint = True
    self._sigint_loop = asyncio._get_running_loop()
    _watch_wakeups(self._sigint_loop)
    _forget_holders(None)  # those dropped, so that the list never grows with them
    _sigint_holders.append(weakref.ref(self))


cdef _release_sigint(self):
    """The avatar no longer holds the handler; the program's goes back after the last one (see
    above). On a thread other than the main one, the avatar's event loop puts it back."""
    if not getattr(self, "_holds_sigint", False):
        return
    self._holds_sigint = False
    loop, self._sigint_loop = self._sigint_loop, None
    _forget_holders(self)
    if _sigint_holders:
        return
    if threading.current_thread() is threading.main_thread():
        _hand_back_unheld()
        return
    try:
        loop.call_soon_threadsafe(_hand_back_unheld)
    except (AttributeError, RuntimeError):
        pass  # no loop, or a closed one: the next SIGINT or another avatar's end puts it back


cdef _watch_wakeups(loop):
    """Makes a signal to any thread wake `loop` (see above): the avatar's socket as Python's
    wake-up fd where none is set, its reading end watched by `loop`. Main thread only."""
    global _wakeup_socks, _wakeup_loop
    if loop is None or signal.getsignal(signal.SIGINT) is not _sigint_to_main_task:
        return
    if _wakeup_socks is None:  # made once, kept for the process's life
        reader, writer = socket.socketpair()
        reader.setblocking(False)
        writer.setblocking(False)
        _wakeup_socks = (reader, writer)
        # An avatar dropped leaves the fd set: it is reset before the interpreter's end closes
        # the socket, so that a signal then never writes to a descriptor reused meanwhile.
        atexit.register(_reset_wakeup_fd)
    try:
        found = signal.set_wakeup_fd(_wakeup_socks[1].fileno(), warn_on_full_buffer=False)
    except (ValueError, OSError):
        return  # an interpreter that takes none
    if found != -1 and found != _wakeup_socks[1].fileno():
        signal.set_wakeup_fd(found)  # the program's own or its loop's: left as it is
        return
    if _wakeup_loop is loop:
        return
    _stop_watching()
    try:
        loop.add_reader(_wakeup_socks[0].fileno(), _drain_wakeups)
    except (NotImplementedError, RuntimeError, ValueError):
        return  # a loop that watches no descriptors: a signal waits for its next step
    _wakeup_loop = loop


def _drain_wakeups():
    """Empties the wake-up socket; the wake-up itself has let the main thread run the handler."""
    try:
        while _wakeup_socks[0].recv(4096):
            pass
    except OSError:  # empty (BlockingIOError)
        pass


def _stop_watching():
    """The loop that watched the wake-up socket watches it no more (a closed one watches
    nothing)."""
    global _wakeup_loop
    loop, _wakeup_loop = _wakeup_loop, None
    if loop is not None and not loop.is_closed():
        try:
            loop.remove_reader(_wakeup_socks[0].fileno())
        except (NotImplementedError, RuntimeError, ValueError):
            pass


def _reset_wakeup_fd():
    """Python's wake-up fd goes back to none where the avatar's socket is it; another set
    meanwhile (by the program, or its loop) is left in place. Main thread only: elsewhere (an
    interpreter ended from another thread) Python takes no fd, and changes none."""
    try:
        found = signal.set_wakeup_fd(-1)
    except ValueError:
        return
    if found != _wakeup_socks[1].fileno() and found != -1:
        signal.set_wakeup_fd(found)


cdef _unwatch_wakeups():
    """Python's wake-up fd goes back to none, unless the program set another meanwhile; the loop
    stops watching the socket, from a callback of its own when this runs in the signal handler
    (wherever the main thread is, maybe inside that loop's selector). Main thread only."""
    global _wakeup_loop
    if _wakeup_socks is None:
        return
    _reset_wakeup_fd()
    if not _in_handler:
        _stop_watching()
        return
    loop = _wakeup_loop
    if loop is None or loop.is_closed():
        _wakeup_loop = None
        return
    try:
        loop.call_soon_threadsafe(_stop_watching)
    except RuntimeError:  # closed meanwhile
        _wakeup_loop = None
