"""Seccomp filters for tests, installed through ctypes in a test's own program (x86-64 Linux):
the process and everything it starts then runs as under a container runtime's profile.

- `refuse(how)`: system calls of pidfds answer with an error, as some container profiles and
  old kernels answer: "EPERM" or "ENOSYS" for all of pidfd_open, pidfd_send_signal,
  waitid(P_PIDFD) and clone with CLONE_PIDFD; "signal" for pidfd_send_signal alone (EPERM).
  clone3 answers ENOSYS in each, as those profiles answer it (never EPERM, after which the C
  library could not start a thread).
- `ExecGate()`: every execve of the process and its children waits for the gate, which lets it
  go on, unless `hold_next()` asked it to hold the next one for good: that child stays stopped in
  the middle of its exec (as one stopped by SIGSTOP before its program runs, or in a frozen
  cgroup, stays) until it is killed. `held` is set once one is held; `held_pid` is its pid.

Run as a program, `python _seccomp.py HOW ARGV...` refuses as `refuse(HOW)` and execs ARGV, which
keeps the filter.

A filter covers the thread that installs it and the threads and processes made from then on:
install it before anything that starts a thread which may start a process.
"""
import ctypes
import errno
import os
import platform
import struct
import sys
import threading

_libc = ctypes.CDLL(None, use_errno=True)

_PR_SET_NO_NEW_PRIVS = 38
_SYS_SECCOMP = 317
_SECCOMP_SET_MODE_FILTER = 1
_SECCOMP_FILTER_FLAG_NEW_LISTENER = 1 << 3
_SECCOMP_RET_ALLOW = 0x7FFF0000
_SECCOMP_RET_ERRNO = 0x00050000
_SECCOMP_RET_USER_NOTIF = 0x7FC00000
_SECCOMP_USER_NOTIF_FLAG_CONTINUE = 1
_SECCOMP_IOCTL_NOTIF_RECV = 0xC0502100
_SECCOMP_IOCTL_NOTIF_SEND = 0xC0182101
_AUDIT_ARCH_X86_64 = 0xC000003E
_CLONE_PIDFD = 0x1000
_P_PIDFD = 3
# x86-64 system call numbers
_NR = {"clone": 56, "execve": 59, "waitid": 247, "execveat": 322, "pidfd_send_signal": 424,
       "pidfd_open": 434, "clone3": 435}

# Classic BPF: load a word of struct seccomp_data (nr at 0, arch at 4, args[0] at 16), jump
# if equal / if any bit is set, return.
_LD, _JEQ, _JSET, _RET = 0x20, 0x15, 0x45, 0x06
_NR_AT, _ARCH_AT, _ARG0_AT = 0, 4, 16

HOWS = ("EPERM", "ENOSYS", "signal")


def supported():
    """Why these filters cannot run here, or None."""
    if sys.platform != "linux" or platform.machine() != "x86_64":
        return "the test filters are written for x86-64 Linux"
    return None


class _Filter(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint16), ("jt", ctypes.c_uint8), ("jf", ctypes.c_uint8),
                ("k", ctypes.c_uint32)]


class _Program(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.POINTER(_Filter))]


def _install(code, flags=0):
    """Installs the filter `code` (a list of (code, jt, jf, k)); returns what seccomp(2)
    returns (the listener's descriptor with NEW_LISTENER)."""
    program = (_Filter * len(code))(*[_Filter(*op) for op in code])
    fprog = _Program(len(code), program)
    if _libc.prctl(_PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_NO_NEW_PRIVS)")
    _libc.syscall.restype = ctypes.c_long
    got = _libc.syscall(ctypes.c_long(_SYS_SECCOMP), ctypes.c_long(_SECCOMP_SET_MODE_FILTER),
                        ctypes.c_long(flags), ctypes.byref(fprog))
    if got < 0:
        raise OSError(ctypes.get_errno(), "seccomp(SECCOMP_SET_MODE_FILTER)")
    return got


