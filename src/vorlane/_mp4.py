"""The package's MP4 writer.

`_write(avatar, audio, out_path)` is what `Avatar.render(audio, out_mp4=...)` hands its work to
(through `vorlane.__main__`, which re-exports it): it renders `audio` with the open avatar and
writes an MP4 file with H.264 video of the frames, at the avatar engine's frame rate, and AAC
audio of the same speech. The file is written under a temporary name beside the target and
renamed into place only once it is complete, so a failed render leaves neither a half-written
file nor a damaged older one; audio read from the file that the video would replace is refused
before anything is written. A place where the video cannot be written (an empty name, an
existing directory, a folder that is missing, is no folder or cannot take the file) fails with
"could not write that video" before anything is rendered, which for a directory's name goes on
"...: NAME names a directory, not a file"; the error met is the detail, also of a failure later
on. A stop noted (`vorlane._stops`: the command line's, or a program's SIGINT, which the render
defers) is raised after each frame and before the video is put in place, and removes the
temporary file as any failure does.
While `_PROGRESS` holds a function, it is called after every frame with the seconds of video
written and the seconds of the whole speech (None for an audio stream). Importing this module
runs nothing.
"""
import contextvars
import errno
import os
import secrets
import stat
from contextlib import closing
from fractions import Fraction

_SAMPLE_RATE = 16000
_PROGRESS = contextvars.ContextVar("vorlane_mp4_progress", default=None)
_PART_NAME_KEEP = 200  # bytes of the target's name in the temporary one (the limit is 255)
_OWN_AUDIO = "the video would replace the audio it is made from: give it another name"
_UNWRITABLE = "could not write that video"


def _write(avatar, audio, out_path):
    """Render `audio` with `avatar` into the MP4 file `out_path`; return `out_path`."""
    from ._errors import AvatarError, Failed, refuse
    from ._open import _pcm, _whole_clip
    from ._stops import check

    target = os.path.abspath(out_path)
    _refuse_own_audio(audio, target)
    bad_place = _unwritable(out_path, target)
    if isinstance(bad_place, IsADirectoryError):
        raise refuse(Failed, f"{_UNWRITABLE}: {os.fsdecode(out_path)} names a directory, not a "
                     "file", bad_place)
    if bad_place is not None:
        raise refuse(Failed, _UNWRITABLE, bad_place)
    # Bad audio fails here, unchanged, before anything is created on disk.
    clip = _whole_clip(audio)
    # An absolute name beginning with "/" is never taken for a protocol or an option.
    tmp = os.path.join(os.path.dirname(target),
                       f".{_cut(os.path.basename(target))}.{secrets.token_hex(6)}.part")
    report = _PROGRESS.get()
    total_s = None if clip is None else len(clip) / (2 * _SAMPLE_RATE)
    try:
        # Made now, so that a folder that cannot take the file fails before the render.
        os.close(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666))
    except OSError as e:
        raise refuse(Failed, _UNWRITABLE, e) from None
    try:
        rate = _frame_rate(avatar)
        writer = _Mp4(tmp, rate, clip)
        try:
            source = clip if clip is not None else _collected(audio, writer, _pcm, target)
            with closing(avatar.render(source)) as frames:
                for n, frame in enumerate(frames, 1):
                    writer.add(frame)
                    check()  # a stop noted is raised between frames
                    if report is not None:
                        report(float(n / rate), total_s)
            writer.finish()
        except BaseException:
            try:
                writer.close()
            except Exception:
                pass  # the failure in flight is what went wrong, not the half file's closing
            raise
        writer.close()
        check()  # the last point at which a stop leaves nothing behind
        os.replace(tmp, target)
    except BaseException as e:
        _remove(tmp)
        if isinstance(e, AvatarError) or not isinstance(e, Exception):
            raise
        raise refuse(Failed, _UNWRITABLE, e) from None
    return out_path


def _unwritable(out_path, target):
    """The error that writing a video at `out_path` (absolute: `target`) meets for certain, or
    None: an empty name, a directory's name, or a folder that is missing or no folder."""
    if not out_path:
        return FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), out_path)
    # "x/", "x/." and "x/.." name directories, whether or not they exist.
    if os.path.basename(out_path) in ("", ".", "..") or os.path.isdir(target):
        return IsADirectoryError(errno.EISDIR, os.strerror(errno.EISDIR), out_path)
    folder = os.path.dirname(target)
    try:
        mode = os.stat(folder).st_mode
    except OSError as e:
        return e
    if not stat.S_ISDIR(mode):
        return NotADirectoryError(errno.ENOTDIR, os.strerror(errno.ENOTDIR), folder)
    return None


