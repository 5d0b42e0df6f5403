"""Size cap, tree sizes, in-use probe, owner liveness and the sweep."""
import fcntl
import os
import subprocess
import time
import types

import pytest

from cache_util import DAY_S, HOUR_S, age, cache, op, pin_dir, unpin_dir  # noqa: F401


@pytest.fixture
def now(op, monkeypatch):
    """Freezes the sweep's wall clock at a whole second; returns it."""
    frozen = float(int(time.time()))
    monkeypatch.setattr(op, "time", types.SimpleNamespace(time=lambda: frozen))
    return frozen


@pytest.fixture
def make(cache, now):
    """make(name, size, idle): a complete entry of `size` data bytes, idle `idle` seconds."""
    os.makedirs(cache)

    def entry(name, size=100, idle=2 * HOUR_S, manifest=True):
        path = os.path.join(cache, name)
        os.makedirs(path)
        with open(os.path.join(path, "data.bin"), "wb") as f:
            f.write(b"x" * size)
        if manifest:
            open(os.path.join(path, "manifest.json"), "wb").close()
        age(path, idle, now)
        return path

    return entry


def dead_pid():
    child = subprocess.Popen(["true"])
    child.wait()
    return child.pid


def left(avatars):
    return sorted(os.listdir(avatars))


@pytest.mark.parametrize("value, cap", [
    (None, 10_000_000_000), ("", 10_000_000_000), ("10", 10_000_000_000),
    ("0.5", 500_000_000), (" 2 ", 2_000_000_000), ("1_000", 1_000_000_000_000),
    ("1e-9", 1), ("0", 0), ("-5", 0), ("-inf", 0),
    ("abc", 10_000_000_000), ("   ", 10_000_000_000), ("1,5", 10_000_000_000),
])
def test_cap_grammar(op, monkeypatch, value, cap):
    if value is None:
        monkeypatch.delenv("VORLANE_AVATAR_CACHE_GB", raising=False)
    else:
        monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", value)
    assert op._cache_cap_bytes() == cap


@pytest.mark.parametrize("value, error", [("inf", OverflowError), ("NaN", ValueError)])
def test_cap_without_integer_value(op, monkeypatch, value, error):
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", value)
    with pytest.raises(error):
        op._cache_cap_bytes()


def test_tree_size(op, tmp_path):
    root = tmp_path / "tree"
    (root / "sub" / "deeper").mkdir(parents=True)
    (root / "a.bin").write_bytes(b"a" * 10)
    (root / "sub" / "deeper" / "b.bin").write_bytes(b"b" * 20)
    os.link(root / "a.bin", root / "sub" / "hard.bin")  # counted once per name
    (root / "file-link").symlink_to("a.bin")  # its own target text: 5 bytes
    (root / "dangling").symlink_to("nowhere-at-all")  # 14 bytes
    (root / "dir-link").symlink_to(root / "sub")  # neither entered nor counted
    os.mkfifo(root / "pipe")
    assert op._du(str(root)) == 10 + 20 + 10 + 5 + 14
    assert op._du(str(tmp_path / "absent")) == 0


def test_in_use_probe(op, make):
    entry = make("sha256-a")
    bare = make("sha256-b", manifest=False)
    assert op._in_use(entry, 0.0) is False
    assert op._in_use(bare, 0.0) is False
    assert op._in_use(entry + "-missing", 0.0) is False
    fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY)
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
        assert op._in_use(entry, 0.0) is True
    finally:
        os.close(fd)
    assert op._in_use(entry, 0.0) is False
    # The probe left no lock behind: a shared lock is granted right away.
    fd = os.open(os.path.join(entry, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
    os.close(fd)


def test_pid_alive(op):
    assert op._pid_alive(os.getpid()) is True
    assert op._pid_alive(0) is True
    assert op._pid_alive(1) is True
    assert op._pid_alive(dead_pid()) is False
    # Ids that no process-id type holds belong to no process.
    for pid in (2**31, 2**64, 10**30, -(2**31) - 1):
        assert op._pid_alive(pid) is False


def test_total_equal_to_cap_removes_nothing(op, cache, make, monkeypatch):
    make("sha256-a", 100)
    make("sha256-b", 200)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "3e-7")  # 300 bytes
    op._sweep(cache, "")
    assert left(cache) == ["sha256-a", "sha256-b"]


def test_zero_cap_and_the_idle_rule(op, cache, make, monkeypatch):
    keep = make("sha256-keep", 5000)
    make("sha256-exactly-an-hour", idle=HOUR_S)
    make("sha256-just-under", idle=HOUR_S - 0.1)
    make("sha256-future", idle=-60)
    make("sha256-old", idle=3 * DAY_S)
    held = make("sha256-held")
    fd = os.open(os.path.join(held, "manifest.json"), os.O_RDONLY)
    fcntl.flock(fd, fcntl.LOCK_SH)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "-5")
    try:
        op._sweep(cache, keep)
    finally:
        os.close(fd)
    assert left(cache) == ["sha256-future", "sha256-held", "sha256-just-under", "sha256-keep"]


