"""A Ctrl-C that lands anywhere on the event loop's thread of a live program, made to land
there by a profiler (`live_landing.py`), on asyncio's loop and on uvloop's: the program gets its
KeyboardInterrupt within seconds, nothing is printed besides, and no render host is left; the
SIGINT handlers that an avatar replaces while it lives, and those it leaves alone; the program's
own handler back once the last avatar is gone; and the program's handler taking the Ctrl-C where
the avatar cannot find the main task."""
import json
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from _support import with_signals

HERE = Path(__file__).resolve().parent


def landing(model, size, phase, place, loop):
    """What `live_landing.py` reports: (its records, its standard error)."""
    cmd = [sys.executable, str(HERE / "live_landing.py"), str(model), size, phase, place, loop]
    proc = subprocess.run(with_signals(cmd), capture_output=True, text=True,
                          timeout=120)  # a bound only a hang reaches
    records = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            records.update(json.loads(line))
    return records, proc.stderr


# The creation of an m2 avatar runs on the loop's thread what a calder1 one runs there (the
# model loads on a thread of the executor's), and it is the slowest to repeat. On uvloop's loop
# the avatar runs the same code as on asyncio's: its streams show what differs.
@pytest.mark.parametrize("kind, phase, loop", [
    ("calder1", "create", "asyncio"), ("calder1", "stream", "asyncio"),
    ("calder1", "end", "asyncio"), ("m2", "stream", "asyncio"), ("m2", "end", "asyncio"),
    ("calder1", "stream", "uvloop"), ("m2", "stream", "uvloop")])
def test_a_ctrl_c_landing_anywhere_on_the_loop_ends_a_live_program(tmp_path, combined_bundle,
                                                                     kind, phase, loop):
    """At each Python function that runs on the loop's thread in the phase (the avatar's
    creation, its utterance's pictures, its end of speech and the shutdown of `async with`),
    one program each: the interrupt reaches the program, with nothing printed (no error ignored
    or never retrieved, no task destroyed), and the render host has ended. On Python 3.10 such
    an interrupt inside the loop lost a task's wake-up, and asyncio.run() waited for that task
    for ever; raised inside a task, it ended the avatar's own tasks with it. On uvloop's loop,
    whose `run_until_complete` stops the loop by a callback of its own, the main task was not
    found and the interrupt was lost."""
    if kind == "calder1":
        model, size = tmp_path / "c1.json", "None"
        model.write_text('{"engine": "calder1", "frame_width": 32, "frame_height": 24}')
    else:
        model, size = combined_bundle, "None"
    recorded, err = landing(model, size, phase, "record", loop)
    assert recorded["hosts"] == [] and not err, err
    places = recorded["places"]
    assert places
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda p: (p, *landing(model, size, phase, p, loop)), places))
    landed = [(place, r, err) for place, r, err in runs if r.get("landed")]
    # A place seen once may not come again in the same phase (a function of a thread's
    # hand-over, say): most do.
    assert len(landed) >= 0.8 * len(places), [p for p, r, _ in runs if not r.get("landed")]
    for place, r, err in landed:
        assert (r["outcome"], r["hosts"], err) == ("interrupted", [], ""), (place, r, err)


HOLDING = textwrap.dedent("""
    import asyncio, gc, json, signal, sys, weakref
    from vorlane import AsyncAvatar, ModelLoadError

    model, bad = sys.argv[1], sys.argv[2]

    def own(signum, frame):
        pass

    found = {"default": signal.default_int_handler, "own": own, "ignored": signal.SIG_IGN}[
        sys.argv[3]]
    signal.signal(signal.SIGINT, found)
    seen = []

    def note():
        seen.append(signal.getsignal(signal.SIGINT) is found)

    async def main():
        global found
        found = signal.getsignal(signal.SIGINT)  # Python 3.11 on: asyncio.run()'s in place of
        # Python's own
        first = await AsyncAvatar.create(model_path=model, output_size=None)
        second = await AsyncAvatar.create(model_path=model, output_size=None)
        dropped = await AsyncAvatar.create(model_path=model, output_size=None)
        note()
        try:
            await AsyncAvatar.create(model_path=bad)
        except ModelLoadError:
            pass
        note()
        await first.shutdown()
        note()
        gone = weakref.ref(dropped)
        del dropped  # it holds the handler no more, once collected
        while gone() is not None:  # the thread that loaded it lets go of it soon
            gc.collect()
            await asyncio.sleep(0.01)
        second.cleanup()
        note()

    asyncio.run(main())
    print(json.dumps(seen))
""")


