"""Usable processor count (affinity and cgroup bandwidth) and the interpreter thread rule."""
import os
import subprocess
import sys
import textwrap

import pytest


class CgroupTree:
    """A fake /proc/self/cgroup plus /sys/fs/cgroup tree under a temporary directory."""

    def __init__(self, root, group_line="0::/"):
        self.root = root / "sys" / "fs" / "cgroup"
        self.root.mkdir(parents=True)
        self.proc = root / "proc-self-cgroup"
        self.proc.write_text(group_line + "\n")

    def cpu_max(self, group, text):
        d = self.root / group.strip("/") if group.strip("/") else self.root
        d.mkdir(parents=True, exist_ok=True)
        (d / "cpu.max").write_text(text)

    def v1(self, quota, period="100000"):
        d = self.root / "cpu"
        d.mkdir(exist_ok=True)
        (d / "cpu.cfs_quota_us").write_text(quota + "\n")
        (d / "cpu.cfs_period_us").write_text(period + "\n")

    def count(self, ferrule, machine=8, affinity=None):
        return ferrule._cpu_count_from(machine, affinity, str(self.proc), str(self.root))


# (group line, {group: cpu.max text}, cgroup v1 (quota, period) or None, expected) on 8 CPUs
CGROUP_CASES = [
    ("0::/app", {"/app": "max 100000", "/": "max 100000"}, None, 8),
    ("0::/app", {"/app": "150000 100000", "/": "max 100000"}, None, 2),
    ("0::/a/b", {"/a/b": "200000 100000", "/a": "50000 100000"}, None, 1),
    ("0::/app", {"/app": "400000 100000"}, None, 4),
    ("0::/app", {"/app": "1600000 100000"}, None, 8),
    ("0::/app", {}, ("250000", "100000"), 3),
    ("0::/app", {}, ("-1", "100000"), 8),
    ("0::/app", {}, ("200000", "100000"), 2),
    ("0::/app", {}, ("201000", "100000"), 3),
    # every level says "max": a cpu.max was seen, so v1 is not consulted
    ("0::/app", {"/app": "max 100000"}, ("100000", "100000"), 8),
    # empty or one-field cpu.max: not seen, v1 decides
    ("0::/app", {"/app": "", "/": "100000"}, ("100000", "100000"), 1),
    # period 0 or not an integer: seen but no limit, v1 not read
    ("0::/app", {"/app": "100000 0"}, ("100000", "100000"), 8),
    ("0::/app", {"/app": "100000 abc"}, ("100000", "100000"), 8),
    # quota that is not an integer: that level contributes nothing
    ("0::/a/b", {"/a/b": "1.5 100000", "/a": "300000 100000"}, None, 3),
    # the smallest limit wins wherever it stands on the walk
    ("0::/a/b", {"/a/b": "800000 100000", "/a": "700000 100000", "/": "250000 100000"}, None, 3),
    # root group: only the top cpu.max is read
    ("0::/", {"/": "100000 100000"}, None, 1),
    # a trailing slash and surrounding blanks are dropped from the group path
    ("0::/app/  ", {"/app": "300000 100000"}, None, 3),
    # a limit far above the count never lowers it
    ("0::/app", {"/app": "99999999999999999999999 1"}, None, 8),
    ("0::/app", {}, ("99999999999999999999999", "1"), 8),
    # a line must begin with "0::" to name the unified group
    (" 0::/app", {"/app": "300000 100000"}, None, 8),
]


@pytest.mark.parametrize("line, files, v1, expected", CGROUP_CASES)
def test_cgroup_limits(ferrule, tmp_path, line, files, v1, expected):
    tree = CgroupTree(tmp_path, line)
    for group, text in files.items():
        tree.cpu_max(group, text)
    if v1:
        tree.v1(*v1)
    assert tree.count(ferrule) == expected


