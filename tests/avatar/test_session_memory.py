"""A live m2 session gives its pictures' memory back: after `shutdown()` a process that streamed
speech fed ahead of real time, cut by a barge-in, a stop and a model change, is about as large
as it was before the avatar was made; and the pictures a consumer kept stay whole after it.
The session runs in a child process, so that its resident size is that of a fresh process.
Each round holds about a hundred pictures (some 90 MB) between the engine and the playout clock
when it is cut; a process whose allocator keeps what was freed stays 70 MB or more larger
afterwards.

A picture's memory lives as long as anything holds the picture or a view of it, and then goes
back to the system."""
import json
import subprocess
import sys
import textwrap
import time

import numpy as np

from vorlane._picture_memory import copy_picture, new_picture

# Generous: the session itself leaves about 12 MB behind (the three pictures kept, the
# interpreter's own heaps); a loaded machine renders fewer pictures ahead, not more.
RETAINED_LIMIT_MIB = 45

CHILD = """
import asyncio, hashlib, json, sys
import numpy as np
from vorlane._avatar import AsyncAvatar
from vorlane import _core  # what the session imports, loaded before the start is taken
from vorlane._marlow2 import _client, _ferrule

def rss_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0

def speech(seconds, rate, seed):
    rng = np.random.default_rng(seed)
    t = np.arange(int(seconds * rate)) / rate
    env = np.clip(np.sin(2 * np.pi * 3.0 * t), 0.0, None) ** 2
    tone = 0.6 * np.sin(2 * np.pi * 180.0 * t) + 0.2 * rng.standard_normal(t.size)
    return np.clip(env * tone * 32767, -32767, 32767).astype("<i2")

async def main(bundle):
    start = rss_mib()
    avatar = await AsyncAvatar.create(model_path=bundle, output_size=None)
    kept, playing, done = [], set(), False  # playing: the messages whose pictures came

    async def consume():
        while not done:
            try:
                async for frame in avatar.run():
                    picture = frame.bgr_image
                    if picture is not None and frame.source_message_id is not None:
                        playing.add(frame.source_message_id)
                        if len(kept) < 3:  # pictures of speech, each made for its frame
                            kept.append((picture, hashlib.sha1(picture).digest()))
            except Exception:
                pass  # a stop may end an iteration with a failure: read on
            await asyncio.sleep(0.01)

    consumer = asyncio.ensure_future(consume())
    cuts = ("barge-in", "stop", "model change")
    for k, cut in enumerate(cuts):
        rate = (16000, 24000)[k % 2]
        pcm = speech(8.0, rate, k)
        piece = rate // 50  # 20 ms
        before = len(playing)
        for at in range(0, pcm.size, piece):  # far ahead of real time
            await avatar.push_audio(pcm[at:at + piece].tobytes(), rate,
                                    last_chunk=at + piece >= pcm.size)
        await asyncio.sleep(2.0)  # the engine renders as far as the playout clock holds
        while len(playing) == before:  # and the utterance plays, however slow the machine
            await asyncio.sleep(0.01)
        if cut == "barge-in":
            avatar.interrupt()
        elif cut == "stop":
            await avatar.stop()
        else:
            await avatar.set_model(bundle)
    done = True
    await avatar.shutdown()
    await consumer
    return start, kept

# Measured once the event loop has closed, and its executor's threads with it.
start, kept = asyncio.run(main(sys.argv[1]))
whole = all(hashlib.sha1(p).digest() == digest for p, digest in kept)
print(json.dumps({"start": start, "after": rss_mib(), "kept": len(kept), "whole": whole}))
"""


def test_a_session_gives_its_pictures_memory_back(combined_bundle):
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(combined_bundle)],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    got = json.loads(child.stdout.splitlines()[-1])
    assert got["kept"] == 3 and got["whole"], got
    assert got["after"] - got["start"] < RETAINED_LIMIT_MIB, got


def mapped(address):
    """Whether `address` lies in a mapping of this process."""
    with open("/proc/self/maps") as f:
        for line in f:
            start, end = (int(x, 16) for x in line.split(None, 1)[0].split("-"))
            if start <= address < end:
                return True
    return False


def test_a_pictures_memory_lives_as_long_as_anything_holds_it():
    shape = (123, 45, 3)  # a size of its own: no other picture of this process shares it
    first = new_picture(shape)
    assert first.flags.writeable and first.flags.c_contiguous and not first.any()
    first[...] = 7
    view, buffer = first[20:40, :, 1], memoryview(first)
    address = first.__array_interface__["data"][0]
    del first
    # Pictures made and freed meanwhile, some of them in memory given up by others: none in
    # the first one's, and each zero-filled where it is asked to be.
    for _ in range(3):
        made = [copy_picture(np.full(shape, 255, np.uint8)) for _ in range(6)]
        assert all((p == 255).all() for p in made)
        del made
        made = [new_picture(shape) for _ in range(6)]
        assert not any(p.any() for p in made)
        del made
    assert (view == 7).all() and set(buffer.tobytes()) == {7}
    del view
    assert mapped(address) and set(buffer.tobytes()) == {7}
    del buffer  # the last hold of the last picture of its size: everything is given back
    deadline = time.monotonic() + 10.0  # by a thread of its own: a bounded wait
    while mapped(address):
        assert time.monotonic() < deadline, "the picture's memory was not given back"
        time.sleep(0.005)
