"""A parent of the render_stream_ferrule program for the tests: starts the real program on a
bundle and talks to it over its pipes as the protocol prescribes."""
import hashlib
import os
import struct
import subprocess
import threading

import numpy as np

from _support import program_cmd, speech  # noqa: F401  (speech: for the protocol tests)

FLUSH = 0xFFFFFFFF
RESET = 0xFFFFFFFE
FRAME_BYTES = 720 * 416 * 3
RECORD_BYTES = 4 + FRAME_BYTES
TAG = "[render-stream-ferrule] "
STDIN_CLOSED = TAG + "stdin closed \u2014 exiting"
READY_PLAIN = b'READY {"fps":20,"width":416,"height":720,"sample_rate":16000,"color":null}\n'
WATCHDOG_S = 300  # a hung conversation fails the test instead of blocking the suite


def word(w):
    return struct.pack("<I", w)


def step(pcm):
    """One audio step request for the float32 samples `pcm`."""
    pcm = np.ascontiguousarray(pcm, dtype="<f4")
    return word(len(pcm)) + pcm.tobytes()


class Host:
    """One running program. Pass `cpus` to pin it to that many processors, `program` for a
    command that runs the program otherwise."""

    def __init__(self, *args, env=None, cpus=None, unset=("LIBSTREAM_THREADS",), program=None):
        full_env = dict(os.environ if env is None else env)
        for name in unset:
            if env is None or name not in env:
                full_env.pop(name, None)
        preexec = None
        if cpus is not None:
            chosen = sorted(os.sched_getaffinity(0))[:cpus]
            preexec = lambda: os.sched_setaffinity(0, chosen)  # noqa: E731
        self.p = subprocess.Popen(
            (program or program_cmd()) + [str(a) for a in args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=full_env, preexec_fn=preexec,
        )
        self._err = []
        self._err_thread = threading.Thread(target=lambda: self._err.append(self.p.stderr.read()), daemon=True)
        self._err_thread.start()
        self._watchdog = threading.Timer(WATCHDOG_S, self.p.kill)
        self._watchdog.start()

    # -- reading ------------------------------------------------------------------------
    def read(self, n):
        data = self.p.stdout.read(n)
        assert len(data) == n, f"stdout ended after {len(data)} of {n} bytes"
        return data

    def ready(self):
        return self.p.stdout.readline()

    def token(self):
        """The next record as (idx, sha1 of its pixels), or "END" for an end marker."""
        (idx,) = struct.unpack("<i", self.read(4))
        if idx == -1:
            return "END"
        return idx, hashlib.sha1(self.read(FRAME_BYTES)).hexdigest()

    def records(self, n):
        return [self.token() for _ in range(n)]

    def flush_reply(self):
        """Records up to the end marker of a flush reply."""
        out = []
        while (t := self.token()) != "END":
            out.append(t)
        return out

    # -- writing ------------------------------------------------------------------------
    def send(self, data):
        self.p.stdin.write(data)
        self.p.stdin.flush()

    def converse(self, requests):
        """Writes all requests from a thread, closes standard input, and reads every record
        and end marker until standard output ends. Returns the tokens and the raw tail."""
        def write():
            try:
                self.p.stdin.write(requests)
                self.p.stdin.close()
            except BrokenPipeError:
                pass
        w = threading.Thread(target=write, daemon=True)
        w.start()
        tokens = []
        while True:
            head = self.p.stdout.read(4)
            if len(head) < 4:
                assert head == b"", f"stdout ended inside a record word: {head!r}"
                break
            (idx,) = struct.unpack("<i", head)
            if idx == -1:
                tokens.append("END")
            else:
                tokens.append((idx, hashlib.sha1(self.read(FRAME_BYTES)).hexdigest()))
        w.join()
        return tokens

    def finish(self):
        """Closes standard input and returns (status, rest of stdout, stderr lines)."""
        try:
            self.p.stdin.close()
        except BrokenPipeError:
            pass
        rest = b"" if self.p.stdout.closed else self.p.stdout.read()
        status = self.p.wait()
        self._watchdog.cancel()
        self._err_thread.join()
        return status, rest, self._err[0].decode("utf-8", "replace").splitlines()

    def kill(self):
        self.p.kill()
        self.p.wait()
        self._watchdog.cancel()


def log(lines):
    """The program's own log lines (the runtime may write lines of its own to stderr)."""
    return [ln for ln in lines if ln.startswith(TAG)]


def indices(tokens):
    return [t[0] for t in tokens if t != "END"]
