"""Module load: constants, load order, standard streams, the log channel and the search for
the optional base-verification module."""
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

CONSTANTS = [
    ("SR", 16000), ("SPF", 800), ("SPC", 25600), ("FPS", 20), ("WIN_SAMPLES", 44000),
    ("TEMPO_SAMPLES", 35200), ("CHUNK0_LAT", 6), ("STEADY_LAT", 8), ("STEADY_PX", 32),
    ("PRESENT_DELAY_FRAMES", 1), ("LC", 16), ("LH", 90), ("LW", 52), ("CTX", 16), ("NA", 16),
    ("CA", 384), ("FH", 720), ("FW", 416), ("PLANE", 4680), ("HWPX", 299520), ("FRAME36", 168480),
]

# Names in the order the module creates them while it loads.
LOAD_ORDER = [
    "atexit", "hashlib", "json", "os", "struct", "sys", "threading", "time", "zipfile",
    "ThreadPoolExecutor", "_futures_wait", "np", "_SED", "_SED_WHY",
    "COLOR_MEMBER", "COLOR_ENV", "COLOR_LOG_PREFIX", "_color_enabled", "ColorCorrect",
    "color_descriptor", "parse_color_correct", "_IN", "_OUT", "_elog",
    *[name for name, _ in CONSTANTS],
    "sliding_window_view", "SR_WSOLA_SEGMENT", "SR_WSOLA_OVERLAP", "SR_WSOLA_SEARCH",
    "_wsola_to_buf", "_wsola_from_buf", "tempo_wsola", "_SIGS", "LitertChain", "build_dec_inputs",
    "px_to_rgb888", "reverse_channels", "RGB_THREADS_ENV", "_RGB_POOL", "_RGB_POOL_LOCK",
    "_RGB_TLS", "rgb_threads", "_rgb_pool", "_rgb_convert_range", "px_to_rgb888_chunk",
    "_SlidingPCM", "Renderer",
    "read_exact", "write_frame", "emit", "_imx_toc", "_member_bytes", "_listing",
    "COMBINED_MEMBER", "Q8GD_MEMBER", "Q8GD_HEADER_KEY", "Q8GD_ENV", "INT8_DOT_FLAGS", "Q8GD_LOG",
    "int8_dot_isa", "_q8gd_bound", "litert_runtime_version", "_q8gd_runtime_ok", "_select_q8gd",
    "_STAGED", "_stage_dir", "_drop_staged", "_release_staged", "_stage_tflite",
    "_declared_base_sha", "_resolve_shared_enc", "effective_cpu_count", "default_threads",
    "load_bundle", "main", "load_color_correct", "_run", "_serve",
]


def run_py(code, *, stdin=None, env=None, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], input=stdin,
                          capture_output=True, env=env, timeout=timeout)


def test_constants_and_signatures(ferrule):
    for name, value in CONSTANTS:
        assert getattr(ferrule, name) == value, name
        assert type(getattr(ferrule, name)) is int
    assert list(ferrule._SIGS) == ["enc", "tok14", "step", "dec16", "dec8"]


def test_names_appear_in_load_order(ferrule):
    order = [name for name in vars(ferrule) if name in LOAD_ORDER]
    assert order == [name for name in LOAD_ORDER if hasattr(ferrule, name)]
    for name in ("json", "zipfile", "hashlib", "np", "_futures_wait"):
        assert hasattr(ferrule, name)
    import concurrent.futures
    import numpy
    assert ferrule.np is numpy and ferrule._futures_wait is concurrent.futures.wait


