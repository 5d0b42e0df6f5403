"""Shared fixtures: the render host module, the committed test bundles, the program, a
speech-like test signal, a long MP3 file, the offline render of speech on the demo bundle,
whether a process has ended, render host programs that cannot start and a runtime's wait before
a host start, model descriptions of the synthetic engine, avatars on it and on the demo bundle,
a capture of the "vorlane" logger's warnings, a bounded wait for a state, and an event loop on
virtual time."""
import asyncio
import json
import logging
import selectors
import shutil
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest
import pytest_asyncio

from _support import speech

# A shell that runs the suite in the background starts it with SIGINT ignored, and every program
# it starts would inherit that: none would get a KeyboardInterrupt. The tests that interrupt a
# program need Python's own handler there, which a child gets when this process has it.
if signal.getsignal(signal.SIGINT) == signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
# A daemon, or a program that one started, runs with SIGCHLD ignored, and so would every program
# the suite starts: the kernel would reap each of their children itself, and every exit status
# that a test checks would read as 0. The tests that want it ignored ignore it themselves
# (`_support.ignoring_sigchld`).
signal.signal(signal.SIGCHLD, signal.SIG_DFL)

DATA = Path(__file__).resolve().parent / "data"
BUNDLES = DATA / "bundles"
COMBINED = BUNDLES / "combined"  # combined_litert.tflite + canon.bin (the demo avatar)
SPLIT = BUNDLES / "split"  # shared-enc.tflite + identity.tflite + canon.bin
MODELS = DATA / "models"  # single-purpose models for chain edge cases


@pytest.fixture(scope="session")
def make_speech():
    """`speech(n, seed=0)` as a fixture."""
    return speech


def process_gone(pid):
    """Whether process `pid` has ended (reaped, or a zombie not yet reaped)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):  # reaped before the open, or the read
        return True


@pytest.fixture(scope="session")
def gone():
    """`process_gone(pid)` for tests outside this directory."""
    return process_gone


@pytest.fixture(scope="session")
def long_mp3(tmp_path_factory):
    """An MP3 file of ten minutes of a tone, which ffmpeg takes a good part of a second to decode
    (to about 19 MB of 16 kHz PCM); the test is skipped where ffmpeg is not installed."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("the ffmpeg program is not installed")
    path = tmp_path_factory.mktemp("long") / "tone.mp3"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                    "sine=frequency=300:duration=600", "-ar", "44100", "-b:a", "32k", str(path)],
                   check=True, timeout=120)
    return path


@pytest.fixture(scope="session")
def ferrule():
    from vorlane._marlow2 import _ferrule

    return _ferrule


@pytest.fixture(scope="session")
def combined_bundle():
    return COMBINED


@pytest.fixture(scope="session")
def split_bundle():
    return SPLIT


@pytest.fixture
def host_program(monkeypatch, tmp_path):
    """`host_program(kind)` makes the render host's program one that cannot start: "missing"
    (no such file), "exits" (it prints a line on standard error and exits with status 126) or
    "closes" (as "exits", half a second after it closed its standard input);
    returns what a failure's detail tells of it (the program's name, or the line).
    `host_program(None)` brings back the package's own program."""
    from vorlane._marlow2 import _client

    own = _client.program_command
    programs = {
        "missing": ([str(tmp_path / "no-such-program")], "no-such-program"),
        "exits": ([sys.executable, "-c", "import sys; sys.stderr.write('no room for the models"
                   "\\n'); sys.exit(126)"], "no room for the models"),
        # Its input closed at once, so that the client's writer finds it gone first.
        "closes": ([sys.executable, "-c", "import os, sys, time; os.close(0); time.sleep(0.5); "
                    "sys.stderr.write('no room for the models\\n'); sys.exit(126)"],
                   "no room for the models"),
    }

    def make(kind):
        if kind is None:
            monkeypatch.setattr(_client, "program_command", own)
            return None
        command, told = programs[kind]
        monkeypatch.setattr(_client, "program_command", lambda: command)
        return told
    return make


def noted_start_wait(rt):
    """An event, set once the marlow2 runtime `rt` begins to wait before a host start."""
    waiting = threading.Event()
    wait = rt._woken.wait

    def noted_wait(timeout=None):
        waiting.set()
        return wait(timeout)
    rt._woken.wait = noted_wait
    return waiting


@pytest.fixture(scope="session")
def start_wait():
    """`start_wait(rt)` (see `noted_start_wait` and `make_speech`)."""
    return noted_start_wait


@pytest.fixture
def make_model(tmp_path):
    """Writes a model description of the synthetic engine and returns its path: a directory
    holding manifest.json with `as_dir`, else a lone .json file."""
    def make(engine="calder1", *, as_dir=False, name=None, **keys):
        text = json.dumps({"engine": engine, **keys})
        if as_dir:
            path = tmp_path / (name or f"{engine}-model")
            path.mkdir()
            (path / "manifest.json").write_text(text)
        else:
            path = tmp_path / (name or f"{engine}.json")
            path.write_text(text)
        return path
    return make


