# cython: annotation_typing=False, auto_pickle=False, autotestdict=False
"""The package's child processes, the render host and the ffmpeg decoder, from their start to
their reaping.

`Child(argv, streams, env=None, new_group=False, buffering=-1)` starts the program `argv[0]`
(looked for on the search path, as execvp looks) with `argv` and returns at once: it never waits
for the program to run, so that a child stopped before its program runs (a SIGSTOP, a frozen
cgroup, a starved machine) never holds its caller. `streams` gives the child's descriptors from
0 on, one letter each: "w" a pipe that this process writes and the child reads, "r" one that the
child writes and this process reads, "n" /dev/null; no other descriptor of this process reaches
the child, and no signal handler of this process runs in it. `pipes` holds this process's ends,
as file objects opened with `buffering` (None for "n"). The child gets `env` (a mapping), or this
process's environment, and with `new_group` a process group of its own.

The child is held by a pidfd where the kernel grants one (Linux 5.4 or later, unless a seccomp
profile refuses it), and by its pid elsewhere. `poll()` tells whether it has ended, and
`wait(timeout)` waits for that; the first that finds it ended reaps it. `returncode` is then its
status as a subprocess return code (minus the signal's number for one killed by a signal), or None
where the status is lost: where this process ignores SIGCHLD the kernel reaps each child as it
ends, and a SIGCHLD handler may reap every child; or where the program never ran, for which
`error` holds the OSError that kept it from running (FileNotFoundError for a missing program).
`kill()` kills it (SIGKILL) unless it has ended, and never waits: a start still under way is
abandoned, and a child that has not run its program yet never runs it, and ends as killed.
`end(timeout)` closes the pipes, kills it and waits a little for it to be reaped, without running
any signal handler. On the main thread every wait goes in slices of `vorlane._stops.SLICE_S`,
between which signal handlers run and a stop that the command line noted is raised
(`vorlane._stops.check`).

A child that nobody holds any more is killed and reaped by a thread of its own: the drop runs no
Python code. In a process made with `fork`, the parent's children are not its own: there they are
never signalled, and count as ended with their status unknown.
"""
import io
import os
import threading
import time

from . import _stops

from cpython.exc cimport PyErr_CheckSignals
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.string cimport string
from libcpp.vector cimport vector
from posix.unistd cimport close


cdef extern from *:
    """
    extern "C" char** environ;
    """
    char** environ


# The core: plain C++, which holds no Python object and runs without the GIL.
cdef extern from "core/child.h" namespace "vorlane::child" nogil:
    cdef enum class Stream:
        kNull
        kToChild
        kFromChild
    cdef cppclass Command:
        vector[string] argv
        vector[string] env
        string path
        vector[Stream] fds
        cbool new_group
    cdef enum Look:
        kEnded
        kLost
        kAlive
        kInterrupted
    cdef cppclass CoreChild "vorlane::child::Child":
        @staticmethod
        int begin(Command cmd, shared_ptr[CoreChild]* out, vector[int]* parent_fds) noexcept
        int pid() noexcept
        Look wait(int timeout_ms, int* status) noexcept
        void kill() noexcept
        int start_error() noexcept
        @staticmethod
        void reap_in_background(shared_ptr[CoreChild] child) noexcept


# How long `end()` waits for a killed child before a thread of its own reaps it.
_END_WAIT_S = 2.0
cdef int _INT_MAX_MS = 2 ** 31 - 1


cdef string _arg(obj, what) except *:
    b = os.fsencode(obj)
    if b"\0" in b:
        raise ValueError(f"embedded null byte in {what}")
    return b


cdef int _ms(double seconds) noexcept:
    """`seconds` as whole milliseconds for a core wait, rounded up, within an int."""
    if seconds <= 0.0:
        return 0
    if seconds * 1000.0 >= _INT_MAX_MS:
        return _INT_MAX_MS
    return <int>(seconds * 1000.0 + 0.999)


