"""Stops that a signal asks for, raised where the code can unwind.

The command line (`vorlane.__main__`) handles SIGINT, SIGTERM and SIGHUP (those not ignored as it
starts) with `note`, which only notes the first signal: a handler that raised where the signal lands
could raise inside a finaliser, or inside code that swallows what it is given, and the stop would be
lost there. The package then raises the stop with `check()` at points of its own on the main thread:
after every frame of a render and before its video is put in place, after the avatar is opened, and
between the slices (`SLICE_S`) of every long wait there (a render host's start and its replies, an
audio file's decoding). `check()` raises a noted stop once: `KeyboardInterrupt` for SIGINT,
`Stopped` (a `KeyboardInterrupt` that carries the signal's number) for the others; what runs after
that, the clean-up, is not stopped again. Wherever nothing was noted (no command line runs), and on
any other thread, `check()` does nothing.
"""
import signal
import threading

# Longest piece of a wait on the main thread between two checks.
SLICE_S = 0.1

_noted = None  # the number of the signal noted, or None
_raised = False  # the stop noted was raised


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP, raised where the command is, so that it unwinds as an interrupt does."""

    def __init__(self, signum):
        super().__init__(signum)
        self.signum = signum


def note(signum, frame=None):
    """The signal handler: notes the first signal; never raises."""
    global _noted
    if _noted is None:
        _noted = signum


def noted():
    """The number of the signal noted, or None."""
    return _noted


def check():
    """Raises the stop noted, once, on the main thread (see the module's description)."""
    global _raised
    if _noted is None or _raised or threading.current_thread() is not threading.main_thread():
        return
    _raised = True
    if _noted == signal.SIGINT:
        raise KeyboardInterrupt
    raise Stopped(_noted)


def forget():
    """Forgets what was noted and raised: the next command starts afresh."""
    global _noted, _raised
    _noted = None
    _raised = False
