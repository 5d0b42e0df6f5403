"""A model change and a shutdown on the demo bundle and the real render host: a consumer that
re-enters run() never hears of a change, speech pushed after it plays whole on the new model,
and a shutdown that overtakes a load leaves no model and no render host behind."""
import asyncio
import dataclasses
import os

import pytest

from _utterance_util import SR, check_utterance, said, utterance
from vorlane._avatar import AsyncAvatar
from vorlane._exceptions import RuntimeNotReadyError
from vorlane._models import VideoControl


def render_hosts():
    """The render host children of this process that are still alive."""
    hosts = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rpartition(")")[2].split()
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if fields[0] != "Z" and int(fields[1]) == os.getpid() and b"render-stream" in cmdline:
            hosts.add(int(entry))
    return hosts


async def consume(a, frames, ends, errors):
    """A consumer of the usual form: run() again whenever a stream ends."""
    while True:
        try:
            async for f in a.run():
                frames.append(f)
                if f.end_of_speech:
                    ends.put_nowait(f.source_message_id)
        except Exception as e:
            errors.append(e)
            await asyncio.sleep(0.05)


def tagged(pcm, message_id):
    """An utterance's input item under a message id of the test's."""
    return dataclasses.replace(VideoControl.from_audio(pcm.tobytes(), SR, True),
                               message_id=message_id)


@pytest.mark.asyncio
@pytest.mark.parametrize("output_size", [(416, 720), None], ids=["composed", "m2-stream"])
async def test_a_consumer_never_hears_of_a_model_change(combined_bundle, offline_render,
                                                        tick_audio, output_size):
    """Each change comes while an utterance plays (it is cut), with another queued behind it
    (it plays or is cut, as the stream had taken it or not); an utterance pushed while the
    change is under way and one pushed after it play whole on the new model."""
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=output_size)
    frames, ends, errors = [], asyncio.Queue(), []
    consumer = asyncio.create_task(consume(a, frames, ends, errors))
    try:
        for i in range(3):
            await a.push_audio(said(32000, seed=10 + i).tobytes(), SR)
            await asyncio.sleep(0.2 + 0.3 * i)
            await a.push(tagged(said(8000, seed=30 + i), f"queued {i}"))
            change = asyncio.ensure_future(a.set_model(str(combined_bundle)))
            await asyncio.sleep(0)  # the change is under way
            during, after = said(12000, seed=20 + i), said(9600, seed=40 + i)
            await a.push(tagged(during, f"during {i}"))
            await asyncio.wait_for(change, 60.0)
            await a.push(tagged(after, f"after {i}"))
            while await asyncio.wait_for(ends.get(), 60.0) != f"after {i}":
                pass
            for pcm, name in ((during, "during"), (after, "after")):
                check_utterance(utterance(frames, f"{name} {i}"), pcm, offline_render(pcm),
                                tick_audio)
        assert errors == []
    finally:
        consumer.cancel()
        await asyncio.wait((consumer,), timeout=10.0)
        await a.shutdown()


@pytest.mark.asyncio
@pytest.mark.parametrize("how", ["awaited", "gathered"])
async def test_a_shutdown_that_overtakes_a_load_leaves_nothing_running(combined_bundle, until,
                                                                       how):
    before = render_hosts()
    a = await AsyncAvatar.create(model_path=str(combined_bundle), output_size=None)
    assert render_hosts() - before
    if how == "awaited":
        change = asyncio.ensure_future(a.set_model(str(combined_bundle)))
        await until(lambda: a._loading is not None)
        await asyncio.wait_for(a.shutdown(), 10.0)
        with pytest.raises(RuntimeNotReadyError, match="shut down before the model was in"):
            await asyncio.wait_for(change, 60.0)
    else:
        got = await asyncio.wait_for(asyncio.gather(
            a.set_model(str(combined_bundle)), a.shutdown(), return_exceptions=True), 60.0)
        assert isinstance(got[0], RuntimeNotReadyError) and got[1] is None
    assert a._fixture is None and a._runtime is None
    with pytest.raises(RuntimeNotReadyError):
        await a.run().__anext__()
    await until(lambda: not render_hosts() - before, timeout=20.0)
    # A model set after the shutdown is a new one, and streams.
    await a.set_model(str(combined_bundle))
    assert a._runtime is not None
    await a.shutdown()
