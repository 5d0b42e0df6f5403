"""How a live stream ends when the program does not end it the avatar's way: its tasks end at
once when cancelled, however full the output queue, so that `asyncio.run()` ends however the
program's main coroutine ends (with its own error or interrupt), and no render host outlives the
program; and `shutdown()`, `async with` and `set_model()` return once the render host they end
has exited, waited for without holding up the event loop."""
import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from vorlane import _avatar
from vorlane._avatar import AsyncAvatar
from vorlane._marlow2 import _client
from _support import with_signals

OUT = (40, 30)


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [None, OUT])
async def test_a_producer_cancelled_before_a_full_output_queue_ends_at_once(avatar_on, make_tone,
                                                                            until, output_size):
    """As `asyncio.run()` cancels the tasks left when the program's main coroutine ends: nobody
    reads the output queue any more, and the producer's end of the stream does not wait for
    room there."""
    a = await avatar_on(output_size=output_size)
    await a.push_audio(make_tone([0.5] * 40).tobytes(), 16000)
    frames = a.run()
    await frames.__anext__()
    await until(a._out_queue.full)
    producer = a._producer_task
    producer.cancel()
    await asyncio.wait((producer,), timeout=30.0)  # a bound only a hang reaches
    assert producer.cancelled()
    items = [a._out_queue.get_nowait() for _ in range(a._out_queue.qsize())]
    assert items[-1] is _avatar._STREAM_END  # a consumer that comes back ends


# The start of the programs below: `streaming()` makes an avatar whose stream runs and prints
# its render host.
STREAMING = """
    import asyncio, gc, signal, sys
    import numpy as np
    from vorlane import AsyncAvatar

    how, model, size = sys.argv[1], sys.argv[2], eval(sys.argv[3])

    async def streaming():
        a = await AsyncAvatar.create(model_path=model, output_size=size)
        speech = np.random.default_rng(1).standard_normal(48000) * 3000
        await a.push_audio(speech.astype(np.int16).tobytes(), 16000)
        frames = a.run()
        await frames.__anext__()  # the stream runs; from now on nothing reads it
        return a
"""

PROGRAM = textwrap.dedent(STREAMING + """
    async def main():
        a = await streaming()
        while not a._out_queue.full():
            await asyncio.sleep(0.01)
        print("host", getattr(getattr(a._runtime, "_host", None), "pid", None), flush=True)
        if how == "raise":
            raise RuntimeError("the program failed")
        if how == "interrupt":
            await asyncio.sleep(120)  # until the Ctrl-C

    if how == "abandon":  # a loop closed with its tasks left as they are: destroyed at exit
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()
    else:
        asyncio.run(main())
    print("ended", flush=True)
""")


def host_gone(pid, gone):
    deadline = time.monotonic() + 30
    while not gone(pid):
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


@pytest.mark.parametrize("how", ["return", "raise", "interrupt", "abandon"])
@pytest.mark.parametrize("kind", ["calder1", "composed"])
def test_a_program_that_drops_a_streaming_avatar_ends(tmp_path, combined_bundle, gone, how,
                                                      kind):
    if kind == "calder1":
        model, size = tmp_path / "c1.json", "None"
        model.write_text('{"engine": "calder1", "frame_width": 32, "frame_height": 24}')
    else:
        model, size = combined_bundle, "(64, 48)"
    proc = subprocess.Popen(with_signals([sys.executable, "-c", PROGRAM, how, str(model), size]),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        host = proc.stdout.readline().split()
        assert host[:1] == ["host"], proc.stderr.read()
        if how == "interrupt":
            proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)  # a bound only a hang reaches
        out, err = proc.stdout.read(), proc.stderr.read()  # what it printed is small
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    if how == "raise":
        assert proc.returncode == 1 and "RuntimeError: the program failed" in err, err
    elif how == "interrupt":
        assert proc.returncode in (-signal.SIGINT, 128 + signal.SIGINT), err
        assert "KeyboardInterrupt" in err
    else:
        assert (proc.returncode, out) == (0, "ended\n"), err
    assert "Exception ignored" not in err, err
    if host[1] != "None":
        assert host_gone(int(host[1]), gone)


CLOSED = textwrap.dedent(STREAMING + """
    from vorlane import RuntimeNotReadyError

    rounds = int(sys.argv[4])

    async def main(steps):
        a = await streaming()
        print("host", getattr(getattr(a._runtime, "_host", None), "pid", None), flush=True)
        if how != "running":  # an end under way, and a consumer that waits for it
            async def consume():
                try:
                    while True:
                        async for _ in a.run():
                            pass
                except RuntimeNotReadyError:  # shut down
                    pass
            asyncio.create_task(consume())
            await asyncio.sleep(0.05)
            asyncio.create_task(a.set_model(model) if how == "set_model" else getattr(a, how)())
        for _ in range(steps):  # the loop is left after as many of its steps
            await asyncio.sleep(0)

    for steps in range(rounds):
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main(steps))
        loop.close()  # the avatar's tasks are left as they are

    async def another():  # the avatar's tasks are collected while this loop runs
        gc.collect()
        await asyncio.sleep(0.1)
        gc.collect()

    asyncio.run(another())
    print("ended", flush=True)
""")


def printed_besides_destroyed_tasks(err):
    """What `err` holds besides asyncio's own reports of tasks destroyed while pending."""
    lines = err.splitlines()
    left = []
    for i, line in enumerate(lines):
        if line == "Task was destroyed but it is pending!":
            continue
        if line.startswith("task: <Task") and i and lines[i - 1].startswith("Task was destroyed"):
            continue
        left.append(line)
    return "\n".join(left)