def test_walk_reads_group_then_ancestors(ferrule, tmp_path):
    tree = CgroupTree(tmp_path, "0::/a/b")
    # only the ancestor /a carries a limit; /a/b and the top have none
    tree.cpu_max("/a", "100000 100000")
    assert tree.count(ferrule) == 1
    # a sibling group is never read
    tree.cpu_max("/a/c", "100000 100000")
    tree.cpu_max("/a", "max 100000")
    assert tree.count(ferrule) == 8


def test_first_unified_line_only(ferrule, tmp_path):
    tree = CgroupTree(tmp_path)
    tree.proc.write_text("3:cpu:/x\n0::/one\n0::/two\n")
    tree.cpu_max("/one", "200000 100000")
    tree.cpu_max("/two", "100000 100000")
    assert tree.count(ferrule) == 2


def test_machine_and_affinity_rules(ferrule, tmp_path):
    missing = str(tmp_path / "absent")
    count = lambda machine, affinity: ferrule._cpu_count_from(machine, affinity, missing, missing)
    assert count(None, None) == 8      # no system count, no affinity call
    assert count(0, None) == 8         # a reported zero counts as unavailable
    assert count(12, None) == 12
    assert count(12, 3) == 3
    assert count(2, 6) == 2
    assert count(8, 0) == 1            # an empty affinity set
    tree = CgroupTree(tmp_path)
    tree.cpu_max("/", "1600000 100000")
    assert tree.count(ferrule, machine=64, affinity=4) == 4  # a smaller affinity set wins


def test_real_count_follows_affinity():
    code = textwrap.dedent("""
        import os
        from vorlane._marlow2 import _ferrule as f
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        print(f.effective_cpu_count(), f.default_threads(2))
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["1", "1"]


def test_real_count_is_within_affinity(ferrule):
    n = ferrule.effective_cpu_count()
    assert 1 <= n <= len(os.sched_getaffinity(0))


@pytest.fixture
def usable(ferrule):
    return ferrule.effective_cpu_count()


@pytest.mark.parametrize("requested, env, n_int, rule", [
    (0, None, 1, lambda u: min(u, 24)),
    (0, "", 1, lambda u: min(u, 24)),
    (0, "0", 1, lambda u: min(u, 24)),
    (0, "-3", 1, lambda u: min(u, 24)),
    (None, None, 1, lambda u: min(u, 24)),
    (0, None, 2, lambda u: min(min(u, 24), max(1, u // 2))),
    (6, "2", 1, lambda u: 6),
    (0, "32", 1, lambda u: 32),
    (0, " 40 ", 1, lambda u: 40),
    (0, "32", 2, lambda u: max(1, u // 2)),
    (12, None, 2, lambda u: min(12, max(1, u // 2))),
    (-4, "3", 1, lambda u: 3),
    (100, None, 1, lambda u: 100),
    (5, "junk", 1, lambda u: 5),   # the variable is not read for a positive request
    (0, None, 0, lambda u: min(u, 24)),
    # counts of any size are used as they are
    (2**70, None, 1, lambda u: 2**70),
    (2**70, None, 2, lambda u: max(1, u // 2)),
    (0, "99999999999999999999", 1, lambda u: 99999999999999999999),
])
def test_default_threads(ferrule, monkeypatch, usable, requested, env, n_int, rule):
    if env is None:
        monkeypatch.delenv("LIBSTREAM_THREADS", raising=False)
    else:
        monkeypatch.setenv("LIBSTREAM_THREADS", env)
    assert ferrule.default_threads(n_int, requested) == rule(usable)
    assert ferrule.default_threads(n_interpreters=n_int, requested=requested) == rule(usable)


@pytest.mark.parametrize("value", ["four", "4.5", "0x10", "   "])
def test_default_threads_refuses_non_integer_env(ferrule, monkeypatch, value):
    monkeypatch.setenv("LIBSTREAM_THREADS", value)
    with pytest.raises(ValueError) as e:
        ferrule.default_threads()
    with pytest.raises(ValueError) as expected:
        int(value)
    assert str(e.value) == str(expected.value)


def test_default_threads_defaults(ferrule, monkeypatch, usable):
    monkeypatch.delenv("LIBSTREAM_THREADS", raising=False)
    assert ferrule.default_threads() == min(usable, 24)
