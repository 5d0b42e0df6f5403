"""The step protocol, driven through the real render_stream_ferrule program as a parent would,
plus the record writers on in-memory streams."""
import io
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from host_process import (FLUSH, READY_PLAIN, RESET, STDIN_CLOSED, TAG, Host, indices, log, speech,
                          step, word)

A = speech(140000, seed=1)  # the test utterance, about 8.75 s
END = b"\xff\xff\xff\xff"


def rtf_free(lines):
    return [ln for ln in lines if not ln.startswith(TAG + "rtf=")]


def start(bundle, *extra, **kw):
    h = Host("render-stream", bundle, "--threads", "1", *extra, **kw)
    assert h.ready() == READY_PLAIN
    return h


def test_ready_line_then_end_of_input(combined_bundle):
    h = start(combined_bundle)
    status, rest, err = h.finish()
    err = log(err)
    assert (status, rest) == (0, b"")
    assert len(READY_PLAIN) == 75
    assert err[0] == TAG + f"warming up identity={combined_bundle} threads=1 ..."
    assert err[1].startswith(TAG + "colour-correct:")
    assert err[2:] == [TAG + "ready 416x720 @20fps  model=combined_litert.tflite", STDIN_CLOSED]


def test_output_pipe_is_enlarged_before_ready(combined_bundle):
    import fcntl
    get_size = getattr(fcntl, "F_GETPIPE_SZ", 1032)
    h = start(combined_bundle)
    try:
        assert fcntl.fcntl(h.p.stdout.fileno(), get_size) >= 1 << 18
    finally:
        assert h.finish()[0] == 0


def test_one_stream_of_requests(combined_bundle):
    """Flush, double flush, zero-sample steps, reset and continuation, in one conversation.
    Every reply is read before standard input closes, so each one was flushed."""
    h = start(combined_bundle)

    # Nothing fed: a zero-sample step answers nothing; the flush renders chunk 0 from silence.
    h.send(step(A[:0]))
    h.send(word(FLUSH))
    silent = h.flush_reply()
    assert indices(silent) == list(range(3, 25))
    assert silent[0][1] == silent[1][1]  # the first frame is presented twice
    h.send(word(FLUSH))
    assert h.read(4) == END  # nothing left to finish: the end marker alone

    # One chunk: its 22 records arrive as soon as the step completes it.
    h.send(word(RESET))
    h.send(step(A[:25600]))
    chunk0 = h.records(22)
    assert indices(chunk0) == list(range(3, 25))
    assert chunk0[0][1] == chunk0[1][1]
    h.send(step(A[:0]))
    h.send(word(FLUSH))
    assert indices(h.flush_reply()) == list(range(25, 57))  # chunk 1 from the fed audio and zeros

    # Audio after a flush continues the same stream: chunk 2 needs 69600 samples in all.
    h.send(step(A[25600:69600]))
    assert indices(h.records(32)) == list(range(57, 89))

    # A reset drops audio not yet rendered; a fresh stream renders the same frames again.
    h.send(word(RESET))
    h.send(step(A[:20000]))
    h.send(word(RESET))
    h.send(step(A[:25600]))
    assert h.records(22) == chunk0

    # One step that completes several chunks: one reply, consecutive indices, chunk order.
    h.send(word(RESET))
    h.send(step(A[:44000 + 3 * 25600]))
    many = h.records(22 + 4 * 32)
    assert indices(many) == list(range(3, 153))
    assert many[:22] == chunk0  # chunk 0 sees only the first 25600 samples

    # How much a flush renders depends on how many frame slots hold audio.
    for fed, ready, flushed in [(16800, 0, 22), (16801, 0, 54), (44000, 54, 32)]:
        h.send(word(RESET))
        h.send(step(A[:fed]))
        assert len(h.records(ready)) == ready
        h.send(word(FLUSH))
        assert len(h.flush_reply()) == flushed, fed

    status, rest, err = h.finish()
    assert (status, rest) == (0, b"")
    assert rtf_free(log(err))[2:] == [TAG + "ready 416x720 @20fps  model=combined_litert.tflite", STDIN_CLOSED]


