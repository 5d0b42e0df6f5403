"""Stream speech into a live avatar the way a voice agent does, and write what comes out to MP4.

    python examples/live_demo.py SPEECH.wav OUT.mp4 [--avatar DIR] [--sync] [--piece-ms 20]

A parent like a real-time voice agent: it creates an `AsyncAvatar` on an avatar bundle (the
demo avatar of this repository unless --avatar names another), pushes the speech of a 16-bit
PCM WAV file into it in 20 ms pieces at the pace of real speech, reads the frames of `run()` as
they come and writes each picture with its tick of audio to an MP4 file (with PyAV, on a thread
of its own, so that encoding never holds up the event loop). Frames come at 20 a second from
the start of the stream: the avatar at rest, the utterance, the avatar at rest again.

Then it prints how the frames kept time:
- lateness of each frame out of `run()` against its due step of the playout clock (median, p99,
  max), each step due a whole number of frame periods after the clock started, and the number
  of catch-up skips (the clock dropped steps after falling 0.5 s behind);
- the time from the first pushed audio to the utterance's first frame, and how much later that
  was than the earliest start the engine's delivery of pictures allowed without a gap;
- repeated pictures while the utterance played (the engine fell behind);
- the offset of the pictures against their voice, measured from the frames themselves: the
  utterance's pictures are compared with the offline render (`vorlane.open(...).render`) of the
  same speech, and the offset is the shift d at which live picture k looks most like offline
  frame k + d (goal: 0; a positive offset means pictures ahead of their voice);
- how many frames without speech (the avatar at rest, a picture repeated while the engine is
  behind) showed a picture ahead of its voice: neither the avatar at rest, as the stream's first
  frame shows it, nor a picture of the utterance already shown (goal: 0).

With --sync the voice of every frame is captured into a LiveKit `rtc.AudioSource` as it comes,
`sync_to` makes the picture follow when that voice starts playing out of the source, and the
printout adds how far each picture came from when it was due (release error): 0.025 s before
its voice started playing there, or, when the voice was handed over later than that, the moment
of the hand-over. It needs the livekit package, installed for the Python that runs the demo
(`python -m pip install livekit` with that Python, or the project's test extra,
`python -m pip install '.[test]'`); without it the demo says so in one line, naming that
Python, before it starts anything, and exits with status 2.
"""
from __future__ import annotations

import argparse
import asyncio
import hashlib
import queue
import shlex
import statistics
import sys
import threading
import time
import wave
from collections import deque
from fractions import Fraction
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
DEMO_AVATAR = ROOT / "tests" / "data" / "bundles" / "combined"
# The pip of the Python that runs the demo: a bare `pip` may install for another one.
PIP = shlex.quote(sys.executable) + " -m pip"
NO_LIVEKIT = ("--sync needs the livekit package, which cannot be imported here: install it with "
              f"`{PIP} install livekit` (or the project's test extra: `{PIP} install '.[test]'`)")


class Missing(Exception):
    """A package that the chosen mode needs cannot be imported."""


def livekit_rtc():
    """LiveKit's `rtc` module; `Missing` when the package cannot be imported."""
    try:
        from livekit import rtc
    except ImportError:
        raise Missing(NO_LIVEKIT) from None
    return rtc


def read_wav(path):
    """The samples of a 16-bit PCM WAV file, mixed down to mono, and their rate."""
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit(f"{path}: {8 * w.getsampwidth()}-bit samples; 16-bit PCM is needed")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        channels, rate = w.getnchannels(), w.getframerate()
    if channels > 1:
        data = data.reshape(-1, channels).mean(axis=1).round().astype(np.int16)
    return data.astype(np.int16), rate


def signature(rgb):
    """A small copy of an RGB picture that still tells the avatar's mouth positions apart."""
    return rgb[::8, ::8].astype(np.int16)


def digest(picture):
    """A digest of a whole picture: equal for equal pictures."""
    return hashlib.blake2b(np.ascontiguousarray(picture), digest_size=16).digest()


