"""A program's Ctrl-C while a call of the package runs on the main thread (`vorlane.open()`, a
render, each step of an iterated one, the closing of an avatar): noted, and handed to the
program's handler at the package's check points and as the call ends, so that it never lands
inside the package's critical sections (between a lock's taking and its letting go); where the
handler is not a Python callable, or off the main thread, nothing changes."""
import json
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from _support import with_signals

HERE = Path(__file__).resolve().parent
# From the signal to the program's KeyboardInterrupt: a slice and a clean-up take well under a
# second; only a wait that no check point cuts comes near this.
_BOUND_S = 10.0


def run(program, *args, timeout):
    """`program` run with these arguments under Python's own SIGINT handler: (its standard
    error, the JSON records it printed); it must exit with status 0."""
    proc = subprocess.run(with_signals([sys.executable, str(HERE / program), *map(str, args)]),
                          capture_output=True, text=True, timeout=timeout)
    records = [json.loads(line) for line in proc.stdout.splitlines() if line.startswith("{")]
    assert proc.returncode == 0, (records, proc.stderr)
    return proc.stderr, records


# Where each step's own lock is: the render host client's condition.
@pytest.mark.parametrize("phase, client", [("open", "__init__"), ("mp4", "take"),
                                           ("frames", "take"), ("close", "fail")])
def test_a_ctrl_c_where_a_with_of_the_package_takes_or_lets_go_of_a_lock_ends_the_call(
        tmp_path, combined_bundle, phase, client):
    """At each place where a `with` of the package on the main thread has taken a lock whose
    context manager is Python code (its `__enter__` returns), or is about to let it go (its
    `__exit__` is called), during `vorlane.open()`, a render to MP4, an iterated render and the
    closing of the demo avatar, one run each: the program gets its KeyboardInterrupt within
    seconds, nothing is printed as lost, no render host nor thread of its client is left, the
    program's handler is back, and a render afterwards works. Before, the interrupt landed
    there and left the lock held: the client's threads, and the closing that waits for them,
    waited for ever."""
    err, [recorded] = run("with_landing.py", phase, combined_bundle, tmp_path / "record",
                          timeout=120)
    places = recorded["places"]
    assert recorded["outcome"] == "finished", (recorded, err)
    assert any(f"_client.py:{client}:" in p for p in places), places
    shares = [places[0::2], places[1::2]]
    with ThreadPoolExecutor(2) as pool:
        outs = list(pool.map(lambda n: run("with_landing.py", phase, combined_bundle,
                                           tmp_path / str(n), *shares[n], timeout=600),
                             range(2)))
    for share, (err, records) in zip(shares, outs):
        runs = [r for r in records if "place" in r]
        assert [r["place"] for r in runs] == share, (runs, err)
        for r in runs:
            assert r["landed"] and r["outcome"] == "interrupted", r
            assert r["took"] < _BOUND_S and r["handler"], r
            assert r["hosts"] == [] and r["threads"] == [], r
        assert {"unraisable": []} in records and "Exception ignored" not in err, err
        assert {"after": "rendered"} in records, (records, err)


def test_sigint_is_deferred_only_where_its_handler_is_python_code_on_the_main_thread(tmp_path):
    """Seen from the program's code that the package calls (the opening, the audio iterable,
    the engine's close), during an iterated render and one to MP4: Python's own handler and
    the program's are deferred, and back afterwards; SIG_IGN, SIG_DFL and the command line's
    handler are left as they are, and so is Python's on another thread. A child forked by
    another thread meanwhile has the program's handler; one forked by the main thread inside
    the call goes on inside it, deferred."""
    err, [report] = run("deferral.py", "handlers", tmp_path, timeout=120)
    assert report == {
        "python": {"inside": ["deferred"], "after": "python"},
        "own": {"inside": ["deferred"], "after": "own"},
        "ignored": {"inside": ["ignored"], "after": "ignored"},
        "default": {"inside": ["default"], "after": "default"},
        "command": {"inside": ["command"], "after": "command"},
        "thread": {"inside": ["python"], "after": "python"},
        "forked": {"inside": ["deferred"], "after": "python", "forked": ["python", "deferred"]},
    }, err
    assert "Exception ignored" not in err, err


def test_each_sigint_noted_goes_to_the_programs_handler_at_the_next_check_point(tmp_path):
    """Two SIGINTs sent as the audio iterable gives its second piece: the iterable goes on,
    and the program's handler gets both at the render's next check point (after the next
    frame), not inside the program's own code. A handler that only counts them leaves the
    render to run whole; Python's own raises there, so the render ends with its engine's
    stream interrupted, and only one KeyboardInterrupt comes."""
    err, [report] = run("deferral.py", "hand-over", tmp_path, timeout=120)
    assert report["counting"] == {"calls inside": 0, "calls": 2, "went on": True, "frames": 6,
                                  "at": None, "within": None, "interrupts": 0,
                                  "after": "counting"}, err
    raising = report.pop("raising")
    assert raising.pop("at").startswith("_stops.py:"), raising
    assert raising == {"calls inside": 0, "calls": 0, "went on": True, "frames": 2,
                       "within": None, "interrupts": 1, "after": "python"}, err


@pytest.mark.parametrize("case", ["key-lock", "unfold", "entry-lock", "finishing", "close"])
def test_a_ctrl_c_while_the_main_thread_waits_in_a_call_comes_at_the_next_check_point(
        tmp_path, combined_bundle, case):
    """SIGINT while `vorlane.open()` waits for another thread's unfolding of the same avatar
    file, for its own unfolding, for a sweep's lock on the entry, or while a render waits for
    the finishing thread or the closing of an avatar for a render host that does not end by
    itself: the KeyboardInterrupt is raised at the package's check point in that wait, within
    a slice, the program's handler is back, and no temporary entry nor render host is left."""
    err, [r] = run("deferral.py", "wait", case, tmp_path, combined_bundle, timeout=120)
    assert r["outcome"] == "interrupted" and r["at"].startswith("_stops.py:"), (r, err)
    assert r["took"] < _BOUND_S, r
    assert (r["handler"], r["left"], r["hosts"]) == ("python", [], []), r
    assert "Exception ignored" not in err, err
