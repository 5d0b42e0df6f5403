"""Command line and start-up of the render_stream_ferrule program, run as a child process."""
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

import pytest

from _support import program_cmd
from host_process import READY_PLAIN, STDIN_CLOSED, TAG, Host, log

USAGE = TAG + "usage: render_stream_ferrule render-stream <bundle> [--engine <dir|.engine>] [--threads N]"


def run(args, env_extra=None, env=None):
    """Runs the program to its end with standard input on a file, and reports how far the
    program read that file (the descriptor's offset is shared with the child)."""
    env = {k: v for k, v in (os.environ if env is None else env).items() if k != "LIBSTREAM_THREADS"}
    env.update(env_extra or {})
    with tempfile.TemporaryFile() as stdin:
        stdin.write(b"\x00\x00\x00\x00" * 4)
        stdin.seek(0)
        p = subprocess.run(program_cmd() + [str(a) for a in args], stdin=stdin, capture_output=True,
                           env=env, timeout=120)
        consumed = os.lseek(stdin.fileno(), 0, os.SEEK_CUR)
    return p.returncode, p.stdout, p.stderr.decode().splitlines(), consumed


@pytest.mark.parametrize("args", [
    [],
    ["render-stream"],
    ["render-stream", "render-stream"],
    ["render-stream", "--engine"],
    ["render-stream", "--threads"],
    ["--engine", "render-stream"],
    ["--threads", "4", "--engine", "somewhere"],
    ["", "-x", "--bundle=b", "--threads=4", "render-stream"],
])
def test_usage_without_a_bundle(args):
    status, out, err, consumed = run(args)
    assert (status, out, err, consumed) == (2, b"", [USAGE], 0)


@pytest.mark.parametrize("argv", [[], ["render_stream_ferrule"], ["/some/bundle"]])
def test_main_never_takes_the_program_name(ferrule, capfd, argv):
    assert ferrule.main(argv) == 2
    out, err = capfd.readouterr()
    assert (out, err) == ("", USAGE + "\n")


@pytest.mark.parametrize("args,text", [
    (["--threads", "abc"], "'abc'"),
    (["render-stream", "B", "--threads", "4.5"], "'4.5'"),
    (["--threads", "", "B"], "''"),
])
def test_threads_not_an_integer(combined_bundle, args, text):
    args = [combined_bundle if a == "B" else a for a in args]
    status, out, err, consumed = run(args)
    assert (status, out, consumed) == (1, b"", 0)
    assert err[-1] == "ValueError: invalid literal for int() with base 10: " + text
    assert not any(ln.startswith(TAG) for ln in err)


@pytest.mark.parametrize("value", ["abc", "4.5", "0x10", "  "])
def test_libstream_threads_not_an_integer(combined_bundle, value):
    status, out, err, consumed = run(["render-stream", combined_bundle], {"LIBSTREAM_THREADS": value})
    assert (status, out, consumed) == (1, b"", 0)
    assert err[-1].startswith("ValueError: invalid literal for int()")
    assert not any(ln.startswith(TAG) for ln in err)


# (arguments around the bundle B, environment, processors to pin to, expected count)
THREAD_CASES = [
    (["--threads", "4", "B"], {}, None, 4),
    (["B", "--threads", "4"], {}, None, 4),
    (["render-stream", "--threads", "4", "render-stream", "B", "render-stream"], {}, None, 4),
    (["--threads", "2", "B", "--threads", "6"], {}, None, 6),
    (["B", "--threads", " +5 "], {}, None, 5),
    (["B", "--threads", "1_0"], {}, None, 10),
    (["B", "--threads", "64"], {}, None, 64),
    (["B"], {"LIBSTREAM_THREADS": "5"}, None, 5),
    (["B", "--threads", "0"], {"LIBSTREAM_THREADS": "3"}, None, 3),
    (["B", "--threads", "-2"], {"LIBSTREAM_THREADS": " 7 "}, None, 7),
    (["B", "--threads"], {"LIBSTREAM_THREADS": "40"}, None, 40),
    (["B", "--threads", "3"], {"LIBSTREAM_THREADS": "abc"}, None, 3),
    (["B"], {}, 2, 2),
    (["B", "--threads", "0"], {"LIBSTREAM_THREADS": "0"}, 3, 3),
    (["B"], {"LIBSTREAM_THREADS": ""}, 1, 1),
]


