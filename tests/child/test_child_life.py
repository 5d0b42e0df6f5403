"""`vorlane._child`: a child's descriptors, environment, process group and status; a program that
cannot run; a kill while it runs and once it has ended; a stop noted while the main thread
waits; a child dropped while it runs; the parent's children in a process made with fork; and
what is known of a child where the process ignores SIGCHLD or reaps its children itself."""
import gc
import json
import os
import signal
import subprocess
import sys

import pytest

from _support import gone_within, with_sigchld
from vorlane import _child, _stops


# Reads a line, then tells it, its environment's NAME, its descriptors, whether its process
# group is its own and what its descriptor 3 is; exits with status 5.
TELLER = """\
read line
printf '%s|%s|' "$line" "$NAME"
ls /proc/$$/fd | tr '\\n' ' '
group=$(cut -d' ' -f5 /proc/$$/stat)
printf '|%s|' "$([ "$group" = $$ ] && echo own)"
readlink /proc/$$/fd/3
echo oops >&2
exit 5
"""


def test_a_child_has_its_streams_environment_group_and_status():
    leak = os.open(os.devnull, os.O_RDONLY)
    os.set_inheritable(leak, True)  # no descriptor of this process reaches the child
    try:
        child = _child.Child(["sh", "-c", TELLER], "wrrn", new_group=True,
                             env={"NAME": "vorlane", "PATH": os.environ["PATH"]})
        stdin, stdout, stderr, null = child.pipes
        assert null is None
        stdin.write(b"hello\n")
        stdin.close()
        assert stdout.read() == b"hello|vorlane|0 1 2 3 |own|/dev/null\n"
        assert stderr.read() == b"oops\n"
        assert child.wait() and child.poll()
        assert (child.returncode, child.error) == (5, None) and child.pid > 0
    finally:
        os.close(leak)
        for pipe in child.pipes:
            if pipe is not None:
                pipe.close()


@pytest.mark.parametrize("kind, error", [("missing", FileNotFoundError),
                                         ("not executable", PermissionError)])
def test_a_program_that_cannot_run_is_the_childs_error(tmp_path, kind, error):
    program = tmp_path / "prog"
    if kind == "not executable":
        program.write_text("#!/bin/sh\n")
    child = _child.Child([str(program)], "nr")
    assert child.pipes[1].read() == b""  # its end comes with the failed start
    assert child.wait(10.0)
    assert child.returncode is None and isinstance(child.error, error)
    assert child.error.filename == str(program)
    child.pipes[1].close()


def test_a_kill_ends_a_running_child_and_spares_one_that_ended():
    running = _child.Child(["sleep", "60"], "")
    running.kill()
    assert running.wait(10.0) and running.returncode == -signal.SIGKILL
    ended = _child.Child(["true"], "")
    assert ended.wait(10.0)
    ended.kill()
    assert ended.returncode == 0


def test_a_stop_noted_ends_a_wait_on_the_main_thread():
    child = _child.Child(["sleep", "60"], "")
    _stops.note(signal.SIGINT)
    try:
        with pytest.raises(KeyboardInterrupt):
            child.wait()
    finally:
        _stops.forget()
        child.end()
    assert child.returncode == -signal.SIGKILL


def test_a_child_dropped_while_it_runs_is_killed_and_reaped():
    child = _child.Child(["sleep", "60"], "r")
    pid = child.pid
    del child
    gc.collect()
    assert gone_within(pid, 10.0)


# Forks while a child runs: the forked process kills and looks at the parent's child, which is
# not its own; the parent then looks at it, and kills it. Prints what each saw.
FORKED = """
import json, os
from vorlane import _child
child = _child.Child(["sleep", "60"], "")
child.wait(0.2)  # its start has settled
forked = os.fork()
if forked == 0:
    child.kill()
    os._exit(0 if child.poll() and child.wait(0) and child.returncode is None else 1)
_, status = os.waitpid(forked, 0)
running = not child.poll()
child.kill()
print(json.dumps([os.waitstatus_to_exitcode(status), running, child.wait(10.0),
                  child.returncode]))
"""


def test_a_forked_process_never_signals_nor_reaps_its_parents_child():
    done = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    # There it counts as ended, its status unknown; here it ran on until killed.
    assert json.loads(done.stdout) == [0, True, True, -signal.SIGKILL]


# Starts a child that exits with status 3 while the main thread sleeps (where a SIGCHLD handler
# runs), waits for it and kills it; prints what it saw.
STATUS = """
import json, signal, time
from vorlane import _child
child = _child.Child(["sh", "-c", "exit 3"], "")
time.sleep(0.5)
ended = child.wait(10.0)
child.kill()  # it has ended: nothing is sent, whoever reaped it
print(json.dumps([ended, child.returncode, child.error is None,
                  signal.getsignal(signal.SIGCHLD) in (signal.SIG_IGN, signal.SIG_DFL)]))
"""


@pytest.mark.parametrize("how, status", [("default", 3), ("ignored", None), ("reaping", None)])
def test_a_childs_status_is_known_unless_someone_else_reaped_it(how, status):
    done = subprocess.run(with_sigchld([sys.executable, "-c", STATUS], how),
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == [True, status, True, how != "reaping"]