@pytest.mark.parametrize("how", ["running", "stop", "set_model", "shutdown"])
@pytest.mark.parametrize("kind", ["calder1", "m2", "composed"])
def test_an_avatar_whose_loop_was_closed_under_it_prints_nothing(tmp_path, combined_bundle, gone,
                                                                 how, kind):
    """A loop closed under a running stream, or under a stop, a model change or a shutdown that
    a consumer which started `run()` again waits for, after each of its first steps in turn: its
    tasks, collected while another loop runs, end without touching their own loop (a queue's
    wait, the wake-up of those who wait for the stop or the change), and those destroyed before
    their first step leave no coroutine unstarted (reported as never awaited): nothing is
    printed but asyncio's own "Task was destroyed but it is pending!", and every render host
    ends with the program."""
    if kind == "calder1":
        model, size = tmp_path / "c1.json", "None"
        model.write_text('{"engine": "calder1", "frame_width": 32, "frame_height": 24}')
    else:
        model, size = combined_bundle, "None" if kind == "m2" else "(64, 48)"
    proc = subprocess.run([sys.executable, "-c", CLOSED, how, str(model), size, "6"],
                          capture_output=True, text=True, timeout=300)  # only a hang reaches it
    hosts = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith("host ")]
    assert (proc.returncode, proc.stdout.splitlines()[-1:]) == (0, ["ended"]), proc.stderr
    assert len(hosts) == 6
    assert printed_besides_destroyed_tasks(proc.stderr) == "", proc.stderr
    for host in hosts:
        if host != "None":
            assert host_gone(int(host), gone)


AT_EXIT = textwrap.dedent(STREAMING + """
    import os

    async def main():
        a = await streaming()
        print("host", a._runtime._host.pid, flush=True)

    asyncio.run(main())  # the avatar is never shut down: its host is closed at exit

    def interrupt_the_close(frame, event, arg):
        if event == "call" and frame.f_code.co_name == how:
            sys.setprofile(None)
            os.kill(os.getpid(), signal.SIGINT)

    sys.setprofile(interrupt_the_close)
""")


@pytest.mark.parametrize("place", ["_shut_down", "join"])
def test_a_ctrl_c_as_the_host_is_closed_at_exit_is_not_printed_as_lost(combined_bundle, gone,
                                                                       place):
    """A program that never shut its avatar down has its render host closed by the exit handler
    of the host's client; a Ctrl-C that lands there comes after the program's end: the close
    goes on, the host ends, and nothing is printed (an exit handler's interrupt is printed as
    "Exception ignored")."""
    proc = subprocess.run(with_signals([sys.executable, "-c", AT_EXIT, place,
                                        str(combined_bundle), "None"]),
                          capture_output=True, text=True, timeout=120)  # only a hang reaches it
    host = int(proc.stdout.split()[1])
    assert (proc.returncode, proc.stderr) == (0, "")
    assert host_gone(host, gone)


# An avatar lives on an event loop of a thread that the interpreter waits for as it exits; once
# the main thread has ended, it is shut down there.
AT_INTERPRETER_EXIT = textwrap.dedent("""
    import asyncio, sys, threading
    from vorlane import AsyncAvatar

    made = threading.Event()

    async def main():
        a = await AsyncAvatar.create(model_path=sys.argv[1], output_size=None)
        print("host", a._runtime._host.pid, flush=True)
        made.set()
        while threading.main_thread().is_alive():  # until the interpreter has begun to exit
            await asyncio.sleep(0.01)
        await a.shutdown()
        print("shut down", flush=True)

    def run():
        loop = asyncio.new_event_loop()
        loop.run_until_complete(main())
        loop.close()

    threading.Thread(target=run).start()
    made.wait()
""")


def test_a_shutdown_as_the_interpreter_exits_waits_for_the_host_quietly(combined_bundle, gone):
    """Python 3.12 starts no thread once the interpreter has begun to exit, so `shutdown()`
    cannot wait for the render host on a thread of its own there (it failed, printed by the
    thread that ran the loop): it looks from the event loop instead, and returns once the host
    has exited, with nothing printed."""
    proc = subprocess.run(with_signals([sys.executable, "-c", AT_INTERPRETER_EXIT,
                                        str(combined_bundle)]),
                          capture_output=True, text=True, timeout=120)  # only a hang reaches it
    host = int(proc.stdout.split()[1])
    assert (proc.returncode, proc.stdout.splitlines()[1:], proc.stderr) == (0, ["shut down"], "")
    assert gone(host)


@pytest.mark.asyncio
@pytest.mark.parametrize("end", ["shutdown", "async with", "set_model"])
async def test_the_render_host_has_exited_when_the_call_that_ends_it_returns(
        combined_bundle, gone, monkeypatch, end):
    """The host cannot end by itself (it is stopped), so the client kills it once its wait is
    over (shortened here to 0.5 s): the call returns only after that, and the event loop runs
    other tasks meanwhile."""
    monkeypatch.setattr(_client, "_CLOSE_WAIT_S", 0.5)
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    pid = a._runtime._host.pid
    ticks = 0

    async def tick():
        nonlocal ticks
        while True:
            await asyncio.sleep(0.01)
            ticks += 1
    ticker = asyncio.create_task(tick())
    os.kill(pid, signal.SIGSTOP)
    try:
        if end == "shutdown":
            await a.shutdown()
        elif end == "async with":
            async with a:
                pass
        else:
            await a.set_model(str(combined_bundle))
        assert gone(pid)
        assert ticks > 0
    finally:
        ticker.cancel()
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)
        await a.shutdown()
