"""The package's command line.

    python -m vorlane render AVATAR AUDIO [OUT.mp4] [--detail]

`render` opens the avatar file or directory AVATAR on this machine (`vorlane.open`) and renders
the speech in the audio file AUDIO into an MP4 file through `Avatar.render(..., out_mp4=...)`:
OUT.mp4, by default the audio file's name with ".mp4" in the current directory. It shows its
progress on a terminal and prints where the video is. A failure prints its message and exits
with status 1, without a traceback; with --detail it also prints its technical detail, and
without it the message of a failure that has one says that --detail shows it. SIGINT,
SIGTERM and SIGHUP stop it as an interrupt does: the temporary file of the video is removed and
the avatar's engine (its render host) ended, and it exits with status 128 plus the signal's
number, printing nothing on standard output; signals that come while it cleans up are ignored.
The handlers only note the signal, and the stop is raised at points of the command's own (see
`vorlane._stops`): between frames, and within a tenth of a second in a wait of its main thread,
so that no signal is lost wherever it lands. A signal that is ignored as the command starts
stays ignored, and the render runs through it to its end: under `nohup` a hang-up (SIGHUP), and
in a shell script's background job, which starts with SIGINT ignored, a Ctrl-C at its terminal.

The MP4 writer `_write` and its progress variable `_PROGRESS` live in `vorlane._mp4`; this
module re-exports them, and `Avatar.render` takes `_write` from here. Importing this module
runs nothing.
"""
import argparse
import os
import signal
import sys
import threading
import time

from . import _stops
from ._mp4 import _PROGRESS, _write  # noqa: F401  (_write: re-exported for Avatar.render)

_PROGRESS_EVERY_S = 0.1


def main(argv=None):
    """The command line; returns the exit status."""
    parser = argparse.ArgumentParser(prog="python -m vorlane",
                                     description="Render speech with an avatar on this machine.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    render = commands.add_parser(
        "render", help="render an audio file with an avatar into an MP4 video",
        description="Render the speech in an audio file with an avatar into an MP4 video.")
    render.add_argument("avatar", metavar="AVATAR", help="avatar file or directory on this machine")
    render.add_argument("audio", metavar="AUDIO", help="audio file with the speech")
    render.add_argument("out", metavar="OUT.mp4", nargs="?",
                        help="the video to write (default: the audio file's name with .mp4, "
                             "in the current directory)")
    render.add_argument("--detail", action="store_true",
                        help="on failure, also print the technical detail")
    args = parser.parse_args(argv)
    return _render_command(args)


def _render_command(args):
    from ._open import _CODE, open as open_avatar

    if _CODE.match(args.avatar) and not os.path.exists(args.avatar):
        _say(f"{args.avatar} names an avatar held by the service, and this package cannot fetch "
             "avatars: give the path of an avatar file or directory on this machine, or render "
             "it in the cloud with the Video API (POST /v1/video/generate).")
        return 1
    out = args.out or os.path.splitext(os.path.basename(args.audio))[0] + ".mp4"
    progress = _Progress() if sys.stderr.isatty() else None
    token = _PROGRESS.set(progress)
    stops = _Stops()
    try:
        with open_avatar(args.avatar) as avatar:
            _stops.check()
            written = avatar.render(args.audio, out_mp4=out)
    except KeyboardInterrupt as e:  # the avatar was released on the way out
        _end_line(progress)
        return 128 + getattr(e, "signum", signal.SIGINT)
    except Exception as e:  # every failure is reported as a message, never as a traceback
        _end_line(progress)
        if _stops.noted() is not None:  # what failed then was cut short by the stop
            return 128 + _stops.noted()
        message = str(e) or type(e).__name__
        detail = getattr(e, "detail", None)
        if detail is None or isinstance(detail, str) and not detail:
            _say(message)
        elif not args.detail:
            _say(f"{message} (--detail shows the technical detail)")
        else:
            _say(message)
            _say(f"detail: {detail!r}" if isinstance(detail, BaseException) else f"detail: {detail}")
        return 1
    finally:
        stops.restore()
        _PROGRESS.reset(token)
    _end_line(progress)
    if stops.signum is not None:  # the video was in place as the stop came
        return 128 + stops.signum
    print(f"wrote {written}")
    return 0


class _Stops:
    """Handlers of SIGINT, SIGTERM and SIGHUP while the command runs: each notes the first
    signal (`vorlane._stops.note`), which the command raises at a point of its own; later ones
    are ignored, so that they cannot cut the clean-up short. A signal ignored as the command
    starts keeps being ignored. Python can set handlers on the main thread only; on another
    thread the signals keep theirs."""

    _SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

    def __init__(self):
        self._old = {}
        self.signum = None
        _stops.forget()
        if threading.current_thread() is threading.main_thread():
            for signum in self._SIGNALS:
                # A signal that the parent ignored stays ignored: `nohup` ignores SIGHUP, and a
                # shell script starts its background jobs with SIGINT ignored, so that the render
                # outlives the hang-up or the Ctrl-C at the terminal, as Python itself leaves an
                # ignored SIGINT ignored.
                if signal.getsignal(signum) != signal.SIG_IGN:
                    self._old[signum] = signal.signal(signum, _stops.note)

    def restore(self):
        """Puts the handlers found back; `signum` is then the signal noted, or None, which no
        later check raises."""
        for signum, old in self._old.items():
            signal.signal(signum, old)
        self.signum = _stops.noted()
        _stops.forget()


def _say(line):
    print(f"vorlane: {line}", file=sys.stderr)


class _Progress:
    """One line on the terminal, rewritten at most every `_PROGRESS_EVERY_S` seconds."""

    def __init__(self):
        self.shown = False
        self._last = 0.0

    def __call__(self, done_s, total_s):
        now = time.monotonic()
        if now - self._last < _PROGRESS_EVERY_S:
            return
        self._last = now
        of = f" of {total_s:.1f} s" if total_s is not None else ""
        sys.stderr.write(f"\rrendering: {done_s:.1f} s{of} ")
        sys.stderr.flush()
        self.shown = True


def _end_line(progress):
    if progress is not None and progress.shown:
        sys.stderr.write("\n")
        sys.stderr.flush()


if __name__ == "__main__":
    sys.exit(main())
