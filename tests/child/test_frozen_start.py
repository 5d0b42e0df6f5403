"""A render host start that stalls before its program runs (its exec held for good by a seccomp
gate, as a child stopped before its exec or frozen in its cgroup stays): a live avatar's stop
or model change during it ends without waiting for the producer, the stalled child is killed
and reaped, the next utterance renders on a new host, and nothing is left after `shutdown()`;
a program's `render()` on the main thread, whose host start stalled so, ends at a Ctrl-C, and
leaves nothing either."""
import json
import subprocess
import sys
from pathlib import Path

import pytest

import _seccomp

TESTS = Path(__file__).resolve().parent.parent

pytestmark = pytest.mark.skipif(_seccomp.supported() is not None,
                                reason=str(_seccomp.supported()))

# argv: the tests' folder, the demo bundle, "stop" or "set_model". Speaks an utterance; kills
# the host while the stream is idle, so that the next utterance starts a new one, whose exec the
# gate holds; then stops or changes the model, and speaks once more. Prints what it saw.
LIVE = """
import sys
sys.path.insert(0, sys.argv[1])
from _seccomp import ExecGate
gate = ExecGate()  # before anything starts a thread

import asyncio, json, os, signal, time
import numpy as np
from vorlane._avatar import AsyncAvatar
from _support import children_running, gone_within, utterance_pictures

bundle, ending = sys.argv[2:]
speech = (np.sin(np.arange(32000) / 5) * 20000).astype(np.int16).tobytes()

async def said(a):
    await a.push_audio(speech, 16000)
    return len(await utterance_pictures(a))

async def main():
    seen = {}
    a = await AsyncAvatar.create(model_path=bundle, output_size=None)
    try:
        seen["first"] = await said(a)
        host = a._runtime._host
        os.kill(host.pid, signal.SIGKILL)
        seen["killed host gone"] = gone_within(host.pid, 30.0)
        gate.hold_next()
        await a.push_audio(speech, 16000)
        loop = asyncio.get_running_loop()
        seen["held"] = await loop.run_in_executor(None, gate.held.wait, 60.0)
        producer = a._producer_task
        start = time.monotonic()
        if ending == "stop":
            await a.stop()
        else:
            await a.set_model(bundle)
        seen["took"] = time.monotonic() - start
        # The producer ended by itself, its engine call failed at once: the ending did not wait
        # out its time for the producer and cancel it.
        seen["producer ended by itself"] = producer.done() and not producer.cancelled()
        seen["stalled child gone"] = gone_within(gate.held_pid, 10.0)
        seen["next"] = await said(a)
    finally:
        await a.shutdown()
    seen["left"] = children_running()
    return seen

print(json.dumps(asyncio.run(main())))
"""


@pytest.mark.parametrize("ending", ["stop", "set_model"])
def test_an_ending_during_a_stalled_host_start_abandons_it(combined_bundle, ending):
    done = subprocess.run([sys.executable, "-c", LIVE, str(TESTS), str(combined_bundle), ending],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    took = seen.pop("took")
    assert seen == {"first": 40, "killed host gone": True, "held": True,
                    "producer ended by itself": True, "stalled child gone": True, "next": 40,
                    "left": []}
    assert took < 4.0, took  # a bound that only a wait for the stalled start reaches


# argv: the tests' folder, the demo bundle. Opens the avatar, kills its host, and renders, which
# starts a new host, whose exec the gate holds; a Ctrl-C comes once it is held. Prints what it
# saw.
OFFLINE = """
import sys
sys.path.insert(0, sys.argv[1])
from _seccomp import ExecGate
gate = ExecGate()  # before anything starts a thread

import json, os, signal, threading
import numpy as np
import vorlane
from _support import children_running, gone_within

def interrupt():
    seen["held"] = gate.held.wait(60.0)
    os.kill(os.getpid(), signal.SIGINT)

seen = {}
with vorlane.open(sys.argv[2]) as avatar:
    host = avatar._engine._host
    os.kill(host.pid, signal.SIGKILL)
    seen["killed host gone"] = gone_within(host.pid, 30.0) and host.dead()
    gate.hold_next()
    threading.Thread(target=interrupt).start()
    try:
        list(avatar.render(np.zeros(16000, np.int16)))
        seen["render"] = "rendered"
    except KeyboardInterrupt:
        seen["render"] = "interrupted"
    seen["stalled child gone"] = gone_within(gate.held_pid, 10.0)
seen["left"] = children_running()
print(json.dumps(seen))
"""


def test_a_ctrl_c_ends_a_render_whose_host_start_stalled(combined_bundle):
    done = subprocess.run([sys.executable, "-c", OFFLINE, str(TESTS), str(combined_bundle)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {"killed host gone": True, "held": True,
                                       "render": "interrupted", "stalled child gone": True,
                                       "left": []}
