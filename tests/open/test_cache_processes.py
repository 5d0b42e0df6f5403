"""The cache shared between real processes: real flock, renames and signals."""
import json
import os
import signal
import threading
import time

import numpy as np
import pytest

import vorlane
from cache_util import (HOUR_S, TIMEOUT_S, Child, age, cache, entries, forget,  # noqa: F401
                        key_of, make_avatar, op)


def wait_for(predicate, what):
    deadline = time.monotonic() + TIMEOUT_S
    while not predicate():
        assert time.monotonic() < deadline, f"timed out waiting for {what}"
        time.sleep(0.02)


def test_eight_processes_publish_once(cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", size=200_000)
    # The pause inside the unfold keeps every process in the middle of its own unfold.
    children = [Child("materialise", src, "--hold", env={"VORLANE_UNFOLD_DELAY_S": "0.3"})
                for _ in range(8)]
    try:
        for c in children:
            c.go()
        results = [c.result() for c in children]
        dest = os.path.join(cache, key_of(src))
        assert {r.get("path") for r in results} == {dest}
        assert entries(cache) == [key_of(src)]  # one entry, no temporary entry left
        marker_ino = os.stat(os.path.join(dest, "manifest.json")).st_ino
        # Every process holds the lock on the one published manifest.
        assert {r["held_ino"] for r in results} == {r["marker_ino"] for r in results} == {
            marker_ino}
        assert all(r["complete"] == ["canon.bin", "manifest.json", "model.tflite"]
                   for r in results)
    finally:
        for c in children:
            c.stop()


def test_process_killed_mid_unfold(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    dest = os.path.join(cache, key_of(src))
    child = Child("materialise", src, env={"VORLANE_UNFOLD_DELAY_S": "60"})
    tmp = f"{dest}.tmp.{child.pid}"
    try:
        child.go()
        wait_for(lambda: os.path.exists(os.path.join(tmp, "model.tflite")), "the unfold")
        os.kill(child.pid, signal.SIGKILL)
    finally:
        assert child.stop() == -signal.SIGKILL
    assert not os.path.exists(dest)
    assert "manifest.json" not in os.listdir(tmp)
    op._sweep(cache, "")
    assert os.path.exists(tmp)  # not stale yet
    age(tmp, 2 * HOUR_S)
    op._sweep(cache, "")
    assert entries(cache) == []
    assert op._materialise(src) == dest and entries(cache) == [key_of(src)]


def test_process_exit_releases_its_hold(op, cache, tmp_path, monkeypatch):
    src = make_avatar(tmp_path / "a.imx")
    child = Child("materialise", src, "--hold")
    try:
        child.go()
        dest = child.result()["path"]
        assert op._in_use(dest, 0.0) is True
        age(dest, 2 * HOUR_S)
        monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "0")
        op._sweep(cache, "")
        assert os.path.isdir(dest)  # idle, but held
    finally:
        assert child.stop() == 0
    assert op._in_use(dest, 0.0) is False
    op._sweep(cache, "")
    assert entries(cache) == []


def test_sweeps_racing_holders_remove_no_held_entry(cache, tmp_path, monkeypatch):
    monkeypatch.setenv("VORLANE_AVATAR_CACHE_GB", "0")
    avatars = [make_avatar(tmp_path / f"{tag}.imx", tag) for tag in "abcdef"]
    holders = [Child("materialise", src, "--hold") for src in avatars[:3]]
    racers = []
    try:
        for h in holders:
            h.go()
        held = {r["path"]: r["held_ino"] for r in (h.result() for h in holders)}
        # Entries of the other three avatars, published by a process that has exited.
        publisher = Child("materialise", *avatars[3:])
        publisher.go()
        assert all("path" in publisher.result() for _ in avatars[3:])
        assert publisher.stop() == 0
        # Two sweepers age every entry and sweep under a zero cap for a while, racing
        # processes that start using the unheld entries.
        sweepers = [Child("sweep", cache, "0.5") for _ in range(2)]
        racers = sweepers + [Child("materialise", src, "--hold") for src in avatars[3:]]
        for r in racers:
            r.go()
        for s in sweepers:
            assert s.result()["sweeps"] >= 1
        for r, src in zip(racers[2:], avatars[3:]):
            got = r.result()
            # Whatever the race, the process ends up holding a complete, published entry.
            assert got["path"] == os.path.join(cache, key_of(src))
            assert got["held_ino"] == got["marker_ino"]
            assert got["complete"] == ["canon.bin", "manifest.json", "model.tflite"]
        for path, ino in held.items():
            assert os.stat(os.path.join(path, "manifest.json")).st_ino == ino
        assert [n for n in entries(cache) if ".tmp." in n] == []
    finally:
        for c in holders + racers:
            c.stop()


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rpartition(")")[2].split()[0] == "T"


def has_open(path):
    """Whether this process has `path` open."""
    for fd in os.listdir("/proc/self/fd"):
        try:
            if os.readlink(f"/proc/self/fd/{fd}") == path:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


@pytest.mark.parametrize("moved", [False, True], ids=["entry kept", "entry moved aside"])
def test_a_sweeper_stopped_with_the_entry_locked_holds_up_no_open(op, cache, tmp_path,
                                                                  monkeypatch, moved):
    src = make_avatar(tmp_path / "light.imx", extra=[
        ("manifest.json", json.dumps({"engine": "calder2-light", "frame_width": 32,
                                      "frame_height": 24}).encode())])
    dest = op._materialise(src)
    forget(op)  # published by an earlier process, held by none
    manifest = os.path.join(dest, "manifest.json")
    old_ino = os.stat(manifest).st_ino
    # Long enough for the test to move the entry while open() waits, short for the suite.
    monkeypatch.setattr(op, "_HOLD_WAIT_S", 3.0 if moved else 0.3)
    sweeper = Child("evict", dest, *(["--park"] if moved else []))
    opened = []
    opener = threading.Thread(target=lambda: opened.append(vorlane.open(src)))
    try:
        sweeper.go()
        assert sweeper.result() == {"locked": old_ino}
        if moved:
            opener.start()
            wait_for(lambda: has_open(manifest), "open() to wait for the lock")
            sweeper.proc.stdin.write("park\n")
            sweeper.proc.stdin.flush()
            assert sweeper.result() == {"parked": f"{dest}.tmp.{sweeper.pid}"}
        wait_for(lambda: stopped(sweeper.pid), "the sweeper to stop")
        if not moved:
            opener.start()
        opener.join(TIMEOUT_S)
        assert not opener.is_alive(), "open() waits for the stopped sweeper"
    finally:
        os.kill(sweeper.pid, signal.SIGKILL)
        sweeper.stop()
        opener.join(TIMEOUT_S)
    with opened[0] as avatar:
        assert len(list(avatar.render(np.zeros(8000, np.int16)))) == 10
    if moved:  # unfolded again, and held
        assert os.stat(manifest).st_ino != old_ino
        assert os.fstat(op._HELD[dest]).st_ino == os.stat(manifest).st_ino
    else:  # the same entry, used without the lock
        assert os.stat(manifest).st_ino == old_ino and dest not in op._HELD
