"""A process that uses the avatar cache, for the tests between processes.

    python cache_child.py materialise SRC... [--hold]
    python cache_child.py sweep AVATARS [SECONDS]
    python cache_child.py evict ENTRY [--park]

It prints "ready", waits for one line on standard input and does its work: materialise prints
one JSON line per source (the entry path, whether it swept, the inode of the manifest it holds
a lock on and of the entry's manifest, the entry's names), and with --hold then keeps its locks
until its standard input closes; sweep ages every entry by two hours and sweeps, again and
again for SECONDS, and prints the number of sweeps. evict takes the entry lock of ENTRY as a
sweep that evicts it does (exclusive, not waiting) and prints a JSON line; with --park it then
waits for another line and moves the entry aside to where that sweep would (ENTRY.tmp.<pid>)
and prints another; then it stops itself (SIGSTOP) with the lock held, a sweep stopped in the
middle of an eviction.
"""
import fcntl
import json
import os
import signal
import sys
import time

HOUR_S = 3600
DAY_S = 86400


def age(path, seconds, now=None):
    """Sets the modification time of `path` to `seconds` before `now` (default: the clock)."""
    base = time.time() if now is None else now
    ns = int(round((base - seconds) * 1e9))
    os.utime(path, ns=(ns, ns), follow_symlinks=False)


def materialise(source):
    from vorlane import _open

    try:
        path = _open._materialise(source)
    except Exception as e:  # reported to the parent, which asserts on it
        return {"error": repr(e)}
    fd = _open._HELD.get(path)
    return {
        "path": path,
        "swept": _open._SWEPT,
        "held_ino": None if fd is None else os.fstat(fd).st_ino,
        "marker_ino": os.stat(os.path.join(path, "manifest.json")).st_ino,
        "complete": sorted(os.listdir(path)),
    }


def sweep(avatars, seconds):
    from vorlane import _open

    until = time.monotonic() + seconds
    sweeps = 0
    while sweeps == 0 or time.monotonic() < until:
        for name in os.listdir(avatars):
            if name.startswith("sha256-") and ".tmp." not in name:
                try:
                    age(os.path.join(avatars, name), 2 * HOUR_S)
                except OSError:
                    pass  # evicted by the other sweeper meanwhile
        _open._sweep(avatars, "")
        sweeps += 1
    return {"sweeps": sweeps}


def evict(entry, park):
    fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    print(json.dumps({"locked": os.fstat(fd).st_ino}), flush=True)
    if park:
        sys.stdin.readline()
        parking = f"{entry}.tmp.{os.getpid()}"
        os.rename(entry, parking)
        print(json.dumps({"parked": parking}), flush=True)
    os.kill(os.getpid(), signal.SIGSTOP)


def main(argv):
    import vorlane._open  # noqa: F401 (loaded before the start signal)

    print("ready", flush=True)
    sys.stdin.readline()
    hold = "--hold" in argv
    args = [a for a in argv[1:] if a != "--hold"]
    if argv[0] == "materialise":
        for source in args:
            print(json.dumps(materialise(source)), flush=True)
        if hold:
            sys.stdin.read()
    elif argv[0] == "evict":
        evict(args[0], "--park" in args)
    else:
        print(json.dumps(sweep(args[0], float(args[1]) if len(args) > 1 else 0)), flush=True)


if __name__ == "__main__":
    main(sys.argv[1:])