@pytest.mark.parametrize("args,env,cpus,expected", THREAD_CASES)
def test_thread_count_in_the_warming_up_line(ferrule, combined_bundle, args, env, cpus, expected):
    if cpus is not None:
        if len(os.sched_getaffinity(0)) < cpus:
            pytest.skip(f"needs {cpus} processors")
        expected = min(expected, ferrule.effective_cpu_count())
    full_env = {k: v for k, v in os.environ.items() if k != "LIBSTREAM_THREADS"}
    full_env.update(env)
    h = Host(*[combined_bundle if a == "B" else a for a in args], env=full_env, cpus=cpus)
    assert h.ready() == READY_PLAIN
    status, rest, err = h.finish()
    err = log(err)
    assert (status, rest) == (0, b"")
    assert err[0] == TAG + f"warming up identity={combined_bundle} threads={expected} ..."
    assert not any("2-interpreter split" in ln for ln in err)  # one model file: never split
    assert err[-1] == STDIN_CLOSED


def test_first_bundle_argument_is_served(combined_bundle, tmp_path):
    h = Host("render-stream", combined_bundle, tmp_path / "other", "--threads", "1")
    assert h.ready() == READY_PLAIN
    status, _, err = h.finish()
    assert status == 0
    assert log(err)[0] == TAG + f"warming up identity={combined_bundle} threads=1 ..."


@pytest.mark.parametrize("name", ["empty", "render-stream"])
def test_bundle_fault_is_status_3(tmp_path, name):
    """A path that merely ends in the sub-command's word is a bundle like any other."""
    bundle = tmp_path / name
    bundle.mkdir()
    status, out, err, consumed = run(["render-stream", bundle, "--threads", "2"])
    assert (status, out, consumed) == (3, b"", 0)
    err = log(err)
    assert err[0] == TAG + f"warming up identity={bundle} threads=2 ..."
    assert err[-1].startswith(TAG + "FATAL: ")
    assert not any(ln.startswith(TAG + "colour-correct:") for ln in err)


# (processors, arguments, count before the split, count after it or None for no split line)
SPLIT_CASES = [
    (4, [], 4, 2),
    (2, [], 2, 1),
    (2, ["--threads", "6"], 6, 1),
    (4, ["--threads", "8"], 8, 2),
    (4, ["--threads", "2"], 2, None),
    (4, ["--threads", "1"], 1, None),
    (1, [], 1, None),
]


@pytest.mark.parametrize("cpus,args,before,after", SPLIT_CASES)
def test_two_interpreter_split_line(ferrule, split_bundle, cpus, args, before, after):
    if len(os.sched_getaffinity(0)) < cpus or ferrule.effective_cpu_count() < cpus:
        pytest.skip(f"needs {cpus} usable processors")
    h = Host("render-stream", split_bundle, *args, cpus=cpus)
    assert h.ready() == READY_PLAIN
    status, rest, err = h.finish()
    err = log(err)
    assert (status, rest) == (0, b"")
    assert err[0] == TAG + f"warming up identity={split_bundle} threads={before} ..."
    colour = next(i for i, ln in enumerate(err) if ln.startswith(TAG + "colour-correct:"))
    split = [ln for ln in err if "2-interpreter split" in ln]
    if after is None:
        assert split == []
    else:
        assert err[colour + 1] == TAG + f"2-interpreter split: threads {before} -> {after} (<= cores/2)"
        assert split == [err[colour + 1]]
    assert err[-2:] == [TAG + "ready 416x720 @20fps  model=shared-enc.tflite+identity.tflite", STDIN_CLOSED]


@pytest.mark.parametrize("last_is_good", [True, False])
def test_last_engine_option_is_used(tmp_path, split_bundle, last_is_good):
    """A two-artifact bundle without its shared encoder finds it only through --engine."""
    bundle, engine, empty, home = (tmp_path / n for n in ("bundle", "engine", "empty", "home"))
    for d in (bundle, engine, empty, home):
        d.mkdir()
    for name in ("identity.tflite", "canon.bin"):
        shutil.copy(split_bundle / name, bundle / name)
    shutil.copy(split_bundle / "shared-enc.tflite", engine / "shared-enc.tflite")
    sha = hashlib.sha256((engine / "shared-enc.tflite").read_bytes()).hexdigest()
    (bundle / "manifest.json").write_text(json.dumps({"dependencies": [{"id": "shared-enc", "sha256": sha}]}))
    engines = [empty, engine] if last_is_good else [engine, empty]
    env = {k: v for k, v in os.environ.items() if k not in ("MARLOW2_SHARED_ENC", "MARLOW2_ENGINE_DIR")}
    env.update(HOME=str(home), VORLANE_DEPS_DIR=str(home / "deps"))
    status, out, err, _ = run(["render-stream", bundle, "--engine", engines[0], "--engine", engines[1],
                               "--threads", "1"], env=env)
    err = log(err)
    if last_is_good:
        assert (status, out) == (0, READY_PLAIN)
        assert any(ln.endswith(f"via engine dir {engine}") for ln in err)
    else:
        assert (status, out) == (3, b"")
        assert err[-1].startswith(TAG + "FATAL: ")
