"""Helpers of the open-and-render tests: a scripted render engine, speech-like audio, and what
an MP4 file holds."""
import threading
import wave

import av
import numpy as np

SR = 16000
SPF = 800  # samples per frame at 20 frames per second
ABSENT = object()


class ScriptedEngine:
    """A render engine that follows a script and logs what the render loop asks of it.

    It draws chunks lazily and, after each chunk, yields frames until it has made one frame per
    frame period of the audio received so far (at its `fps`, 20 where that is no number), each a small RGB picture whose red value is the
    frame's index. `limit` stops it after that many frames; `error` (with `error_after`) is
    raised after that many frames; `fps` and `stop_reason` set the optional attributes (left
    out when not given); `close_error` and `interrupt_error` make those calls fail. `threads`
    names the thread of each interrupt and close.
    """

    def __init__(self, *, limit=None, error=None, error_after=0, fps=20, stop_reason=ABSENT,
                 close_error=None, interrupt_error=None, size=(48, 64)):
        self.log = []
        self.threads = []
        self.limit = limit
        self.error = error
        self.error_after = error_after
        self.close_error = close_error
        self.interrupt_error = interrupt_error
        self.size = size
        self.spf = SR / fps if isinstance(fps, (int, float)) and fps > 0 else SPF
        if fps is not ABSENT:
            self.frames_per_second = fps
        if stop_reason is not ABSENT:
            self.stop_reason = stop_reason

    def frames(self, chunks):
        self.log.append("frames")
        return self._frames(chunks)

    def _frames(self, chunks):
        samples = made = 0
        for chunk in chunks:
            self.log.append(("chunk", len(chunk)))
            samples += len(chunk) // 2
            while made < -(-samples // self.spf):
                if self.error is not None and made == self.error_after:
                    raise self.error
                if self.limit is not None and made == self.limit:
                    return
                self.log.append(("frame", made))
                yield self.picture(made)
                made += 1
        if self.error is not None and made == self.error_after:
            raise self.error

    def picture(self, index):
        frame = np.zeros((*self.size, 3), np.uint8)
        frame[..., 0] = index % 256
        return frame

    def interrupt(self):
        self.log.append("interrupt")
        self.threads.append(threading.current_thread().name)
        if self.interrupt_error is not None:
            raise self.interrupt_error

    def close(self):
        self.log.append("close")
        self.threads.append(threading.current_thread().name)
        if self.close_error is not None:
            raise self.close_error

    def count(self, event):
        return sum(1 for e in self.log if e == event)


def speech(seconds, rate=SR, channels=1, seed=0):
    """Speech-like int16 samples: a voiced tone with a syllable envelope and a little noise."""
    n = int(round(seconds * rate))
    t = np.arange(n) / rate
    rng = np.random.default_rng(seed)
    env = 0.5 + 0.5 * np.sin(2 * np.pi * 3.0 * t) ** 2
    x = env * (0.5 * np.sin(2 * np.pi * 180 * t) + 0.2 * np.sin(2 * np.pi * 360 * t))
    x = x + 0.02 * rng.standard_normal(n)
    mono = np.clip(x * 20000, -32768, 32767).astype(np.int16)
    return np.repeat(mono[:, None], channels, axis=1) if channels > 1 else mono


def write_wav(path, samples, rate=SR):
    """A 16-bit PCM WAV file of `samples` (one dimension for mono, (n, channels) for more)."""
    samples = np.asarray(samples, np.int16)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1 if samples.ndim == 1 else samples.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.tobytes())
    return path


def loud_then_quiet(seconds):
    """Speech that is loud for 0.8 s, then silent for 0.8 s, and so on (int16)."""
    pcm = speech(seconds, seed=4)
    pcm[(np.arange(pcm.size) // 12800) % 2 == 1] = 0
    return pcm


def dark_pixels(picture):
    """Pixels of the eyes and the mouth of the demo face; the mouth opens with loudness."""
    return int((np.asarray(picture).max(axis=2) < 100).sum())


def follows_loudness(pictures, lag=-1):
    """The mouth is clearly more open in the loud stretches of `loud_then_quiet` than in the
    silent ones; picture k shows the audio of frame k + `lag` (the demo avatar's frame shows
    the frame before it: the render host's presentation delay)."""
    shown = (np.arange(len(pictures)) + lag) // 16 % 2 == 0
    loud = [dark_pixels(p) for p, s in zip(pictures, shown) if s]
    quiet = [dark_pixels(p) for p, s in zip(pictures, shown) if not s]
    return np.median(loud) > 1.5 * np.median(quiet)


def voice_lag(pictures, pcm):
    """The lag, in frames, at which the mouth's opening follows the loudness of `pcm` best:
    -1 when picture k shows the audio of frame k - 1."""
    mouth = np.array([dark_pixels(p) for p in pictures], float)
    x = pcm.astype(float)
    loud = np.array([np.sqrt(np.mean(x[k * SPF:(k + 1) * SPF] ** 2)) if k * SPF < x.size else 0.0
                     for k in range(len(pictures))])

    def fit(lag):  # picture k beside the loudness of frame k + lag
        n = len(mouth) - abs(lag)
        m, v = (mouth[-lag:], loud[:n]) if lag < 0 else (mouth[:n], loud[lag:])
        return np.corrcoef(m, v)[0, 1]

    return max(range(-4, 5), key=fit)


def read_mp4(path):
    """(width, height, frame rate, RGB pictures, seconds of audio) of an MP4 file."""
    with av.open(str(path)) as c:
        video = c.streams.video[0]
        head = (video.width, video.height, video.average_rate)
        pictures = [f.to_ndarray(format="rgb24") for f in c.decode(video=0)]
    with av.open(str(path)) as c:
        seconds = sum(f.samples for f in c.decode(audio=0)) / SR
    return (*head, pictures, seconds)


def within_tolerance(frames, samples, fps=20):
    """Whether `frames` frames pass the short-render check for `samples` samples of speech,
    and are not more than one frame too many."""
    expected = int(samples / SR * fps)
    return expected - max(2, int(expected * 0.02)) <= frames <= expected + 1


def check_demo_mp4(path, pcm):
    """The MP4 file of the demo avatar speaking `loud_then_quiet` audio `pcm`: 416x720 at 20
    frames per second, as many frames as the speech asks for, the speech as its sound, and a
    mouth that opens with the voice, one frame behind it."""
    width, height, rate, pictures, seconds = read_mp4(path)
    assert (width, height, rate) == (416, 720, 20)
    assert within_tolerance(len(pictures), pcm.size)
    assert abs(seconds - pcm.size / SR) < 0.07
    assert follows_loudness(pictures) and voice_lag(pictures, pcm) == -1