cdef class Child:
    """One child process of this package (see the module's description)."""
    cdef shared_ptr[CoreChild] _c
    cdef readonly tuple pipes
    cdef object _program  # the program's name as given, for `error`

    def __init__(self, argv, str streams, env=None, bint new_group=False, int buffering=-1):
        cdef Command cmd
        cdef vector[int] parent_fds
        cdef int rc
        cdef char** entry
        argv = list(argv)
        if not argv:
            raise ValueError("a child needs a program to run")
        for a in argv:
            cmd.argv.push_back(_arg(a, "an argument"))
        # The environment is read here, with the GIL held: Python code changes it only so.
        if env is None:
            entry = environ
            while entry[0] != NULL:
                cmd.env.push_back(entry[0])
                entry += 1
        else:
            for key, value in env.items():
                k = os.fsencode(key)
                if not k or b"=" in k:
                    raise ValueError("illegal environment variable name")
                cmd.env.push_back(_arg(k + b"=" + os.fsencode(value), "the environment"))
        # The search path is the environment's, as subprocess takes it.
        cmd.path = _arg(os.pathsep.join(os.get_exec_path(env)), "the search path")
        for letter in streams:
            if letter == "n":
                cmd.fds.push_back(Stream.kNull)
            elif letter == "w":
                cmd.fds.push_back(Stream.kToChild)
            elif letter == "r":
                cmd.fds.push_back(Stream.kFromChild)
            else:
                raise ValueError(f"a child's stream is 'n', 'w' or 'r', not {letter!r}")
        cmd.new_group = new_group
        # The GIL is released while the pipes and the starting thread are made: that touches no
        # Python object.
        with nogil:
            rc = CoreChild.begin(cmd, &self._c, &parent_fds)
        if rc:
            raise OSError(rc, os.strerror(rc))
        self._program = argv[0]
        pipes = []
        try:
            for i, letter in enumerate(streams):
                fd = parent_fds[i]
                if fd < 0:
                    pipes.append(None)
                else:
                    pipes.append(io.open(fd, "wb" if letter == "w" else "rb", buffering))
                    parent_fds[i] = -1  # the file object's now
        except BaseException:
            for fd in parent_fds:
                if fd >= 0:
                    close(fd)
            for pipe in pipes:
                if pipe is not None:
                    pipe.close()
            self._c.get().kill()
            CoreChild.reap_in_background(self._c)
            raise
        self.pipes = tuple(pipes)

    def __dealloc__(self):
        # No Python code: a drop may run wherever the main thread is.
        cdef int status
        cdef CoreChild* c = self._c.get()
        if c != NULL and c.wait(0, &status) == Look.kAlive:
            c.kill()
            CoreChild.reap_in_background(self._c)

    @property
    def pid(self):
        """The child's process id; None while it is not known yet (in the first moments of its
        start)."""
        pid = self._c.get().pid()
        return pid if pid > 0 else None

    @property
    def returncode(self):
        """Its status once it has ended, as a subprocess return code; None while it runs, where
        the status is lost, and where the program never ran."""
        cdef int status
        if self._c.get().start_error() == 0 and self._c.get().wait(0, &status) == Look.kEnded:
            return status
        return None

    @property
    def error(self):
        """Once it has ended: the OSError that kept the program from running, or None."""
        cdef int err = self._c.get().start_error()
        return OSError(err, os.strerror(err), self._program) if err else None

    def poll(self):
        """Whether the child has ended (reaping it, the first time); never waits."""
        cdef int status
        return self._c.get().wait(0, &status) != Look.kAlive

    def wait(self, timeout=None):
        """Waits up to `timeout` seconds (None: as long as it takes) until the child has ended,
        reaping it; whether it has (see the module's description for the main thread)."""
        cdef int status, ms
        cdef Look look
        cdef bint main = threading.current_thread() is threading.main_thread()
        cdef double slice_s = _stops.SLICE_S
        deadline = None if timeout is None else time.monotonic() + float(timeout)
        while True:
            if deadline is None:
                ms = _ms(slice_s) if main else -1
            else:
                left = deadline - time.monotonic()
                ms = _ms(min(left, slice_s) if main else left)
            # Without the GIL: the wait touches no Python object.
            with nogil:
                look = self._c.get().wait(ms, &status)
            if look != Look.kAlive and look != Look.kInterrupted:
                return True
            if deadline is not None and time.monotonic() >= deadline:
                return False
            if main:
                PyErr_CheckSignals()  # a handler that raises ends the wait
                _stops.check()

    def kill(self):
        """Kills the child (SIGKILL) unless it has ended; never waits. A start still under way
        is abandoned."""
        self._c.get().kill()

    def end(self, timeout=_END_WAIT_S):
        """Ends the child, for a clean-up: closes this process's ends of its pipes (so that a
        child that cannot be killed ends at its next read or write), kills it, and waits up to
        `timeout` seconds for it to be reaped, running no signal handler and raising no stop
        meanwhile; one that has not ended by then is reaped by a thread of its own."""
        cdef int status, ms
        cdef Look look
        for pipe in self.pipes:
            if pipe is not None:
                try:
                    pipe.close()
                except OSError:
                    pass  # a write end's flush found the child gone
        self._c.get().kill()
        deadline = time.monotonic() + timeout
        while True:
            ms = _ms(deadline - time.monotonic())
            with nogil:
                look = self._c.get().wait(ms, &status)
            if look != Look.kInterrupted or ms == 0:
                break
        if look == Look.kAlive or look == Look.kInterrupted:
            CoreChild.reap_in_background(self._c)
