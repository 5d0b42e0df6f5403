"""A Ctrl-C that lands anywhere on the event loop's thread of a live program, made to land
there by a profiler (`live_landing.py`): the program gets its KeyboardInterrupt within
seconds, nothing is printed besides, and no render host is left; and the SIGINT handlers that
an avatar replaces while it lives, and those it leaves alone."""
import json
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from _support import with_signals
from vorlane import AsyncAvatar, ModelLoadError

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


def _own_handler(signum, frame):
    pass


@pytest.mark.asyncio
@pytest.mark.parametrize("found", [signal.default_int_handler, _own_handler, signal.SIG_IGN])
async def test_the_avatar_holds_sigint_only_in_place_of_pythons_own_handler(make_model, found):
    """Python's own handler is replaced while an avatar lives, by the first avatar created, and
    put back once the last has been shut down or cleaned up, or its creation failed; a handler of
    the program's own, or an ignored SIGINT, is left as it is throughout."""
    before = signal.signal(signal.SIGINT, found)
    try:
        first = await AsyncAvatar.create(model_path=str(make_model()), output_size=None)
        second = await AsyncAvatar.create(model_path=str(make_model()), output_size=None)
        held = signal.getsignal(signal.SIGINT)
        assert (held is found) == (found is not signal.default_int_handler)
        with pytest.raises(ModelLoadError):
            await AsyncAvatar.create(model_path=str(make_model(samples_per_tick=0, name="bad")))
        await first.shutdown()
        assert signal.getsignal(signal.SIGINT) is held
        second.cleanup()
        assert signal.getsignal(signal.SIGINT) is found
    finally:
        signal.signal(signal.SIGINT, before)
