"""Entry point of the ``render_stream_ferrule`` program.

An extension module cannot be run as ``__main__`` itself, so this launcher imports the
render host module and hands it the process's argument vector. Everything else is plain
CPython behaviour: an uncaught exception prints its traceback and exits with status 1,
``SystemExit`` carries its status, atexit handlers run at shutdown, and SIGPIPE stays
ignored (a closed pipe surfaces as ``BrokenPipeError``).
"""
import sys


def run():
    from vorlane._marlow2 import _ferrule

    return _ferrule.main(sys.argv)


if __name__ == "__main__":
    sys.exit(run())