@pytest.mark.parametrize("found", ["default", "own", "ignored"])
def test_the_avatar_holds_sigint_only_in_place_of_pythons_own_handler(make_model, found):
    """Python's own handler is replaced while an avatar lives, by the first avatar created, and
    put back once the last has been shut down, cleaned up or dropped (one whose creation failed
    holds nothing); a handler of the program's own, or an ignored SIGINT, is left as it is
    throughout. (Run by a program of its own, where no avatar of another test lives.)"""
    bad = make_model(samples_per_tick=0, name="bad.json")
    proc = subprocess.run([sys.executable, "-c", HOLDING, str(make_model()), str(bad), found],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    own_or_ignored = found != "default"
    assert json.loads(proc.stdout) == [own_or_ignored] * 3 + [True]


# The start of the programs below: `handler()` names the SIGINT handler in place, as "avatar"
# (the avatar's), "python" (Python's own), "runner" (the one that an asyncio.Runner makes for the
# run going on: what asyncio.run() puts in place from Python 3.11 on) or what else it is.
NAMED = """
    import asyncio, functools, signal

    def handler():
        h = signal.getsignal(signal.SIGINT)
        if h is signal.default_int_handler:
            return "python"
        if getattr(h, "__name__", "") == "_sigint_to_main_task":
            return "avatar"
        if isinstance(h, functools.partial) and h.func.__name__ == "_on_sigint":
            current = asyncio.current_task() if asyncio._get_running_loop() else None
            return "runner" if h.keywords["main_task"] is current else "stale"
        return repr(h)
"""
HANDED_BACK = textwrap.dedent(NAMED + """
    import gc, json, sys, weakref
    import uvloop
    from vorlane import AsyncAvatar

    model, how, loop = sys.argv[1], sys.argv[2], sys.argv[3]
    run = uvloop.run if loop == "uvloop" else asyncio.run
    seen = {}

    async def dropped():
        a = await AsyncAvatar.create(model_path=model, output_size=None)
        seen["held"] = handler()
        gone = weakref.ref(a)
        del a
        while gone() is not None:  # the thread that loaded it lets go of it soon
            gc.collect()
            await asyncio.sleep(0.01)

    async def interrupted(name):
        try:
            signal.raise_signal(signal.SIGINT)
            await asyncio.sleep(5)
        finally:
            seen[name] = handler()

    def interrupt(name, go):
        try:
            go()
            seen[name + " ended"] = "finished"
        except KeyboardInterrupt:
            seen[name + " ended"] = "interrupted"
        seen[name + " after"] = handler()

    if how == "drop":  # a Ctrl-C in the run where the avatar was dropped
        async def main():
            await dropped()
            seen["dropped"] = handler()
            await interrupted("ctrl-c")
        interrupt("run", lambda: run(main()))
    elif how == "drop, then a run":  # a Ctrl-C in the next run
        run(dropped())
        seen["between"] = handler()
        interrupt("next", lambda: run(interrupted("ctrl-c")))
    elif how == "thread":
        async def main():
            a = await AsyncAvatar.create(model_path=model, output_size=None)
            seen["held"] = handler()
            await asyncio.to_thread(a.cleanup)
            for _ in range(3):
                await asyncio.sleep(0)
            seen["cleaned up"] = handler()
        run(main())
        seen["after"] = handler()
    else:  # a Runner reused: made in one run, shut down in the next
        async def make():
            return await AsyncAvatar.create(model_path=model, output_size=None)
        async def shut(a):
            seen["held"] = handler()
            await a.shutdown()
            seen["shut down"] = handler()
            await interrupted("ctrl-c")
        async def later():
            seen["next run"] = handler()
        with asyncio.Runner(loop_factory=uvloop.new_event_loop if loop == "uvloop" else None) as r:
            a = r.run(make())
            interrupt("shut", lambda: r.run(shut(a)))
            r.run(later())
        seen["after"] = handler()
    print(json.dumps(seen))
""")
PROGRAMS = "runner" if sys.version_info >= (3, 11) else "python"  # asyncio.run()'s handler


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
@pytest.mark.parametrize("how, expected", [
    ("drop", {"held": "avatar", "dropped": "avatar", "ctrl-c": PROGRAMS,
              "run ended": "interrupted", "run after": "python"}),
    ("drop, then a run", {"held": "avatar", "between": "avatar", "ctrl-c": PROGRAMS,
                          "next ended": "interrupted", "next after": "python"}),
    ("thread", {"held": "avatar", "cleaned up": PROGRAMS, "after": "python"}),
    pytest.param("runner", {"held": "avatar", "shut down": "runner", "ctrl-c": "runner",
                            "shut ended": "interrupted", "shut after": "python",
                            "next run": "runner", "after": "python"},
                 marks=pytest.mark.skipif(sys.version_info < (3, 11),
                                          reason="asyncio.Runner is Python 3.11's")),
])
def test_the_programs_handler_is_back_once_the_last_avatar_is_gone(make_model, how, expected,
                                                                   loop):
    """The handler that the program would have without an avatar comes back, on asyncio's loop
    and on uvloop's: after an avatar dropped without a shutdown (which runs no code), at the
    next Ctrl-C, which that handler then handles (in that run, or in the next, where it is the
    next run's); after a clean-up on a worker thread, from the avatar's event loop; and on a
    Runner reused, at the shutdown in its next run, where it is the Runner's handler for that
    run (not Python's own, which would raise inside the loop), and Python's own once that run
    has ended, so that the Runner's next run puts its own in place. (Each in a program of its
    own, where no avatar of another test lives.)"""
    proc = subprocess.run(with_signals([sys.executable, "-c", HANDED_BACK, str(make_model()),
                                        how, loop]),
                          capture_output=True, text=True, timeout=120)
    assert (proc.returncode, proc.stderr) == (0, "")
    assert json.loads(proc.stdout) == expected


# A live program streaming on a calder1 avatar, ended by a Ctrl-C; it prints which handler was
# in place while the avatar lived, and how it ended. argv[2] hides an internal of asyncio's that
# the avatar leans on (made before the avatar's module is imported, or after where the avatar
# would hold on to the real one); argv[4] says when the Ctrl-C comes: from a callback of the
# loop while the stream runs, or raised by `main()` just before it returns with the stream
# running (so that its main task has ended when the loop comes to the cancel).
STANDING_ASIDE = textwrap.dedent(NAMED + """
    import json, os, sys, types

    model, hidden, loop, when = sys.argv[1:5]
    if hidden == "_callbacks":  # tasks whose done callbacks are not where they were
        class Task(asyncio.Task):
            _callbacks = ()  # asyncio's own reprs read it
        asyncio.Task = asyncio.tasks.Task = Task  # uvloop takes asyncio.Task as it is imported

    import numpy as np
    import uvloop
    from vorlane import AsyncAvatar

    if hidden == "_run_until_complete_cb":  # another callback stops asyncio's loop
        cb = asyncio.base_events._run_until_complete_cb
        asyncio.base_events._run_until_complete_cb = types.FunctionType(
            cb.__code__, cb.__globals__, cb.__name__)
    elif hidden == "_on_sigint":  # a Runner's handler made of another method
        on_sigint = asyncio.Runner._on_sigint

        def _on_sigint(self, *args, **kwargs):
            return on_sigint(self, *args, **kwargs)
        asyncio.Runner._on_sigint = _on_sigint
    seen = {}

    async def consume(a):
        async for frame in a.run():
            seen["frames"] = seen.get("frames", 0) + 1

    async def main():
        a = await AsyncAvatar.create(model_path=model, output_size=None)
        seen["handler"] = handler()
        consumer = asyncio.create_task(consume(a))
        await a.push_audio(np.zeros(16000, np.int16).tobytes(), 16000)
        while not seen.get("frames"):
            await asyncio.sleep(0.01)
        if when == "return":
            signal.raise_signal(signal.SIGINT)
            return
        asyncio.get_running_loop().call_later(0.05, os.kill, os.getpid(), signal.SIGINT)
        try:
            await asyncio.sleep(30)
        finally:
            await a.shutdown()

    try:
        (uvloop.run if loop == "uvloop" else asyncio.run)(main())
        seen["ended"] = "finished"
    except KeyboardInterrupt:
        seen["ended"] = "interrupted"
    seen["after"] = handler()
    print(json.dumps(seen))
""")
RUNNERS = pytest.mark.skipif(sys.version_info < (3, 11), reason="asyncio.Runner is Python 3.11's")


@pytest.mark.parametrize("hidden, loop, when", [
    ("", "asyncio", "return"), ("", "uvloop", "return"),
    ("_run_until_complete_cb", "asyncio", "stream"),
    ("_callbacks", "asyncio", "stream"), ("_callbacks", "uvloop", "stream"),
    pytest.param("_on_sigint", "asyncio", "stream", marks=RUNNERS),
    pytest.param("_on_sigint", "uvloop", "stream", marks=RUNNERS)])
def test_where_the_main_task_is_not_found_the_programs_handler_takes_the_ctrl_c(make_model,
                                                                               hidden, loop,
                                                                               when):
    """A Ctrl-C ends the program with its KeyboardInterrupt alone, on asyncio's loop and on
    uvloop's, also where the avatar cannot find the main task to cancel: one that ended as the
    signal came (the stop of the loop that its end scheduled must not end asyncio.run()'s
    clean-up early; uvloop queues its stop as a callback of its own), or one of a Python that
    moved what the avatar looks for (the callback with which `run_until_complete` stops the loop,
    a task's done callbacks), where the program's handler takes the signal as it would have
    without an avatar. A Runner's handler that the avatar does not know is left in place."""
    proc = subprocess.run(with_signals([sys.executable, "-c", STANDING_ASIDE, str(make_model()),
                                        hidden, loop, when]),
                          capture_output=True, text=True, timeout=120)  # only a hang reaches it
    seen = json.loads(proc.stdout)
    assert proc.stderr == ""
    # An avatar never shut down leaves its handler in place (nothing runs at its drop).
    assert (seen["ended"], seen["after"]) == ("interrupted",
                                              "avatar" if when == "return" else "python")
    assert seen["handler"] == ("runner" if hidden == "_on_sigint" else "avatar")


# A SIGINT that the kernel gives to a thread other than the main one (as it may, when the main
# thread has another signal pending): here sent to a thread of the program's own, as the event
# loop sleeps with nothing to do until a timer a minute away.
ELSEWHERE = textwrap.dedent("""
    import asyncio, signal, sys, threading, time
    from vorlane import AsyncAvatar

    def ctrl_c_to_this_thread():
        time.sleep(0.5)  # the loop sleeps in its selector by then
        signal.pthread_kill(threading.get_ident(), signal.SIGINT)

    async def main():
        async with await AsyncAvatar.create(model_path=sys.argv[1], output_size=None):
            threading.Thread(target=ctrl_c_to_this_thread).start()
            await asyncio.sleep(60)

    if sys.argv[2] == "uvloop":
        import uvloop
        uvloop.run(main())
    else:
        asyncio.run(main())
""")


@pytest.mark.parametrize("loop", ["asyncio", "uvloop"])
def test_a_ctrl_c_given_to_another_thread_wakes_the_sleeping_loop(make_model, loop):
    """The main thread runs Python's signal handlers, and Python tells it of a signal that came
    to another thread only as it runs Python code: the avatar has its loop woken, so that the
    program ends at once with its KeyboardInterrupt rather than as its loop's next timer fires
    (a minute later, past this test's bound)."""
    proc = subprocess.run(with_signals([sys.executable, "-c", ELSEWHERE, str(make_model()), loop]),
                          capture_output=True, text=True, timeout=30)  # a bound only a hang reaches
    assert proc.returncode != 0 and proc.stderr.splitlines()[-1:] == ["KeyboardInterrupt"], \
        proc.stderr
