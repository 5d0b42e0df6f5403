"""Loading the open-and-render module: its names, its values, the quiet setting and what a load
leaves alone."""
import json
import math
import os
import subprocess
import sys
import textwrap

import pytest


def load_in_child(code="", env_update=None, cwd=None):
    """Import vorlane._open in a fresh interpreter, run `code` after it, return the process."""
    env = dict(os.environ)
    env.pop("VORLANE_RENDER_QUIET", None)
    env.update(env_update or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)


def test_public_names_are_the_module_s_own(vopen):
    defined = {name for name, value in vars(vopen).items()
               if getattr(value, "__module__", None) == "vorlane._open"}
    assert {n for n in defined if not n.startswith("_")} <= {"open", "Avatar", "RenderStats"}
    assert {"Avatar", "RenderStats"} <= defined
    assert not hasattr(vopen, "__all__")
    for name in ("_pcm", "_whole_clip", "_chunks", "_decode", "_RenderClock", "_expected_frames"):
        assert callable(getattr(vopen, name)), name


def test_render_stats_is_a_named_tuple_annotated_with_types(vopen):
    import typing

    st = vopen.RenderStats
    assert st._fields == ("frames", "render_seconds", "render_fps")
    assert st.__annotations__ == {"frames": int, "render_seconds": float, "render_fps": float}
    assert typing.get_type_hints(st) == st.__annotations__
    assert st.__module__ == "vorlane._open" and st.__doc__.startswith("How one render went")
    assert st(3, 0.5, 6.0).render_fps == 6.0


def test_values_at_load(vopen):
    import builtins
    import fcntl
    import logging
    import re
    import subprocess as sp
    import time
    from typing import Iterator, NamedTuple

    from vorlane import _errors

    assert vopen._log is logging.getLogger("vorlane")
    assert vopen._SAMPLE_RATE == 16000
    assert vopen._CODE.pattern == "^[A-Z][A-Z0-9]{9}$"
    assert vopen._SESSION == frozenset({"calder2-light", "calder2-golden"})
    assert vopen._FIXTURE == frozenset({"calder1"})
    assert vopen._LITERT == frozenset({"marlow2"})
    assert vopen._UNIFIED == frozenset({"calder2-unified"})
    sets = [vopen._SESSION, vopen._FIXTURE, vopen._LITERT, vopen._UNIFIED]
    assert all(isinstance(s, frozenset) for s in sets)
    assert sum(len(s) for s in sets) == len(frozenset().union(*sets))
    assert vopen._SHORT_FRAC == 0.02
    assert vopen._DEFAULT_CACHE_GB == 10.0
    assert vopen._EVICT_MIN_IDLE_S == 3600
    assert vopen._TMP_RE.pattern == r"^.+\.tmp\.(\d+)$"
    assert vopen._fcntl is fcntl
    bound = {"builtins": builtins, "logging": logging, "os": os, "re": re, "subprocess": sp,
             "time": time, "Iterator": Iterator, "NamedTuple": NamedTuple}
    for name, value in bound.items():
        assert getattr(vopen, name) is value, name
    for name in ("AvatarError", "Failed", "InvalidAvatar", "NotSupported", "refuse"):
        assert getattr(vopen, name) is getattr(_errors, name), name


@pytest.mark.parametrize("value, expected", [
    (None, 10.0), ("2.5", 2.5), (" 3 ", 3.0), ("inf", math.inf),
    # No time is ever past a NaN deadline: NaN counts as unset.
    ("nan", 10.0), ("-NaN", 10.0),
])
def test_quiet_is_read_from_the_environment_once(value, expected):
    env = {} if value is None else {"VORLANE_RENDER_QUIET": value}
    proc = load_in_child("""
        import os, vorlane._open as m
        first = m._QUIET
        os.environ["VORLANE_RENDER_QUIET"] = "99"
        print(repr((first, m._QUIET)))
    """, env)
    assert proc.returncode == 0, proc.stderr
    first, later = eval(proc.stdout, {"inf": math.inf})
    assert isinstance(first, float) and first == later == expected


@pytest.mark.parametrize("value", ["", "soon", "10s"])
def test_a_quiet_setting_that_is_not_a_number_fails_the_import(value):
    proc = load_in_child("import vorlane._open", {"VORLANE_RENDER_QUIET": value})
    assert proc.returncode != 0
    assert "ValueError" in proc.stderr.strip().splitlines()[-1]


def test_loads_without_fcntl():
    proc = load_in_child("""
        import sys
        class Refuse:
            def find_spec(self, name, path=None, target=None):
                if name == "fcntl":
                    raise ModuleNotFoundError("No module named 'fcntl'", name=name)
        sys.modules.pop("fcntl", None)
        sys.meta_path.insert(0, Refuse())
        import vorlane._open as m
        print(m._fcntl is None)
    """)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "True"


def test_loading_touches_no_file_starts_no_program_and_makes_no_directory(tmp_path):
    home, cache, work = tmp_path / "home", tmp_path / "cache", tmp_path / "work"
    home.mkdir()
    work.mkdir()
    proc = load_in_child("""
        import builtins, json, os, subprocess
        calls = []
        def spy(name, real):
            def wrapper(*a, **k):
                calls.append(name)
                return real(*a, **k)
            return wrapper
        builtins.open = spy("open", builtins.open)
        os.mkdir = spy("mkdir", os.mkdir)
        os.makedirs = spy("makedirs", os.makedirs)
        subprocess.Popen.__init__ = spy("Popen", subprocess.Popen.__init__)
        import vorlane._open
        print(json.dumps(calls))
    """, {"HOME": str(home), "VORLANE_CACHE_DIR": str(cache), "XDG_CACHE_HOME": str(cache)},
        cwd=work)
    assert proc.returncode == 0, proc.stderr
    assert json.loads(proc.stdout) == []
    assert not cache.exists()
    assert list(home.iterdir()) == [] and list(work.iterdir()) == []
