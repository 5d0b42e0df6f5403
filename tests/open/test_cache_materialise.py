"""Unfolding, publication and holding within one process."""
import fcntl
import os
import threading

import pytest

from vorlane import _offline
from vorlane._errors import Failed, InvalidAvatar

from cache_util import (cache, entries, forget, key_of, make_avatar, members,  # noqa: F401
                        op, pin)


@pytest.fixture
def unfolds(monkeypatch):
    """Records every call of the unfolder (the module imports it by name at each miss)."""
    calls = []
    real = _offline.unfold_imx

    def counting(source, tmp):
        calls.append((source, tmp, os.listdir(tmp)))
        return real(source, tmp)

    monkeypatch.setattr(_offline, "unfold_imx", counting)
    return calls


@pytest.fixture
def sweeps(op, monkeypatch):
    calls = []
    monkeypatch.setattr(op, "_sweep", lambda avatars, keep: calls.append((avatars, keep)))
    return calls


def test_directory_source_passes_through(op, cache, tmp_path, sweeps):
    d = tmp_path / "avatar"
    d.mkdir()
    link = tmp_path / "link"
    link.symlink_to(d)
    assert op._materialise(str(d)) == str(d)
    assert op._materialise(str(link)) == str(link)
    assert not os.path.exists(cache)
    assert op._HELD == {} and op._SWEPT is False and sweeps == []


def test_three_opens_in_one_process(op, cache, tmp_path, unfolds, sweeps):
    src = make_avatar(tmp_path / "a.imx")
    dest = os.path.join(cache, key_of(src))
    assert op._materialise(src) == dest
    # Published by one rename from this process's own, empty temporary entry.
    assert unfolds == [(src, f"{dest}.tmp.{os.getpid()}", [])]
    assert entries(cache) == [key_of(src)]
    for name, data in members():
        with open(os.path.join(dest, name), "rb") as f:
            assert f.read() == data
    assert sweeps == [(cache, dest)] and op._SWEPT is True
    fd = op._HELD[dest]
    os.utime(dest, (1, 1))
    assert op._materialise(src) == dest
    assert op._materialise(src) == dest
    assert os.stat(dest).st_mtime > 1  # every hit renews the entry's age
    assert op._HELD == {dest: fd} and len(unfolds) == 1 and len(sweeps) == 1
    assert os.fstat(fd).st_ino == os.stat(os.path.join(dest, "manifest.json")).st_ino


def test_first_hit_of_a_process_sweeps_once(op, cache, tmp_path, sweeps):
    a = make_avatar(tmp_path / "a.imx", "a")
    b = make_avatar(tmp_path / "b.imx", "b")
    op._materialise(a)
    op._materialise(b)
    sweeps.clear()
    forget(op)
    op._materialise(a)
    op._materialise(a)
    op._materialise(b)
    assert sweeps == [(cache, os.path.join(cache, key_of(a)))]