def picture_offset(avatar_path, speech, live, max_shift=10):
    """(d, equal, compared): the shift d in frames at which the live pictures (frame index ->
    signature) look most like the offline render of `speech` (16 kHz int16): live picture k
    against offline frame k + d; and at that shift, how many of the pictures compared are
    equal. d is 0 when live pictures keep time with their voice as offline frames do."""
    import vorlane

    with vorlane.open(str(avatar_path)) as avatar:
        offline = [signature(f) for f in avatar.render(speech.tobytes())]

    def pairs(d):
        return [(live[k], offline[k + d]) for k in live if 0 <= k + d < len(offline)]

    def cost(d):
        compared = pairs(d)
        return (statistics.fmean(float(np.abs(a - b).mean()) for a, b in compared)
                if compared else float("inf"))
    best = min(range(-max_shift, max_shift + 1), key=lambda d: (cost(d), abs(d)))
    compared = pairs(best)
    return best, sum(np.array_equal(a, b) for a, b in compared), len(compared)


class Timing:
    """What the parent notes while it streams one utterance, and the figures made of it."""

    def __init__(self, period, sync_lead, catchup):
        self.period = period
        self.sync_lead = sync_lead  # how long before its voice plays at the sink a picture is due
        self.catchup = catchup  # how far the playout clock falls behind before it drops steps
        self.first_push = None
        self.clock_start = None  # when the playout clock started: its step 0 is due then
        self.available = {}  # frame index -> when its picture reached the playout clock
        self.steps = []  # when each frame with audio came out of run(): one per clock step
        self.first_out = None  # when the utterance's first frame came out of run()
        self.repeats = 0  # repeated pictures while the utterance played
        self.ended = False  # its end marker came
        # sync: per voice handed to the sink, (when it was handed over, when it starts playing)
        self.voices = deque()
        self.sync_errors = []
        self.pictures = {}  # frame index -> signature of the utterance's picture, in RGB
        self.speech = {}  # frame index -> the utterance's 16 kHz audio of that tick
        self.rest = None  # the picture of the stream's first frame: the avatar at rest
        self.shown = set()  # digests of the utterance's pictures shown so far
        self.ahead = 0  # frames without speech that showed a picture not shown yet

    def watch_playout(self, avatar):
        """Notes when each picture of the utterance reaches the playout clock, by wrapping the
        avatar's internal hand-over to it (for these figures only)."""
        emit = avatar._emit_out

        async def noted(item):
            if getattr(item, "bgr_image", None) is not None and item.source_message_id:
                self.available.setdefault(item.frame_index, time.monotonic())
            await emit(item)
        avatar._emit_out = noted

    def watch_clock(self, avatar):
        """Notes when the playout clock starts, by wrapping the avatar's internal clock task
        (for these figures only); the clock's first step is due the moment it starts."""
        clock = avatar._emit_clock

        async def noted():
            self.clock_start = time.monotonic()
            await clock()
        avatar._emit_clock = noted

    def picture_out(self, now):
        """Notes, in sync mode, the release of the picture of the oldest voice handed over: it
        was due `sync_lead` before that voice started playing, but never before the voice was
        handed over."""
        handed, plays = self.voices.popleft()
        self.sync_errors.append(now - max(handed, plays - self.sync_lead))

    def frame_out(self, f, now):
        """Notes a frame of run()."""
        if f.source_message_id is not None:  # in sync mode, voice and picture come apart
            if f.bgr_image is not None:
                self.pictures.setdefault(f.frame_index, signature(f.bgr_image[..., ::-1]))
                self.shown.add(digest(f.bgr_image))
            if f.audio_chunk is not None:
                self.speech.setdefault(f.frame_index, f.audio_chunk.data)
        elif f.bgr_image is not None:  # the avatar at rest, or a picture repeated
            seen = digest(f.bgr_image)
            if self.rest is None:
                self.rest = seen
            elif seen != self.rest and seen not in self.shown:
                self.ahead += 1
        if f.audio_chunk is not None:
            self.steps.append(now)
            if f.source_message_id is not None and self.first_out is None:
                self.first_out = now
            elif f.source_message_id is None and self.first_out is not None and not self.ended:
                self.repeats += 1
        if f.audio_chunk is None and f.bgr_image is None and f.end_of_speech:
            self.ended = True

    def offset(self, avatar_path, speech=None):
        """Measures the pictures' offset against their voice (see `picture_offset`), with the
        offline render of `speech` (16 kHz int16), by default the audio the frames carried."""
        if speech is None:
            speech = np.concatenate([self.speech[k] for k in sorted(self.speech)])
        self.picture_offset = picture_offset(avatar_path, speech, self.pictures)

    def figures(self):
        late, skips, due = [], 0, self.clock_start
        for t in self.steps:
            late.append(t - due)
            due += self.period
            if t - self.catchup > due:  # the clock skipped ahead
                skips += 1
                due = t - self.catchup
        late.sort()
        # The earliest start from which every picture would have been there in time.
        earliest = max(t - i * self.period for i, t in self.available.items())
        out = {
            "frames": len(self.steps),
            "late_median_ms": 1e3 * statistics.median(late),
            "late_p99_ms": 1e3 * late[int(0.99 * (len(late) - 1))],
            "late_max_ms": 1e3 * late[-1],
            "skips": skips,
            "first_frame_s": self.first_out - self.first_push,
            "start_gap_s": self.first_out - earliest,
            "repeats": self.repeats,
            "ahead": self.ahead,
        }
        if getattr(self, "picture_offset", None) is not None:
            out["offset_frames"], out["offset_equal"], out["offset_compared"] = \
                self.picture_offset
        if self.sync_errors:
            err = sorted(abs(e) for e in self.sync_errors)
            out.update(sync_median_ms=1e3 * statistics.median(err),
                       sync_p99_ms=1e3 * err[int(0.99 * (len(err) - 1))],
                       sync_max_ms=1e3 * err[-1])
        return out