@pytest.mark.parametrize("cap_bytes, gone", [
    (500, ["sha256-e"]),
    (400, ["sha256-e", "sha256-c"]),
    (250, ["sha256-e", "sha256-c", "sha256-b"]),
])
def test_eviction_order(op, cache, make, monkeypatch, cap_bytes, gone):
    # Most idle first; equal idle: larger first; equal idle and size: greater path first.
    make("sha256-a", 100, idle=2 * HOUR_S)
    make("sha256-b", 100, idle=2 * HOUR_S)
    make("sha256-c", 150, idle=2 * HOUR_S)
    make("sha256-d", 100, idle=HOUR_S + 1)
    make("sha256-e", 100, idle=5 * HOUR_S)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", repr(cap_bytes / 1e9))
    op._sweep(cache, "")
    everything = ["sha256-a", "sha256-b", "sha256-c", "sha256-d", "sha256-e"]
    assert left(cache) == [n for n in everything if n not in gone]


@pytest.mark.parametrize("idle, owner, stays", [
    (HOUR_S, "dead", True),
    (2 * HOUR_S, "alive", True),
    (2 * HOUR_S, "dead", False),
    (2 * HOUR_S, "huge", False),
    (DAY_S, "alive", True),
    (DAY_S + 0.5, "alive", False),
])
def test_temporary_entry_rule(op, cache, make, monkeypatch, now, idle, owner, stays):
    pid = {"dead": dead_pid(), "alive": os.getpid(), "huge": 99999999999}[owner]
    tmp = make(f"sha256-t.tmp.{pid}", 10**6, idle=idle)
    make("sha256-z", 100)  # evictable, and a temporary entry never counts toward the cap
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "1e-7")
    op._sweep(cache, "")
    assert os.path.exists(tmp) is stays
    assert left(cache) == ([os.path.basename(tmp)] if stays else []) + ["sha256-z"]


def test_non_entries_are_never_counted_or_removed(op, cache, make, monkeypatch, now):
    entry = make("sha256-a")
    for name in (".idx", ".hidden"):
        make(name, 10**6, idle=3 * DAY_S)
    with open(os.path.join(cache, "plain-file"), "wb") as f:
        f.write(b"x" * 10**6)
    age(os.path.join(cache, "plain-file"), 3 * DAY_S, now)
    os.symlink(entry, os.path.join(cache, "sha256-link"))
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "1e-6")  # 1000 bytes: only entries count
    op._sweep(cache, "")
    assert left(cache) == [".hidden", ".idx", "plain-file", "sha256-a", "sha256-link"]
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "0")
    op._sweep(cache, "")
    assert left(cache) == [".hidden", ".idx", "plain-file", "sha256-link"]


def test_kept_entry_larger_than_cap(op, cache, make, monkeypatch):
    keep = make("sha256-keep", 10_000)
    make("sha256-a")
    make("sha256-b", idle=10)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "1e-6")
    op._sweep(cache, keep)
    assert left(cache) == ["sha256-b", "sha256-keep"]


def test_partial_removal_is_not_subtracted(op, cache, make, monkeypatch, now):
    stuck = make("sha256-stuck", 1000, idle=3 * HOUR_S)
    os.makedirs(os.path.join(stuck, "pinned"))
    open(os.path.join(stuck, "pinned", "file"), "wb").close()
    pin_dir(os.path.join(stuck, "pinned"))
    parking = f"{stuck}.tmp.{os.getpid()}"
    try:
        age(stuck, 3 * HOUR_S, now)
        make("sha256-next", 1000)
        make("sha256-last", 10, idle=HOUR_S + 1)
        monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "1.5e-6")
        op._sweep(cache, "")
        # The stuck entry was moved aside under this process's temporary name before its
        # removal, so the temporary-entry rule clears what is left once this process is gone.
        assert left(cache) == ["sha256-last", os.path.basename(parking)]
    finally:
        unpin_dir(os.path.join(parking if os.path.exists(parking) else stuck, "pinned"))


@pytest.mark.parametrize("value", ["inf", "nan"])
def test_infinite_cap_does_nothing(op, cache, make, monkeypatch, value):
    make("sha256-a", idle=5 * DAY_S)
    make(f"sha256-b.tmp.{dead_pid()}", idle=5 * DAY_S)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", value)
    assert op._sweep(cache, "") is None
    assert len(left(cache)) == 2


def test_missing_avatars_directory(op, tmp_path):
    assert op._sweep(str(tmp_path / "absent"), "") is None
    assert not (tmp_path / "absent").exists()


def test_entry_used_after_the_scan_is_not_evicted(op, cache, make, monkeypatch):
    # A process touches an entry after the sweep measured it idle but before its eviction:
    # the sweep looks at the idle time again under the entry's exclusive lock.
    touched = [make("sha256-a", idle=3 * HOUR_S), make("sha256-b", idle=3 * HOUR_S)]
    real_du = op._du

    def du_then_touch(path):
        for entry in touched:
            os.utime(entry)
        return real_du(path)

    monkeypatch.setattr(op, "_du", du_then_touch)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "0")
    op._sweep(cache, "")
    assert left(cache) == ["sha256-a", "sha256-b"]


def test_without_flock_recent_entries_count_as_in_use(op, cache, make, monkeypatch):
    monkeypatch.setattr(op, "_fcntl", None)
    make("sha256-week", idle=7 * DAY_S)
    make("sha256-day", idle=DAY_S)
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "0")
    op._sweep(cache, "")
    assert left(cache) == ["sha256-day"]
