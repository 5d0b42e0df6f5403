"""The package's MP4 writer.

Provides `_write(avatar, audio, out_path)`, which `Avatar.render(audio, out_mp4=...)` hands its
work to: it renders `audio` with the open avatar and writes an MP4 file with H.264 video of the
frames, at the avatar engine's frame rate, and AAC audio of the same speech. The file is written
under a temporary name beside the target and renamed into place only once it is complete, so a
failed render leaves neither a half-written file nor a damaged older one. Importing this module
runs nothing.
"""
import os
import secrets
from contextlib import closing
from fractions import Fraction

_SAMPLE_RATE = 16000


def _write(avatar, audio, out_path):
    """Render `audio` with `avatar` into the MP4 file `out_path`; return `out_path`."""
    from ._errors import AvatarError, Failed, refuse
    from ._open import _pcm, _whole_clip

    # Bad audio fails here, unchanged, before anything is created on disk.
    clip = _whole_clip(audio)
    target = os.path.abspath(out_path)
    # An absolute name beginning with "/" is never taken for a protocol or an option.
    tmp = os.path.join(os.path.dirname(target),
                       f".{os.path.basename(target)}.{secrets.token_hex(6)}.part")
    try:
        writer = _Mp4(tmp, _frame_rate(avatar))
        try:
            if clip is not None:
                writer.speech += clip
                source = clip
            else:
                source = _collected(audio, writer.speech, _pcm)
            with closing(avatar.render(source)) as frames:
                for frame in frames:
                    writer.add(frame)
            writer.finish()
        finally:
            writer.close()
        os.replace(tmp, target)
    except BaseException as e:
        _remove(tmp)
        if isinstance(e, AvatarError) or not isinstance(e, Exception):
            raise
        raise refuse(Failed, "could not write that video", e) from None
    return out_path


def _frame_rate(avatar):
    from ._session import FPS

    fps = getattr(avatar._engine, "frames_per_second", None) or FPS
    return Fraction(fps).limit_denominator(1001)


def _collected(audio, into, pcm):
    """The pieces of an audio stream as PCM chunks, each also added to `into`."""
    for item in audio:
        chunk = pcm(item)
        into += chunk
        yield chunk


def _remove(path):
    try:
        os.unlink(path)
    except FileNotFoundError:
        pass


class _Mp4:
    """One MP4 file being written: video frames as they come, the speech interleaved with them."""

    def __init__(self, path, rate):
        import av

        self._av = av
        self._container = av.open(path, "w", format="mp4")
        self._rate = rate
        self._video = None
        self._audio = None
        self._frames = 0
        self._sent = 0  # speech samples already handed to the audio encoder
        self.speech = bytearray()  # the whole speech as PCM so far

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
        self._send_speech(len(self.speech) // 2)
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

    def _send_speech(self, upto):
        import numpy as np

        upto = min(upto, len(self.speech) // 2)
        if upto <= self._sent:
            return
        samples = np.frombuffer(bytes(self.speech[2 * self._sent:2 * upto]), dtype="<i2")
        part = self._av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16",
                                                layout="mono")
        part.sample_rate = _SAMPLE_RATE
        part.pts = self._sent
        part.time_base = Fraction(1, _SAMPLE_RATE)
        self._mux(self._audio.encode(part))
        self._sent = upto

    def _mux(self, packets):
        self._container.mux(packets)