def test_hold_returns_none_and_holds_once(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    dest = op._materialise(src)
    assert op._hold(dest) is None and list(op._HELD) == [dest]
    assert op._in_use(dest, 0.0) is True


def test_leftover_of_this_pid_is_cleared_first(op, cache, tmp_path, unfolds):
    src = make_avatar(tmp_path / "a.imx")
    tmp = os.path.join(cache, key_of(src)) + f".tmp.{os.getpid()}"
    os.makedirs(os.path.join(tmp, "deep", "er"))
    with open(os.path.join(tmp, "deep", "stale.bin"), "wb") as f:
        f.write(b"stale")
    dest = op._materialise(src)
    assert unfolds[0][2] == []  # the unfolder got an empty directory
    assert sorted(os.listdir(dest)) == ["canon.bin", "manifest.json", "model.tflite"]


def test_leftover_that_cannot_be_cleared_fails(op, cache, tmp_path, unfolds, pin):
    src = make_avatar(tmp_path / "a.imx")
    tmp = os.path.join(cache, key_of(src)) + f".tmp.{os.getpid()}"
    os.makedirs(os.path.join(tmp, "stuck"))
    open(os.path.join(tmp, "stuck", "file"), "wb").close()
    pin(os.path.join(tmp, "stuck"))
    with pytest.raises(Failed) as err:
        op._materialise(src)
    assert err.value.message == "could not prepare that avatar"
    assert isinstance(err.value.detail, OSError) and err.value.__cause__ is None
    assert unfolds == [] and entries(cache) == [os.path.basename(tmp)]


@pytest.mark.parametrize("content", [b"not an avatar at all", b"IMX\x00\x00\x00\x05\x00"],
                         ids=["garbage", "truncated-table"])
def test_rejected_file(op, cache, tmp_path, content):
    src = tmp_path / "bad.imx"
    src.write_bytes(content)
    with pytest.raises(InvalidAvatar) as err:
        op._materialise(str(src))
    assert err.value.message == "that is not a usable avatar"
    assert isinstance(err.value.detail, Exception) and not isinstance(err.value.detail, OSError)
    assert err.value.__cause__ is None and err.value.__suppress_context__
    assert entries(cache) == []


@pytest.mark.parametrize("extra", [
    [("../escape.bin", b"x")],
    [("part", b"x"), ("part/inner.bin", b"y")],  # a member file where a directory must go
    [("part/inner.bin", b"y"), ("part", b"x")],  # a member file where a directory is
], ids=["escape", "file-then-directory", "directory-then-file"])
def test_member_names_that_cannot_be_laid_out_are_rejected(op, cache, tmp_path, extra):
    src = make_avatar(tmp_path / "a.imx", extra=extra)
    with pytest.raises(InvalidAvatar) as err:
        op._materialise(src)
    assert err.value.message == "that is not a usable avatar"
    assert not (tmp_path / "cache" / "escape.bin").exists() and entries(cache) == []


def test_zip_avatar_with_its_own_manifest(op, cache, tmp_path):
    import zipfile

    src = tmp_path / "a.zip"
    with zipfile.ZipFile(src, "w") as z:
        z.writestr("manifest.json", '{"engine": "calder2-unified"}')
        z.writestr("parts/weights.bin", b"w" * 100)
    dest = op._materialise(str(src))
    with open(os.path.join(dest, "manifest.json")) as f:
        assert f.read() == '{"engine": "calder2-unified"}'
    assert os.path.getsize(os.path.join(dest, "parts", "weights.bin")) == 100


@pytest.mark.parametrize("kind", ["fifo", "device"])
def test_special_file_is_refused_before_reading(op, cache, tmp_path, kind):
    if kind == "fifo":
        src = str(tmp_path / "pipe")
        os.mkfifo(src)
    else:
        src = "/dev/zero"
    with pytest.raises(InvalidAvatar) as err:
        op._materialise(src)
    assert err.value.message == "that is not a usable avatar"
    assert not os.path.exists(cache)


def test_missing_source_raises_its_os_error(op, cache, tmp_path):
    with pytest.raises(FileNotFoundError):
        op._materialise(str(tmp_path / "absent.imx"))


def test_cache_root_that_cannot_be_made(op, monkeypatch, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    monkeypatch.setenv("VORLANE_CACHE_DIR", str(blocker))
    with pytest.raises(Failed) as err:
        op._materialise(src)
    assert err.value.message == "could not prepare that avatar"
    assert isinstance(err.value.detail, OSError)


def test_entry_without_manifest_fails_and_leaves_no_temporary(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    dest = os.path.join(cache, key_of(src))
    os.makedirs(dest)
    open(os.path.join(dest, "half.bin"), "wb").close()
    with pytest.raises(Failed):
        op._materialise(src)
    assert entries(cache) == [key_of(src)]


def test_lost_race_holds_the_winners_entry(op, cache, tmp_path, monkeypatch, sweeps):
    src = make_avatar(tmp_path / "a.imx")
    dest = os.path.join(cache, key_of(src))
    real = _offline.unfold_imx

    def beaten(source, tmp):
        # Another process publishes the same content while this one unfolds.
        os.makedirs(dest + ".other")
        real(source, dest + ".other")
        os.rename(dest + ".other", dest)
        real(source, tmp)

    monkeypatch.setattr(_offline, "unfold_imx", beaten)
    assert op._materialise(src) == dest
    assert entries(cache) == [key_of(src)]
    assert list(op._HELD) == [dest] and sweeps == [] and op._SWEPT is False


def test_without_flock_entries_are_touched_but_not_locked(op, cache, tmp_path, monkeypatch):
    monkeypatch.setattr(op, "_fcntl", None)
    src = make_avatar(tmp_path / "a.imx")
    dest = op._materialise(src)
    os.utime(dest, (1, 1))
    assert op._materialise(src) == dest
    assert os.stat(dest).st_mtime > 1 and op._HELD == {}
    assert op._in_use(dest, 604799.5) is True and op._in_use(dest, 604800) is False
    assert op._in_use(dest, -1.0) is True


def test_two_threads_never_share_a_temporary_entry(op, cache, tmp_path, monkeypatch, unfolds):
    monkeypatch.setenv("VORLANE_UNFOLD_DELAY_S", "0.3")
    src = make_avatar(tmp_path / "a.imx")
    results, errors = [], []

    def run():
        try:
            results.append(op._materialise(src))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=run) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=30)
    dest = os.path.join(cache, key_of(src))
    assert errors == [] and results == [dest, dest]
    assert len(unfolds) == 1 and entries(cache) == [key_of(src)]
    assert sorted(os.listdir(dest)) == ["canon.bin", "manifest.json", "model.tflite"]


def test_holder_waits_out_an_eviction_and_unfolds_again(op, cache, tmp_path, unfolds):
    src = make_avatar(tmp_path / "a.imx")
    dest = op._materialise(src)
    forget(op)
    manifest = os.path.join(dest, "manifest.json")
    locked = threading.Event()
    release = threading.Event()

    def sweeper():
        # What another process's sweep does: exclusive lock kept while the entry is moved
        # aside and removed.
        fd = os.open(manifest, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        locked.set()
        release.wait(30)
        parking = dest + ".tmp.999999"
        os.rename(dest, parking)
        for name in os.listdir(parking):
            os.remove(os.path.join(parking, name))
        os.rmdir(parking)
        os.close(fd)

    t = threading.Thread(target=sweeper)
    t.start()
    locked.wait(30)
    threading.Timer(0.2, release.set).start()
    try:
        assert op._materialise(src) == dest
    finally:
        release.set()
        t.join(30)
    assert len(unfolds) == 2  # the evicted entry was unfolded again
    held = os.fstat(op._HELD[dest])
    assert held.st_ino == os.stat(manifest).st_ino and held.st_nlink == 1