def print_figures(fig, indent="  "):
    print(f"{indent}{fig['frames']} frames; lateness out of run(): median "
          f"{fig['late_median_ms']:.2f} ms, p99 {fig['late_p99_ms']:.2f} ms, max "
          f"{fig['late_max_ms']:.2f} ms; {fig['skips']} catch-up skips")
    print(f"{indent}first frame {fig['first_frame_s']:.3f} s after the first audio, "
          f"{fig['start_gap_s']:+.3f} s from the earliest start the engine allowed; "
          f"{fig['repeats']} repeated pictures while it played")
    print(f"{indent}{fig['ahead']} frames without speech showed a picture ahead of its voice "
          "(goal: 0)")
    if "offset_frames" in fig:
        print(f"{indent}pictures {fig['offset_frames']:+d} frames from their voice against the "
              f"offline render (goal: 0; + is ahead), {fig['offset_equal']} of "
              f"{fig['offset_compared']} pictures equal to its frames there")
    if "sync_p99_ms" in fig:
        print(f"{indent}sync: picture release error median {fig['sync_median_ms']:.2f} ms, "
              f"p99 {fig['sync_p99_ms']:.2f} ms, max {fig['sync_max_ms']:.2f} ms")


class Mp4Writer:
    """Pictures (BGR) and their audio (16 kHz int16) into an MP4 file, encoded on a thread of
    its own; `close()` finishes the file."""

    def __init__(self, path, fps, width, height):
        import av

        self._av = av
        self._container = av.open(str(path), "w", format="mp4")
        self._video = self._container.add_stream("libx264", rate=fps)
        self._video.width, self._video.height = width, height
        self._video.pix_fmt = "yuv420p"
        self._video.options = {"preset": "veryfast", "crf": "20"}
        self._audio = self._container.add_stream("aac", rate=16000, layout="mono")
        self._pictures = self._samples = 0
        self._todo = queue.SimpleQueue()
        self._failure = None
        self._thread = threading.Thread(target=self._run, name="mp4-writer")
        self._thread.start()

    def picture(self, bgr):
        self._todo.put(("picture", bgr))

    def audio(self, samples):
        self._todo.put(("audio", samples))

    def close(self):
        self._todo.put(None)
        self._thread.join()
        if self._failure is not None:
            raise self._failure

    def _run(self):
        try:
            while (job := self._todo.get()) is not None:
                getattr(self, "_write_" + job[0])(job[1])
            self._container.mux(self._video.encode(None))
            self._container.mux(self._audio.encode(None))
        except Exception as e:  # reported by close()
            self._failure = e
        finally:
            self._container.close()

    def _write_picture(self, bgr):
        frame = self._av.VideoFrame.from_ndarray(np.ascontiguousarray(bgr), format="bgr24")
        frame.pts = self._pictures
        self._pictures += 1
        self._container.mux(self._video.encode(frame))

    def _write_audio(self, samples):
        frame = self._av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16",
                                                 layout="mono")
        frame.sample_rate = 16000
        frame.pts = self._samples
        frame.time_base = Fraction(1, 16000)
        self._samples += samples.size
        self._container.mux(self._audio.encode(frame))


