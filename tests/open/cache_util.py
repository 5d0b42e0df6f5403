"""Helpers of the avatar cache tests: avatar files, an isolated cache, entry ages, files that
cannot be removed, and child processes (cache_child.py) that use the cache for real."""
import hashlib
import importlib.util
import json
import os
import queue
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from cache_child import DAY_S, HOUR_S, age  # noqa: F401 (re-exported)

REPO = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
TIMEOUT_S = 60


def _load_tool(name):
    found = importlib.util.spec_from_file_location(name, REPO / "tools" / f"{name}.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


imx_tool = _load_tool("imx_from_bundle")



def members(tag="a", size=1000):
    """Members of a small marlow-2 style avatar; `tag` makes the content distinct."""
    return [("canon.bin", tag.encode() * size), ("model.tflite", b"model " + tag.encode())]


def make_avatar(path, tag="a", size=1000, extra=()):
    """Writes an IMX avatar file at `path` and returns its path as text."""
    imx_tool.write_imx(str(path), members(tag, size) + list(extra))
    return str(path)


def key_of(path):
    with open(path, "rb") as f:
        return "sha256-" + hashlib.sha256(f.read()).hexdigest()[:32]


def memo_name(source, st):
    ident = f"{os.path.abspath(source)}\0{st.st_size}\0{st.st_mtime_ns}\0{st.st_ino}"
    return hashlib.sha256(os.fsencode(ident)).hexdigest()[:32]


def entries(avatars):
    """The names in the avatars directory, memo directory excluded, sorted."""
    return sorted(n for n in os.listdir(avatars) if n != ".idx")


@pytest.fixture
def op(monkeypatch):
    """The module with fresh process-wide cache state; descriptors held by a test are closed."""
    from vorlane import _open

    held = {}
    monkeypatch.setattr(_open, "_HELD", held)
    monkeypatch.setattr(_open, "_SWEPT", False)
    yield _open
    for fd in held.values():
        os.close(fd)


def forget(op):
    """Makes the module look like a fresh process: nothing held, nothing swept."""
    for fd in op._HELD.values():
        os.close(fd)
    op._HELD.clear()
    op._SWEPT = False


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """An isolated cache root; returns its avatars directory."""
    root = tmp_path / "cache"
    monkeypatch.setenv("VORLANE_CACHE_DIR", str(root))
    monkeypatch.delenv("VORLANE_AVATAR_CACHE_GB", raising=False)
    monkeypatch.delenv("VORLANE_UNFOLD_DELAY_S", raising=False)
    return str(root / "avatars")


def pin_dir(path):
    """Makes the names in directory `path` impossible to remove for this process: chmod for a
    normal user, the immutable attribute for the superuser, whom permissions do not stop."""
    if os.geteuid() != 0:
        os.chmod(path, 0o555)
        return
    try:
        subprocess.run(["chattr", "+i", str(path)], check=True, capture_output=True)
    except (OSError, subprocess.CalledProcessError):
        pytest.skip("the immutable attribute is not available here")


def unpin_dir(path):
    if os.geteuid() != 0:
        os.chmod(path, 0o755)
    else:
        subprocess.run(["chattr", "-i", str(path)], check=True)


@pytest.fixture
def pin():
    """pin(directory) as pin_dir, undone at the end of the test."""
    pinned = []

    def pin_and_note(path):
        pin_dir(path)
        pinned.append(path)

    yield pin_and_note
    for path in pinned:
        unpin_dir(path)


class Child:
    """A cache_child.py process, started with `env` added; `go` lets it start its work once it
    is ready."""

    def __init__(self, *args, env=None):
        full = dict(os.environ, **(env or {}))
        self.proc = subprocess.Popen([sys.executable, str(HERE / "cache_child.py"), *args],
                                     env=full, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True)
        # Lines are read on a thread of their own, so that every wait for one has a time-out.
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.strip())
        self.lines.put(None)

    @property
    def pid(self):
        return self.proc.pid

    def _line(self):
        try:
            line = self.lines.get(timeout=TIMEOUT_S)
        except queue.Empty:
            line = None
        if not line:
            self.proc.kill()
            self.stop()
            raise AssertionError("the child gave no answer")
        return line

    def go(self):
        assert self._line() == "ready"
        self.proc.stdin.write("go\n")
        self.proc.stdin.flush()

    def result(self):
        return json.loads(self._line())

    def stop(self):
        """Closes the child's input (ending a hold) and waits for it to exit."""
        if self.proc.stdin and not self.proc.stdin.closed:
            self.proc.stdin.close()
        try:
            return self.proc.wait(timeout=TIMEOUT_S)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
