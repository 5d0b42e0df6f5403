# Byte mode (only where the C runtime translates line ends), the protocol's two streams and
# the log channel.
try:
    import msvcrt
except ModuleNotFoundError:
    pass
else:
    msvcrt.setmode(sys.stdin.fileno(), os.O_BINARY)
    msvcrt.setmode(sys.stdout.fileno(), os.O_BINARY)

_IN = sys.stdin.buffer
_OUT = sys.stdout.buffer


def _elog(*a):
    """Write one line on standard error: the render host tag and the given values."""
    err = sys.stderr
    if err is None:  # no standard error at all: the line is dropped, never sent to stdout
        return
    err.write(" ".join(["[render-stream-ferrule]", *[str(v) for v in a]]) + "\n")
    err.flush()