async def push_in_real_time(avatar, pcm, rate, piece_ms, timing):
    """Pushes `pcm` in pieces of `piece_ms`, each when its time has come, as speech arrives."""
    piece = max(1, rate * piece_ms // 1000)
    start = time.monotonic()
    timing.first_push = start
    for k, at in enumerate(range(0, pcm.size, piece)):
        await asyncio.sleep(max(0.0, start + k * piece / rate - time.monotonic()))
        await avatar.push_audio(pcm[at:at + piece].tobytes(), rate,
                                last_chunk=at + piece >= pcm.size)


async def stream(avatar_path, pcm, rate, *, piece_ms=20, sync=False, out_mp4=None):
    """Streams one utterance through an avatar on `avatar_path`, into `out_mp4` when given;
    returns its `Timing`."""
    from vorlane import _avatar

    rtc = livekit_rtc() if sync else None  # before anything is started
    avatar = await _avatar.AsyncAvatar.create(model_path=str(avatar_path), output_size=None)
    timing = Timing(1.0 / avatar.fps, _avatar._SYNC_LEAD_S, _avatar._M2_CATCHUP_S)
    timing.watch_playout(avatar)
    timing.watch_clock(avatar)
    writer = source = reading = None

    async def consume():
        async for f in avatar.run():
            now = time.monotonic()
            timing.frame_out(f, now)
            if f.bgr_image is not None:
                if writer is not None:
                    writer.picture(f.bgr_image)
                if source is not None:
                    timing.picture_out(now)
            if f.audio_chunk is not None:
                data = f.audio_chunk.data
                if writer is not None:
                    writer.audio(data)
                if source is not None:  # it plays once what the source holds has played
                    timing.voices.append((now, now + source.queued_duration))
                    await source.capture_frame(rtc.AudioFrame(data.tobytes(), 16000, 1,
                                                              data.size))
            if timing.ended and not timing.voices:
                return

    # Everything started from here on is ended by the `finally`, whatever fails.
    try:
        if out_mp4 is not None:
            writer = Mp4Writer(out_mp4, avatar.fps, avatar.frame_width, avatar.frame_height)
        if rtc is not None:
            source = rtc.AudioSource(16000, 1)
            avatar.sync_to(source)
        reading = asyncio.ensure_future(consume())
        await push_in_real_time(avatar, pcm, rate, piece_ms, timing)
        await reading
    finally:
        try:
            if reading is not None:
                reading.cancel()
            await avatar.shutdown()
            if source is not None:
                await source.aclose()
        finally:
            if writer is not None:  # its thread would keep the process alive
                writer.close()
    # Offline, the speech at 16 kHz as it went in; at another rate, as the live stream
    # resampled it (the audio its frames carried).
    await asyncio.to_thread(timing.offset, avatar_path, pcm if rate == 16000 else None)
    return timing


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("speech", help="16-bit PCM WAV file")
    ap.add_argument("out", help="MP4 file to write")
    ap.add_argument("--avatar", default=str(DEMO_AVATAR), help="avatar bundle (default: demo)")
    ap.add_argument("--sync", action="store_true", help="sync with a LiveKit rtc.AudioSource")
    ap.add_argument("--piece-ms", type=int, default=20, help="audio per push (default 20 ms)")
    args = ap.parse_args(argv)

    try:
        if args.sync:
            livekit_rtc()  # before the speech is read
        pcm, rate = read_wav(args.speech)
        timing = asyncio.run(stream(args.avatar, pcm, rate, piece_ms=args.piece_ms,
                                    sync=args.sync, out_mp4=args.out))
    except Missing as e:
        print(f"live_demo.py: {e}", file=sys.stderr)
        return 2
    print(f"{args.out}: {pcm.size / rate:.2f} s of speech")
    print_figures(timing.figures())
    return 0


if __name__ == "__main__":
    sys.exit(main())
