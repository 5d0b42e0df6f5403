"""Cache root, content keys and identity memos."""
import os

import pytest

from cache_util import cache, key_of, make_avatar, memo_name, op  # noqa: F401 (fixtures)


def test_cache_root_default_and_empty(op, monkeypatch, tmp_path):
    monkeypatch.delenv("VORLANE_CACHE_DIR", raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    assert op._cache_root() == str(tmp_path / "home" / ".cache" / "vorlane")
    monkeypatch.setenv("VORLANE_CACHE_DIR", "~/elsewhere")
    assert op._cache_root() == str(tmp_path / "home" / "elsewhere")
    monkeypatch.setenv("VORLANE_CACHE_DIR", "")
    assert op._cache_root() == ""


def test_empty_cache_root_is_the_working_directory(op, monkeypatch, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    monkeypatch.setenv("VORLANE_CACHE_DIR", "")
    assert op._materialise(src) == os.path.join("avatars", key_of(src))
    assert (work / "avatars" / key_of(src) / "manifest.json").is_file()


def test_key_and_memo(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    st = os.stat(src)
    key = op._content_key(src, st, cache)
    assert key == key_of(src) and len(key) == 39
    memo = os.path.join(cache, ".idx", memo_name(src, st))
    with open(memo) as f:
        assert f.read() == key[7:]
    assert os.listdir(os.path.join(cache, ".idx")) == [memo_name(src, st)]


def test_memo_answers_without_reading_the_file(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx", "a")
    st = os.stat(src)
    key = op._content_key(src, st, cache)
    # Same size, same nanosecond time, same inode: the memo still answers for the old bytes.
    with open(src, "r+b") as f:
        f.write(b"Z" * st.st_size)
    os.utime(src, ns=(st.st_atime_ns, st.st_mtime_ns))
    assert op._content_key(src, os.stat(src), cache) == key
    os.chmod(src, 0)
    if os.geteuid() != 0:  # the superuser reads it anyway
        assert op._content_key(src, os.stat(src), cache) == key


def test_spellings_links_and_copies(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    (tmp_path / "sub").mkdir()
    link = tmp_path / "link.imx"
    link.symlink_to(src)
    copy = tmp_path / "copy.imx"
    copy.write_bytes(open(src, "rb").read())
    same = str(tmp_path / "sub" / ".." / "a.imx")
    keys = {op._content_key(p, os.stat(p), cache) for p in (src, same, str(link), str(copy))}
    assert keys == {key_of(src)}
    # a/../b normalises to b (one memo); the link and the copy have memos of their own.
    assert len(os.listdir(os.path.join(cache, ".idx"))) == 3


@pytest.mark.parametrize("memo, accepted", [
    (lambda d: d, True),
    (lambda d: d + "\n", True),
    (lambda d: "  " + d + " \t\n", True),
    (lambda d: d.upper(), False),
    (lambda d: d[:31], False),
    (lambda d: d + "0", False),
    (lambda d: "", False),
], ids=["exact", "line-end", "blanks", "upper-case", "31-digits", "33-digits", "empty"])
def test_memo_validity(op, cache, tmp_path, memo, accepted):
    src = make_avatar(tmp_path / "a.imx")
    st = os.stat(src)
    path = os.path.join(cache, ".idx", memo_name(src, st))
    os.makedirs(os.path.dirname(path))
    planted = "0123456789abcdef" * 2  # a key the file does not have
    with open(path, "w") as f:
        f.write(memo(planted))
    key = op._content_key(src, st, cache)
    if accepted:
        assert key == "sha256-" + planted
    else:
        assert key == key_of(src)
        with open(path) as f:
            assert f.read() == key[7:]  # rewritten with the right digits


def test_undecodable_memo_counts_as_none(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    st = os.stat(src)
    path = os.path.join(cache, ".idx", memo_name(src, st))
    os.makedirs(os.path.dirname(path))
    with open(path, "wb") as f:
        f.write(b"\xff\xfe\x00garbage")
    assert op._content_key(src, st, cache) == key_of(src)
    with open(path) as f:
        assert f.read() == key_of(src)[7:]


def test_path_with_undecodable_bytes(op, cache, tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/av\xff.imx"
    make_avatar(os.fsdecode(raw))
    src = os.fsdecode(raw)  # holds a lone surrogate for the byte 0xff
    st = os.stat(src)
    assert op._content_key(src, st, cache) == key_of(src)
    assert os.listdir(os.path.join(cache, ".idx")) == [memo_name(src, st)]
    assert op._materialise(src) == os.path.join(cache, key_of(src))


def test_memo_directory_unusable(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    os.makedirs(cache)
    with open(os.path.join(cache, ".idx"), "w") as f:
        f.write("a file where the memo directory belongs")
    assert op._content_key(src, os.stat(src), cache) == key_of(src)
    assert op._content_key(src, os.stat(src), cache) == key_of(src)


def test_unreadable_source_raises_its_os_error(op, cache, tmp_path):
    src = make_avatar(tmp_path / "a.imx")
    st = os.stat(src)
    os.remove(src)
    with pytest.raises(FileNotFoundError):
        op._content_key(src, st, cache)