def test_streams_are_the_byte_layers():
    r = run_py("""
        import sys
        from vorlane._marlow2 import _ferrule as f
        assert f._IN is sys.stdin.buffer and f._OUT is sys.stdout.buffer
        print("ok")
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout == b"ok\n"


def test_import_never_reads_stdin():
    # stdin stays open and empty: a read would block until the timeout.
    p = subprocess.Popen([sys.executable, "-c", "from vorlane._marlow2 import _ferrule; print('loaded')"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 0, err
    assert out == b"loaded\n"


ELOG_CASES = [
    ("f._elog('stdin closed \u2014 exiting')", "[render-stream-ferrule] stdin closed \u2014 exiting\n"),
    ("f._elog()", "[render-stream-ferrule]\n"),
    ("f._elog('text', 42, None)", "[render-stream-ferrule] text 42 None\n"),
    ("f._elog(' pad ')", "[render-stream-ferrule]  pad \n"),
]


@pytest.mark.parametrize("call, line", ELOG_CASES)
def test_elog_writes_one_line_on_stderr_only(call, line):
    r = run_py(f"""
        from vorlane._marlow2 import _ferrule as f
        {call}
        import os
        os.write(2, b"|after")
    """, env={**os.environ, "PYTHONIOENCODING": "utf-8"})
    assert r.returncode == 0, r.stderr
    assert r.stdout == b""
    # The line is flushed before _elog returns: it precedes a raw write to fd 2.
    assert r.stderr.decode("utf-8") == line + "|after"


def test_elog_refuses_keywords_and_writes_nothing():
    r = run_py("""
        from vorlane._marlow2 import _ferrule as f
        try:
            f._elog("x", sep="-")
        except TypeError as e:
            print(e)
    """)
    assert r.stdout == b"_elog() got an unexpected keyword argument 'sep'\n"
    assert r.stderr == b""


def test_elog_without_stderr_drops_the_line():
    r = run_py("""
        import sys
        from vorlane._marlow2 import _ferrule as f
        sys.stderr = None
        f._elog("lost")
        sys.stdout.write("done")
    """)
    assert r.returncode == 0
    assert r.stdout == b"done"
    assert r.stderr == b""


def _copy_package(ferrule, dest: Path) -> Path:
    """Copies the built package to dest/site/vorlane without any shared_enc_dep module."""
    src_pkg = Path(ferrule.__file__).resolve().parent.parent
    pkg = dest / "site" / "vorlane"
    shutil.copytree(src_pkg, pkg, ignore=shutil.ignore_patterns("__pycache__", "shared_enc_dep*"))
    return pkg / "_marlow2"


SEARCH_REPORT = """
    import sys, json
    before = list(sys.path)
    from vorlane._marlow2 import _ferrule as f
    added = [p for p in sys.path if p not in before]
    print(json.dumps({"sed": None if f._SED is None else f._SED.__name__, "why": f._SED_WHY,
                      "head": sys.path[:2], "added": added}))
"""


def test_search_without_shared_enc_dep(ferrule, tmp_path):
    import json
    moddir = _copy_package(ferrule, tmp_path)
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "site")}
    r = run_py(SEARCH_REPORT, env=env)
    assert r.returncode == 0, r.stderr
    rep = json.loads(r.stdout)
    tools = str(tmp_path / "tools")
    assert rep["sed"] is None
    assert rep["why"] == "No module named 'shared_enc_dep'"
    assert rep["head"] == [str(moddir), tools]


def test_search_finds_module_elsewhere_on_path(ferrule, tmp_path):
    import json
    _copy_package(ferrule, tmp_path)
    other = tmp_path / "other"
    other.mkdir()
    (other / "shared_enc_dep.py").write_text("SHARED_ENC_ID = 'x'\n")
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(tmp_path / "site"), str(other)])}
    r = run_py(SEARCH_REPORT, env=env)
    assert r.returncode == 0, r.stderr
    rep = json.loads(r.stdout)
    tools = str(tmp_path / "tools")
    assert rep["sed"] == "shared_enc_dep"
    assert rep["why"] == tools
    assert rep["added"] == [tools]


def test_search_finds_module_in_tools_candidate(ferrule, tmp_path):
    import json
    _copy_package(ferrule, tmp_path)
    (tmp_path / "tools").mkdir()
    (tmp_path / "tools" / "shared_enc_dep.py").write_text("SHARED_ENC_ID = 'x'\n")
    env = {**os.environ, "PYTHONPATH": str(tmp_path / "site")}
    rep = json.loads(run_py(SEARCH_REPORT, env=env).stdout)
    assert rep["sed"] == "shared_enc_dep" and rep["why"] == str(tmp_path / "tools")