def _frame_rate(avatar):
    from ._session import FPS

    fps = getattr(avatar._engine, "frames_per_second", None) or FPS
    return Fraction(fps).limit_denominator(1001)


def _collected(audio, writer, pcm, target):
    """The pieces of an audio stream as PCM chunks, each also given to the writer."""
    for item in audio:
        _refuse_own_audio(item, target)
        chunk = pcm(item)
        writer.hear(chunk)
        yield chunk


def _cut(name):
    """`name` cut to at most `_PART_NAME_KEEP` bytes, so that the temporary name made of it
    stays within the system's limit of a file name."""
    while len(os.fsencode(name)) > _PART_NAME_KEEP:
        name = name[:-1]
    return name


def _refuse_own_audio(audio, target):
    """Refuses audio read from the file that the video would replace: renaming the video into
    place would destroy it."""
    if not isinstance(audio, (str, os.PathLike)):
        return
    try:
        same = os.path.samefile(audio, target)
    except (OSError, ValueError):  # one of them is no file: the video replaces no audio
        return
    if same:
        from ._errors import Failed, refuse

        raise refuse(Failed, _OWN_AUDIO, target)


def _remove(path):
    """Best effort: a file that cannot be removed must not hide what went wrong before."""
    try:
        os.unlink(path)
    except OSError:
        pass


class _Mp4:
    """One MP4 file being written: video frames as they come, the speech interleaved with them.

    The speech is the whole clip when there is one (read where it is, never copied), else what
    `hear` was given of an audio stream, kept only until it is handed to the audio encoder."""

    def __init__(self, path, rate, clip=None):
        import av

        self._av = av
        self._container = av.open(path, "w", format="mp4")
        self._rate = rate
        self._video = None
        self._audio = None
        self._frames = 0
        self._sent = 0  # speech samples already handed to the audio encoder
        self._speech = bytearray() if clip is None else memoryview(clip)
        self._dropped = 0  # bytes of a stream's speech handed over and let go

    def hear(self, pcm):
        """Adds a piece of an audio stream's speech."""
        self._speech += pcm

    def add(self, frame):
        import numpy as np

        rgb = np.asarray(frame)
        if rgb.ndim != 3 or rgb.shape[2] != 3 or rgb.dtype != np.uint8:
            raise ValueError(f"frame {self._frames} is a {rgb.dtype} array of shape {rgb.shape}, "
                             "not rows x columns x 3 of uint8 RGB")
        if self._video is None:
            self._open_streams(rgb.shape[1], rgb.shape[0])
        picture = self._av.VideoFrame.from_ndarray(np.ascontiguousarray(rgb), format="rgb24")
        picture.pts = self._frames
        self._mux(self._video.encode(picture))
        self._frames += 1
        self._send_speech(int(self._frames * _SAMPLE_RATE / self._rate))

    def finish(self):
        if self._video is None:
            from ._errors import Failed

            raise Failed("no frames came out of that render, so there is no video to write")
        self._send_speech(self._heard())
        self._mux(self._audio.encode(None))
        self._mux(self._video.encode(None))

    def close(self):
        self._container.close()

    def _open_streams(self, width, height):
        video = self._container.add_stream("libx264", rate=self._rate)
        # H.264 in 4:2:0 needs even sizes; the encoder scales an odd-sized picture by one pixel.
        video.width = width + width % 2
        video.height = height + height % 2
        video.pix_fmt = "yuv420p"
        video.options = {"preset": "veryfast", "crf": "18"}
        audio = self._container.add_stream("aac", rate=_SAMPLE_RATE, layout="mono")
        audio.bit_rate = 64000
        self._video, self._audio = video, audio

    def _heard(self):
        """Whole speech samples given so far."""
        return (self._dropped + len(self._speech)) // 2

    def _send_speech(self, upto):
        import numpy as np

        upto = min(upto, self._heard())
        if upto <= self._sent:
            return
        start, stop = 2 * self._sent - self._dropped, 2 * upto - self._dropped
        if isinstance(self._speech, memoryview):
            raw = self._speech[start:stop]
        else:  # a stream's speech: taken out, so that what was sent is not kept
            raw = bytes(self._speech[start:stop])
            del self._speech[:stop]
            self._dropped += stop
        samples = np.frombuffer(raw, dtype="<i2")
        part = self._av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16",
                                                layout="mono")
        part.sample_rate = _SAMPLE_RATE
        part.pts = self._sent
        part.time_base = Fraction(1, _SAMPLE_RATE)
        self._mux(self._audio.encode(part))
        self._sent = upto

    def _mux(self, packets):
        self._container.mux(packets)
