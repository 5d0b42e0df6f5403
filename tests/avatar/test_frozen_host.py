"""A render host that stopped answering (SIGSTOP) while the engine worker waits for its reply
holds nothing up: shutdown, cleanup, set_model and the exit of a process that never shut its
avatar down end without waiting out the reply time-out, and the host is gone after them. The
reply time-out is five minutes there, so that the bounds of the waits (a minute or two) are met
however slow the machine is, and only an ending that waits for the frozen host misses them.
One that pauses as an utterance ends loses none of its ticks."""
import asyncio
import os
import signal
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from _utterance_util import SR, check_utterance, said, utterance
from vorlane import _avatar
from vorlane._avatar import AsyncAvatar
from vorlane._core import _m2
from vorlane._exceptions import EngineStoppedError
from vorlane._marlow2 import _client

SPEECH = (np.sin(np.arange(32000) / 5) * 20000).astype(np.int16)
# Far longer than any wait of these tests: only an ending that waits for the frozen host
# misses their bounds.
FROZEN_REPLY_TIMEOUT_S = 300.0


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["shutdown", "cleanup, then shutdown", "set_model"])
async def test_a_frozen_host_holds_up_no_ending(combined_bundle, runtimes, gone, until,
                                                frames_until, monkeypatch, ending):
    # The producer waits in the engine call: the stop gives up on it after this.
    monkeypatch.setattr(_avatar, "_STOP_WAIT_S", 0.5)
    monkeypatch.setattr(_client, "_CLOSE_WAIT_S", 1.0)  # the grace before the host is killed
    monkeypatch.setattr(_m2, "_REPLY_TIMEOUT_S", FROZEN_REPLY_TIMEOUT_S)
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    pushing = threading.Event()
    runtimes.faults["push_audio"] = lambda samples: pushing.set()
    pid = a._runtime._host.pid
    try:
        await asyncio.wait_for(a.run().__anext__(), 60.0)  # the stream runs
        os.kill(pid, signal.SIGSTOP)
        await a.push_audio(SPEECH.tobytes(), 16000)
        assert await asyncio.get_running_loop().run_in_executor(None, pushing.wait, 30.0)
        # Each bounded far short of the reply time-out, which they once waited out.
        if ending == "shutdown":
            await asyncio.wait_for(a.shutdown(), 60.0)
        elif ending == "cleanup, then shutdown":
            a.cleanup()
            await asyncio.wait_for(a.shutdown(), 60.0)
        else:
            await asyncio.wait_for(a.set_model(str(combined_bundle)), 60.0)
        await until(lambda: gone(pid), timeout=60.0)  # killed after the close's grace
        if ending == "set_model":  # the new model streams
            del runtimes.faults["push_audio"]
            await a.push_audio(SPEECH[:4000].tobytes(), 16000)
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
            assert sum(f.bgr_image is not None for f in frames) == 5
            await a.shutdown()
    finally:
        a.cleanup()
        if not gone(pid):
            os.kill(pid, signal.SIGKILL)


EXIT_CHILD = """
    import asyncio, os, signal, sys
    import numpy as np
    from vorlane._avatar import AsyncAvatar
    from vorlane._core import _m2

    _m2._REPLY_TIMEOUT_S = float(sys.argv[2])

    async def main():
        a = await AsyncAvatar.create(model_path=sys.argv[1], output_size=None)
        await a.run().__anext__()
        pid = a._runtime._host.pid
        print(pid, flush=True)
        os.kill(pid, signal.SIGSTOP)
        await a.push_audio(np.zeros(32000, np.int16).tobytes(), 16000)
        await asyncio.sleep(1.0)  # the engine worker waits for the frozen host
        # and the program ends without shutting the avatar down

    asyncio.run(main())
"""


def test_a_process_whose_host_froze_exits_promptly_and_leaves_no_host(combined_bundle, gone):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(EXIT_CHILD),
                              str(combined_bundle), str(FROZEN_REPLY_TIMEOUT_S)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    pid = None
    try:
        pid = int(child.stdout.readline())
        # Bounded well short of the reply time-out, which the exit once waited for.
        _, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        assert gone(pid)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
        if pid is not None and not gone(pid):
            os.kill(pid, signal.SIGKILL)


@pytest.mark.asyncio
@pytest.mark.parametrize("pause", ["3 s", "for good", "until stop()"])
async def test_an_utterance_end_waits_for_a_host_that_pauses(combined_bundle, runtimes,
                                                             offline_render, tick_audio,
                                                             frames_until, monkeypatch, pause):
    """The host stops as it is told of the utterance's end, with the utterance's last chunk
    still to render: its ticks are waited for, however long it pauses short of the reply
    time-out, which then fails the stream; a stop ends the wait at once."""
    if pause == "for good":
        monkeypatch.setattr(_m2, "_REPLY_TIMEOUT_S", 3.0)
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    pid = a._runtime._host.pid
    told = threading.Event()

    def end_utterance():
        os.kill(pid, signal.SIGSTOP)
        if pause == "3 s":
            threading.Timer(3.0, os.kill, (pid, signal.SIGCONT)).start()
        told.set()
    runtimes.faults["end_utterance"] = end_utterance
    # 65 ticks: with the end pad, the host renders chunks 0 and 1 (53 pictures) before it is
    # told of the end, and the last 12 ticks only then.
    pcm = said(52000, seed=7)
    try:
        await a.push_audio(pcm.tobytes(), SR)
        if pause == "3 s":
            frames = await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
            check_utterance(utterance(frames, frames[-1].source_message_id), pcm,
                            offline_render(pcm), tick_audio)
        elif pause == "for good":
            with pytest.raises(EngineStoppedError, match="did not answer within 3.0 s"):
                await frames_until(a, lambda f: f.end_of_speech, timeout=60.0)
        else:
            reading = asyncio.ensure_future(frames_until(a, lambda f: f.end_of_speech,
                                                         timeout=60.0))
            assert await asyncio.get_running_loop().run_in_executor(None, told.wait, 30.0)
            await asyncio.sleep(0.5)  # the drain waits
            producer = a._producer_task
            await a.stop()
            # The drain saw the stop at its next poll and the producer ended by itself: the
            # stop did not have to wait out its time for the producer and cancel it.
            assert producer.done() and not producer.cancelled()
            assert not any(f.end_of_speech for f in await reading)
    finally:
        try:
            os.kill(pid, signal.SIGCONT)
        except ProcessLookupError:
            pass  # a host that failed the stream is killed and reaped as it is given up
        await a.shutdown()
