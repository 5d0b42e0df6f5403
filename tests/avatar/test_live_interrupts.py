"""A Ctrl-C that lands anywhere on the event loop's thread of a live program, made to land
there by a profiler (`live_landing.py`): the program gets its KeyboardInterrupt within
seconds, nothing is printed besides, and no render host is left; and the SIGINT handlers that
an avatar replaces while it lives, and those it leaves alone."""
import json
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from _support import with_signals

HERE = Path(__file__).resolve().parent


def landing(model, size, phase, place):
    """What `live_landing.py` reports: (its records, its standard error)."""
    cmd = [sys.executable, str(HERE / "live_landing.py"), str(model), size, phase, place]
    proc = subprocess.run(with_signals(cmd), capture_output=True, text=True,
                          timeout=120)  # a bound only a hang reaches
    records = {}
    for line in proc.stdout.splitlines():
        if line.startswith("{"):
            records.update(json.loads(line))
    return records, proc.stderr


# The creation of an m2 avatar runs on the loop's thread what a calder1 one runs there (the
# model loads on a thread of the executor's), and it is the slowest to repeat.
@pytest.mark.parametrize("kind, phase", [("calder1", "create"), ("calder1", "stream"),
                                         ("calder1", "end"), ("m2", "stream"), ("m2", "end")])
def test_a_ctrl_c_landing_anywhere_on_the_loop_ends_a_live_program(tmp_path, combined_bundle,
                                                                     kind, phase):
    """At each Python function that runs on the loop's thread in the phase (the avatar's
    creation, its utterance's pictures, its end of speech and the shutdown of `async with`),
    one program each: the interrupt reaches the program, with nothing printed (no error ignored
    or never retrieved, no task destroyed), and the render host has ended. On Python 3.10 such
    an interrupt inside the loop lost a task's wake-up, and asyncio.run() waited for that task
    for ever; raised inside a task, it ended the avatar's own tasks with it."""
    if kind == "calder1":
        model, size = tmp_path / "c1.json", "None"
        model.write_text('{"engine": "calder1", "frame_width": 32, "frame_height": 24}')
    else:
        model, size = combined_bundle, "None"
    recorded, err = landing(model, size, phase, "record")
    assert recorded["hosts"] == [] and not err, err
    places = recorded["places"]
    assert places
    with ThreadPoolExecutor(2) as pool:
        runs = list(pool.map(lambda p: (p, *landing(model, size, phase, p)), places))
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