class Warnings(logging.Handler):
    """The warnings of the "vorlane" logger as (message, args) pairs, unformatted."""

    def __init__(self):
        super().__init__(logging.WARNING)
        self.records = []

    def emit(self, record):
        self.records.append((record.msg, record.args))


@pytest.fixture
def warnings_log():
    logger = logging.getLogger("vorlane")
    handler = Warnings()
    logger.addHandler(handler)
    try:
        yield handler.records
    finally:
        logger.removeHandler(handler)


class RecordingRuntime:
    """A runtime of the package wrapped so that tests see its calls: every call is appended to
    the shared `calls` list as (runtime number, name, arguments), and a callable in `faults`
    under the call's name runs first with the arguments: it may raise, block, or return a value
    other than None, which the call then returns in place of the runtime's own."""

    def __init__(self, inner, number, calls, faults):
        self.inner, self.number, self.calls, self.faults = inner, number, calls, faults

    def __getattr__(self, name):
        attr = getattr(self.inner, name)
        if not callable(attr):
            return attr

        def call(*args):
            self.calls.append((self.number, name, args))
            fault = self.faults.get(name)
            if fault is not None:
                result = fault(*args)
                if result is not None:
                    return result
            return attr(*args)
        return call


class Runtimes:
    """The runtimes made while the `runtimes` fixture is in force, and their calls."""

    def __init__(self, real):
        self.real, self.made, self.calls, self.faults = real, [], [], {}

    def __call__(self, fx):
        fault = self.faults.get("Runtime")  # runs before a runtime is made (it may raise)
        if fault is not None:
            fault(fx)
        rt = RecordingRuntime(self.real(fx), len(self.made), self.calls, self.faults)
        self.made.append(rt)
        return rt

    def named(self, name):
        """The arguments of every call of `name`, in order."""
        return [args for _, n, args in self.calls if n == name]

    def names(self):
        return [n for _, n, _ in self.calls]


class _ReleaseCount(asyncio.Queue):
    """An output queue that counts the pictures of ticks put on it, each once (a start of
    playout takes the queued items off and puts them back)."""

    def __init__(self, maxsize=0):
        super().__init__(maxsize)
        self.pictures = 0

    def put_nowait(self, item):
        if getattr(item, "bgr_image", None) is not None and item.source_message_id is not None \
                and not getattr(item, "_counted", False):
            item._counted = True
            self.pictures += 1
        super().put_nowait(item)


@pytest.fixture
def held_pictures(runtimes):
    """`watch(avatar)`, before the stream starts: from then on, every picture pulled from a
    runtime notes how many pulled pictures (itself included) the playout clock has not yet
    released to the output queue. Returns the list of those counts."""
    def watch(avatar):
        released = _ReleaseCount(avatar._out_queue.maxsize)
        avatar._out_queue = released
        counts = []

        def note(*args):
            counts.append(len(runtimes.named("pull_frame")) - released.pictures)
        runtimes.faults["pull_frame"] = note
        return counts
    return watch


@pytest.fixture
def runtimes(monkeypatch):
    """Every `_core.Runtime(fx)` made from here on is a `RecordingRuntime` around the real one."""
    from vorlane import _core

    made = Runtimes(_core.Runtime)
    monkeypatch.setattr(_core, "Runtime", made)
    return made


def tone(levels, spt=640, rate=16000):
    """int16 samples of one tick per level: a 200 Hz tone at that fraction of full scale."""
    t = np.arange(spt) / rate
    one = np.sin(2 * np.pi * 200 * t)
    return np.concatenate([np.round(lv * 32000 * one) for lv in levels]).astype(np.int16)


@pytest.fixture(scope="session")
def make_tone():
    """`tone(levels, spt=640, rate=16000)` for the tests (see `make_speech`)."""
    return tone


async def read_frames(avatar, until, timeout=10.0):
    """Frames of `avatar.run()` that are not idle frames, up to the first for which `until`
    holds; the iteration stays open."""
    import asyncio

    got = []
    it = avatar.run()

    async def read():
        async for f in it:
            if f.source_message_id is None and f.audio_chunk is not None and not f.end_of_speech \
                    and f.frame_index == 0 and not f.audio_chunk.data.any():
                continue  # an idle frame
            got.append(f)
            if until(f):
                return
    await asyncio.wait_for(read(), timeout)
    return got


@pytest.fixture(scope="session")
def frames_until():
    """`read_frames(avatar, until, timeout=10.0)` (see `make_speech`)."""
    return read_frames


async def wait_until(pred, timeout=5.0):
    """Returns once `pred()` holds, checking it at once and then every few milliseconds while
    the event loop runs the other tasks; fails the test when it still does not hold after
    `timeout` seconds. A bounded poll, where a fixed sleep would be slow or, on a busy machine,
    too short."""
    deadline = time.monotonic() + timeout
    while not pred():
        if time.monotonic() >= deadline:
            pytest.fail(f"the awaited state did not come within {timeout} s")
        await asyncio.sleep(0.005)