def cuttings(n):
    rng = np.random.default_rng(7)
    irregular, pos = [], 0
    while pos < n:
        k = int(rng.choice([0, 1, 799, 800, 5000, 25599, 25601]))
        k = min(k, n - pos)
        irregular.append(k)
        pos += k
    return {
        "one step": [n],
        "800-sample steps": [800] * (n // 800) + ([n % 800] if n % 800 else []),
        "irregular with zero-sample steps": irregular,
        "chunk boundaries": [25600, 18400, 0, n - 44000],
        "single samples first": [1] * 1000 + [0, n - 1000],
    }


def test_split_steps_give_the_same_bytes(combined_bundle):
    """The same audio cut into steps in different ways yields the same records, byte for byte."""
    n = 70000  # chunks 0 to 2 ready, chunk 3 at the flush
    audio = A[:n]
    cuts = cuttings(n)
    requests = b""
    for sizes in cuts.values():
        assert sum(sizes) == n
        requests += word(RESET)
        pos = 0
        for k in sizes:
            requests += step(audio[pos:pos + k])
            pos += k
        requests += word(FLUSH)
    h = start(combined_bundle)
    tokens = h.converse(requests)
    status, rest, err = h.finish()
    assert (status, rest, log(err)[-1]) == (0, b"", STDIN_CLOSED)

    replies, cur = [], []
    for t in tokens:
        if t == "END":
            replies.append(cur)
            cur = []
        else:
            cur.append(t)
    assert cur == [] and len(replies) == len(cuts)
    assert indices(replies[0]) == list(range(3, 3 + 22 + 3 * 32))
    for name, reply in zip(cuts, replies):
        assert reply == replies[0], name


S1 = step(A[:25000])
S2 = step(A[25000:26000])  # completes chunk 0 (25600 samples) only when fed whole
REQ = S1 + S2 + word(FLUSH)
TRUNCATIONS = [
    ("right after READY", 0, 0),
    ("inside the first step word", 1, 0),
    ("inside the first step word", 3, 0),
    ("after the step word", 4, 0),
    ("inside the payload", 4 + 4 * 12500 + 2, 0),
    ("one byte short of the payload", len(S1) - 1, 0),
    ("between steps", len(S1), 0),
    ("inside the second step word", len(S1) + 2, 0),
    ("second payload, one byte short", len(S1) + len(S2) - 1, 0),
    ("after the second step", len(S1) + len(S2), 22),
    ("inside the flush word", len(S1) + len(S2) + 3, 22),
]


@pytest.mark.parametrize("where,cut,records", TRUNCATIONS, ids=[f"{c}:{w}" for w, c, _ in TRUNCATIONS])
def test_input_ending_anywhere(combined_bundle, where, cut, records):
    """End of input ends serving with status 0; an incomplete step is never fed (the second
    step's first 999 samples would complete chunk 0)."""
    h = start(combined_bundle)
    tokens = h.converse(REQ[:cut])
    status, rest, err = h.finish()
    assert (status, rest) == (0, b"")
    assert indices(tokens) == list(range(3, 3 + records)) and "END" not in tokens
    assert log(err)[-1] == STDIN_CLOSED


@pytest.mark.parametrize("bad", [16777217, 0xFFFFFFFD, 0x80000000])
def test_desync_ends_with_status_1(combined_bundle, bad):
    h = start(combined_bundle)
    tokens = h.converse(step(A[:25600]) + word(bad) + step(A[:25600]) + word(FLUSH))
    status, rest, err = h.finish()
    assert status == 1
    assert indices(tokens) == list(range(3, 25))  # nothing after the bad word is read
    assert log(err)[-1] == TAG + f"bad step size {bad} \u2014 protocol desync"


def test_largest_step_word_is_an_audio_step(combined_bundle):
    """16777216 announces 67108864 payload bytes: input ending inside them is an end of
    input (status 0), not a desync."""
    h = start(combined_bundle)
    tokens = h.converse(word(16777216) + A[:1000].tobytes())
    status, rest, err = h.finish()
    assert (status, tokens, log(err)[-1]) == (0, [], STDIN_CLOSED)


@pytest.mark.parametrize("buffered", [True, False], ids=["buffered", "unbuffered"])
def test_closed_stdout_is_an_uncaught_error(combined_bundle, buffered):
    env = dict(os.environ)
    if buffered:
        env.pop("PYTHONUNBUFFERED", None)
    else:
        env["PYTHONUNBUFFERED"] = "1"
    h = start(combined_bundle, env=env)
    h.p.stdout.close()
    h.send(step(A[:25600]))
    status, _, err = h.finish()
    assert status == 1  # not killed by SIGPIPE, and not the failed-final-flush status
    assert err[-1].startswith("BrokenPipeError")
    assert "Traceback (most recent call last):" in err


# The program on a clock of the test's: its monotonic time is the number of seconds written in
# the file that RTF_CLOCK names, read whenever the program reads its clock.
ON_THE_TESTS_CLOCK = [sys.executable, "-c", """
import os, sys, time
from vorlane._marlow2 import _ferrule as f

class Clock:
    def monotonic(self):
        with open(os.environ["RTF_CLOCK"]) as clock:
            return float(clock.read())

    def __getattr__(self, name):
        return getattr(time, name)

f.time = Clock()
sys.exit(f.main(sys.argv))
"""]


def set_clock(clock, seconds):
    """Sets the clock file at once: a new file put in its place, so that the program, which may
    read it at any moment, never reads it half written (a write in place empties it first)."""
    new = clock.with_name(clock.name + ".new")
    new.write_text(seconds)
    os.replace(new, clock)


def test_rtf_line_after_its_interval(ferrule, combined_bundle, tmp_path):
    """The throughput line needs a rendered chunk and more than its interval (5 s) since
    serving began; it follows audio steps only, at most once per interval. The seconds are
    those of a clock that the test sets, so that they pass when the test says, whatever time
    the rendering and the reading take."""
    assert ferrule._RTF_LOG_S == 5.0
    clock = tmp_path / "clock"
    set_clock(clock, "100.0")  # serving begins
    h = start(combined_bundle, program=ON_THE_TESTS_CLOCK,
              env=dict(os.environ, RTF_CLOCK=str(clock)))
    h.send(step(A[:25600]))  # a chunk, but too soon
    h.records(22)
    h.send(word(FLUSH))
    h.flush_reply()
    set_clock(clock, "105.5")  # the interval has passed
    h.send(word(FLUSH))  # flush and reset requests are not followed by the check
    assert h.read(4) == END
    h.send(word(RESET))
    h.send(step(A[:25600]))  # a chunk since the reset: the line follows this step
    h.records(22)
    set_clock(clock, "110.4")
    h.send(step(A[:0]))  # too soon for another one
    status, rest, err = h.finish()
    err = log(err)
    assert (status, rest) == (0, b"")
    rtf = [ln for ln in err if ln.startswith(TAG + "rtf=")]
    assert len(rtf) == 1
    assert re.fullmatch(re.escape(TAG) + r"rtf=\d+\.\d{3} chunks=1 fps=(\d+\.\d|inf)", rtf[0])
    assert err[-2:] == [rtf[0], STDIN_CLOSED]


# ---- the record writers and the reader on in-memory streams ---------------------------------

class CountingOut(io.BytesIO):
    flushes = 0

    def flush(self):
        self.flushes += 1
        super().flush()


@pytest.fixture
def out(ferrule, monkeypatch):
    stream = CountingOut()
    monkeypatch.setattr(ferrule, "_OUT", stream)
    return stream


def test_write_frame_and_emit(ferrule, out):
    rgb = np.arange(720 * 416 * 3, dtype=np.uint64).astype(np.uint8).reshape(720, 416, 3)
    rgb.flags.writeable = False
    ferrule.write_frame(7, rgb)
    assert out.getvalue() == b"\x07\x00\x00\x00" + rgb.tobytes() and out.flushes == 0
    ferrule.emit([])
    assert out.flushes == 0 and len(out.getvalue()) == 4 + rgb.nbytes
    ferrule.emit([(8, rgb), (2**31 - 1, rgb)])
    data = out.getvalue()
    assert out.flushes == 1
    assert data[4 + rgb.nbytes:][:4] == b"\x08\x00\x00\x00"
    assert data[2 * (4 + rgb.nbytes):][:4] == b"\xff\xff\xff\x7f"


@pytest.mark.parametrize("idx", [2**31, 2**32 - 1, 2**63, -(2**31) - 1])
def test_index_beyond_int32_is_an_error(ferrule, out, idx):
    """An index that a record cannot carry is refused, never wrapped (2**32 - 1 would
    otherwise read as the end marker)."""
    rgb = np.zeros(16, np.uint8)
    with pytest.raises(OverflowError, match="does not fit a signed 32-bit"):
        ferrule.write_frame(idx, rgb)
    with pytest.raises(OverflowError):
        ferrule.emit([(3, rgb), (idx, rgb)])
    assert out.getvalue() == b"\x03\x00\x00\x00" + bytes(16)  # the record before it, nothing of it
    assert out.flushes == 0


class Trickle(io.BytesIO):
    """A byte stream that hands out at most 3 bytes per read."""

    def readinto(self, b):
        return super().readinto(memoryview(b)[:3])


@pytest.mark.parametrize("stream_type", [io.BytesIO, Trickle])
def test_read_exact(ferrule, monkeypatch, stream_type):
    monkeypatch.setattr(ferrule, "_IN", stream_type(b"0123456789"))
    assert ferrule.read_exact(4) == b"0123"
    assert ferrule.read_exact(5) == b"45678"
    assert ferrule.read_exact(2) is None  # one byte left: dropped
    assert ferrule.read_exact(1) is None


def test_serve_streams_the_bytes_of_whole_replies(ferrule, combined_bundle, monkeypatch, capsys):
    """The module's renderer has its records written chunk by chunk; a renderer subclass is
    served through its list-returning calls. Both give the same bytes and the same flushes."""
    paths, nm, canon = ferrule.load_bundle(str(combined_bundle))
    chain = ferrule.LitertChain(paths, canon, 1)
    requests = (step(A[:30000]) + step(A[30000:130000]) + word(FLUSH) + word(RESET) + step(A[:0])
                + word(FLUSH) + word(FLUSH) + step(A[:44000]))

    def serve(renderer):
        monkeypatch.setattr(ferrule, "_IN", io.BytesIO(requests))
        out = CountingOut()
        monkeypatch.setattr(ferrule, "_OUT", out)
        assert ferrule._serve(renderer, nm) == 0
        return out.getvalue(), out.flushes

    class Whole(ferrule.Renderer):
        pass

    streamed = serve(ferrule.Renderer(chain, None))
    whole = serve(Whole(chain, None))
    assert streamed == whole
    # READY, two audio steps with records, three flushes, the last step (chunk 1 of the
    # stream that the flush after the reset began)
    assert streamed[1] == 7
    records = (22 + 32 * 4) + 32 + 22 + 32
    assert len(streamed[0]) == 75 + records * (4 + 898560) + 3 * 4


FAILING_DECODER = """
import sys
from vorlane._marlow2 import _ferrule as f


class Interpreter:
    # The interpreter as the dec8 runner sees it, with that signature's run failing.
    def __init__(self, real, sub):
        self._real, self._sub = real, sub

    def __getattr__(self, name):
        return getattr(self._real, name)

    def Invoke(self, sub):
        if sub == self._sub:
            raise RuntimeError("injected decoder failure")
        return self._real.Invoke(sub)


built = f.LitertChain.__init__


def build_failing(self, *args):
    built(self, *args)
    self.dec8._interpreter_wrapper = Interpreter(self.dec8._interpreter_wrapper, self.dec8._subgraph_index)


f.LitertChain.__init__ = build_failing
sys.exit(f.main(sys.argv))
"""


def test_records_converted_before_a_failure_are_written(combined_bundle):
    """Records leave as their frames are converted: when a chunk fails part-way (here its
    second decoder batch), the records of its first batch have already been written before
    the program ends with the uncaught error's status 1."""
    p = subprocess.run([sys.executable, "-c", FAILING_DECODER, "render-stream", str(combined_bundle),
                        "--threads", "1"], input=step(A[:25600]), capture_output=True, timeout=120)
    assert p.returncode == 1
    assert p.stdout.startswith(READY_PLAIN)
    body = p.stdout[len(READY_PLAIN):]
    assert len(body) % (4 + 898560) == 0
    idx = [int.from_bytes(body[i:i + 4], "little") for i in range(0, len(body), 4 + 898560)]
    assert idx == list(range(3, 20))  # chunk 0's first batch: 16 frames, the first one twice
    assert p.stderr.decode().rstrip().endswith("RuntimeError: injected decoder failure")


@pytest.mark.parametrize("models, rgb_threads", [
    (("shared-enc.tflite", "identity.tflite"), "1"),  # two interpreters, one conversion thread
    (("combined_litert.tflite",), "3"),  # the conversion pool
], ids=["split", "pool"])
def test_program_way_gives_the_renderers_bytes(ferrule, combined_bundle, split_bundle, monkeypatch, models,
                                                rgb_threads):
    """The serving loop's own way through a LitertChain writes the bytes that the renderer's
    own operations give, for a chain over two model files and with the conversion pool."""
    monkeypatch.setenv("MARLOW2_RGB_THREADS", rgb_threads)
    folder = split_bundle if len(models) == 2 else combined_bundle
    canon = np.fromfile(combined_bundle / "canon.bin", dtype="<f4")
    chain = ferrule.LitertChain([str(folder / m) for m in models], canon, 1)
    requests = step(A[:44000]) + word(FLUSH)

    def serve(renderer):
        monkeypatch.setattr(ferrule, "_IN", io.BytesIO(requests))
        out = CountingOut()
        monkeypatch.setattr(ferrule, "_OUT", out)
        assert ferrule._serve(renderer, "m") == 0
        return out.getvalue()

    class Whole(ferrule.Renderer):
        pass

    streamed = serve(ferrule.Renderer(chain, None))
    assert streamed == serve(Whole(chain, None))
    assert len(streamed) == 75 + (22 + 32 + 32) * (4 + 898560) + 4