def _prologue():
    """Everything but x86-64 system calls is let through; the accumulator holds the call's
    number."""
    return [(_LD, 0, 0, _ARCH_AT), (_JEQ, 1, 0, _AUDIT_ARCH_X86_64),
            (_RET, 0, 0, _SECCOMP_RET_ALLOW), (_LD, 0, 0, _NR_AT)]


def _answer(nr, ret):
    """System call `nr` returns `ret`."""
    return [(_JEQ, 0, 1, _NR[nr]), (_RET, 0, 0, ret)]


def refuse(how):
    """Installs the filter that refuses pidfds `how` (see the module's description)."""
    if how not in HOWS:
        raise ValueError(f"refuse() takes one of {HOWS}, not {how!r}")
    err = _SECCOMP_RET_ERRNO | (errno.ENOSYS if how == "ENOSYS" else errno.EPERM)
    code = _prologue() + _answer("clone3", _SECCOMP_RET_ERRNO | errno.ENOSYS)
    code += _answer("pidfd_send_signal", err)
    if how != "signal":
        code += _answer("pidfd_open", err)
        # waitid(P_PIDFD, ...) and clone(CLONE_PIDFD | ...): their first argument decides; each
        # check ends in a return, as it loads that argument.
        code += [(_JEQ, 0, 4, _NR["waitid"]), (_LD, 0, 0, _ARG0_AT), (_JEQ, 0, 1, _P_PIDFD),
                 (_RET, 0, 0, err), (_RET, 0, 0, _SECCOMP_RET_ALLOW)]
        code += [(_JEQ, 0, 4, _NR["clone"]), (_LD, 0, 0, _ARG0_AT), (_JSET, 0, 1, _CLONE_PIDFD),
                 (_RET, 0, 0, err), (_RET, 0, 0, _SECCOMP_RET_ALLOW)]
    code.append((_RET, 0, 0, _SECCOMP_RET_ALLOW))
    _install(code)


class ExecGate:
    """Every execve from here on waits for this gate (see the module's description)."""

    def __init__(self):
        code = _prologue() + _answer("execve", _SECCOMP_RET_USER_NOTIF)
        code += _answer("execveat", _SECCOMP_RET_USER_NOTIF)
        code.append((_RET, 0, 0, _SECCOMP_RET_ALLOW))
        self._fd = _install(code, _SECCOMP_FILTER_FLAG_NEW_LISTENER)
        self._lock = threading.Lock()
        self._hold = False
        self.held = threading.Event()
        self.held_pid = None
        threading.Thread(target=self._serve, name="exec-gate", daemon=True).start()

    def hold_next(self):
        """The next execve is held for good."""
        with self._lock:
            self._hold = True

    def _serve(self):
        # struct seccomp_notif: id (u64), pid (u32), flags (u32), seccomp_data (64 bytes)
        notif = ctypes.create_string_buffer(80)
        while True:
            ctypes.memset(notif, 0, 80)
            if _libc.ioctl(self._fd, ctypes.c_ulong(_SECCOMP_IOCTL_NOTIF_RECV), notif) != 0:
                continue  # the caller died meanwhile, or a signal came
            ident, pid = struct.unpack_from("<QI", notif.raw)
            with self._lock:
                hold, self._hold = self._hold, False
            if hold:
                self.held_pid = pid
                self.held.set()
                continue  # never answered
            # struct seccomp_notif_resp: id (u64), val (s64), error (s32), flags (u32)
            resp = ctypes.create_string_buffer(
                struct.pack("<QqiI", ident, 0, 0, _SECCOMP_USER_NOTIF_FLAG_CONTINUE), 24)
            _libc.ioctl(self._fd, ctypes.c_ulong(_SECCOMP_IOCTL_NOTIF_SEND), resp)


if __name__ == "__main__":
    refuse(sys.argv[1])
    os.execvp(sys.argv[2], sys.argv[2:])