@pytest.fixture(scope="session")
def until():
    """`await until(pred, timeout=5.0)` (see `wait_until` and `make_speech`)."""
    return wait_until


@pytest.fixture(scope="session")
def tick_audio():
    """The int16 audio that frames carry for int16 samples that went in at 16 kHz: scaled to
    float32 and back, clipped to full scale, truncated."""
    def convert(i16):
        f = np.asarray(i16).astype(np.float32) / np.float32(32767)
        return (np.clip(f, -1.0, 1.0) * np.float32(32767)).astype(np.int16)
    return convert


@pytest.fixture(scope="module")
def offline_render():
    """`offline_render(pcm)`: the offline render of int16 speech on the demo bundle, its RGB
    frames; each speech is rendered once, by one avatar kept open for the test module."""
    import vorlane

    rendered = {}
    with vorlane.open(str(COMBINED)) as avatar:
        def render(pcm):
            key = pcm.tobytes()
            if key not in rendered:
                rendered[key] = list(avatar.render(key))
            return rendered[key]
        yield render


@pytest.fixture
def avatar_on(make_model, runtimes):
    """`await avatar_on(engine="calder1", output_size=None, engine_id=None, **kw)`: an avatar
    created on a synthetic model of that engine (32x24 pictures), its runtimes recorded by the
    `runtimes` fixture; `engine_id` then overrides the stream kind. Cleaned up at the end."""
    made = []

    async def make(engine="calder1", *, output_size=None, engine_id=None, **kw):
        from vorlane._avatar import AsyncAvatar

        path = make_model(engine, frame_width=32, frame_height=24)
        a = await AsyncAvatar.create(model_path=str(path), output_size=output_size, **kw)
        if engine_id is not None:
            a._engine_id = engine_id
        made.append(a)
        return a
    yield make
    for a in made:
        a.cleanup()


@pytest_asyncio.fixture
async def demo_avatar(combined_bundle):
    """`await demo_avatar(output_size)`: an avatar created on the demo bundle, on the real render
    host; shut down at the end."""
    from vorlane._avatar import AsyncAvatar

    made = []

    async def make(output_size):
        a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=output_size)
        made.append(a)
        return a
    yield make
    for a in made:
        await a.shutdown()


# How long a loop on virtual time may find nothing at all to wait for before the test fails.
_STUCK_S = 30.0


class _VirtualSelector(selectors.DefaultSelector):
    def __init__(self, loop):
        super().__init__()
        self._vloop = loop

    def select(self, timeout=None):
        loop = self._vloop
        if loop.workers:
            return super().select(timeout)  # a real wait for the thread; the clock stands still
        if timeout is None:
            events = super().select(_STUCK_S)
            if not events and not loop.workers:
                raise RuntimeError(f"the loop had nothing to wait for in {_STUCK_S} s")
            return events
        events = super().select(0)
        if not events:
            loop.advance(timeout)  # nothing can happen before the next timer: it comes now
        return events


class VirtualLoop(asyncio.SelectorEventLoop):
    """An event loop whose clock jumps over waits in which nothing can happen: when no callback
    is ready and no call through `run_in_executor` runs, the next timer comes at once. The
    clock stands still while such a call runs on its thread, unless `advance` moves it, which
    that thread may do to stand for time it takes."""

    def __init__(self, start):
        self._now = float(start)
        self.workers = 0
        super().__init__(_VirtualSelector(self))

    def time(self):
        return self._now

    def advance(self, seconds):
        self._now += seconds

    def run_in_executor(self, executor, func, *args):
        fut = super().run_in_executor(executor, func, *args)
        self.workers += 1
        fut.add_done_callback(self._worker_done)  # runs before the awaiting task resumes
        return fut

    def _worker_done(self, fut):
        self.workers -= 1


class LoopTime:
    """Stands in for the `time` module of the facade: `monotonic()` reads the loop's clock,
    everything else is the real module's."""

    def __init__(self, loop):
        self._loop = loop

    def monotonic(self):
        return self._loop.time()

    def __getattr__(self, name):
        return getattr(time, name)


@pytest.fixture
def run_virtual(monkeypatch):
    """`run_virtual(coro, start=1000.0)`: runs `coro` to its end on a `VirtualLoop` whose clock
    starts at `start`, with the facade's `time` reading that clock, and returns its result.
    Tasks still pending then are cancelled and awaited."""
    from vorlane import _avatar

    def run(coro, start=1000.0):
        loop = VirtualLoop(start)
        monkeypatch.setattr(_avatar, "time", LoopTime(loop))
        try:
            return loop.run_until_complete(coro)
        finally:
            try:
                left = asyncio.all_tasks(loop)
                for task in left:
                    task.cancel()
                if left:
                    loop.run_until_complete(asyncio.gather(*left, return_exceptions=True))
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.run_until_complete(loop.shutdown_default_executor())
            finally:
                loop.close()
    return run
