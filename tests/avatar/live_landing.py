"""Makes a Ctrl-C land at a chosen place of a live program: run as a program.

    python live_landing.py MODEL SIZE PHASE PLACE [LOOP]

The program streams half a second of speech through an `AsyncAvatar` on MODEL (output size
SIZE, a Python literal) inside `async with`, as the README's does, under `asyncio.run()`, or
`uvloop.run()` when LOOP is "uvloop" (on 3.10 uvloop's own run of its loop, from 3.11 on through
asyncio.Runner). A
profiler sees every Python function called on the main thread, the event loop's, in PHASE:
"create" from the creation of the avatar on, "stream" from the utterance's first picture on,
"end" from its end of speech until the `async with` block has ended. PLACE "record" prints the
functions called in that phase, as {"places": [...]}; any other PLACE ("file:function:line")
sends this process SIGINT, through its real signal handling, at the first call of that function
in that phase, so that the KeyboardInterrupt is raised there (Python's own handler) or handled
as asyncio.run() or the avatar handle it. It then prints {"landed": bool, "outcome": ...}, where
"outcome" is "interrupted" when the KeyboardInterrupt reached the program, "finished" when the
program ended without it, or "failed: ..."; and {"hosts": [...]}, the render hosts still running
10 s on. Whatever else the program printed is on standard error.
"""
import asyncio
import json
import os
import signal
import sys

import numpy as np

from vorlane import AsyncAvatar

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from _support import children_running  # noqa: E402  (its folder is on the path now)

PHASES = ("create", "stream", "end")


def place_of(code):
    return f"{os.path.basename(code.co_filename)}:{code.co_name}:{code.co_firstlineno}"


class Profiler:
    """Sees the calls of Python functions on the main thread in the phase under test."""

    def __init__(self, phase, target):
        self.phase = phase
        self.target = target
        self.now = None  # the program's phase
        self.places = []
        self.landed = False

    def __call__(self, frame, event, arg):
        if event != "call" or self.now != self.phase or self.landed:
            return
        place = place_of(frame.f_code)
        if self.target == "record":
            if place not in self.places:
                self.places.append(place)
        elif place == self.target:
            self.landed = True
            os.kill(os.getpid(), signal.SIGINT)


async def consume(avatar, profiler):
    async for frame in avatar.run():
        if frame.source_message_id is not None and profiler.now == "create":
            profiler.now = "stream"
        if frame.end_of_speech:
            profiler.now = "end"
            return


async def main(model, size, profiler):
    speech = (np.random.default_rng(1).standard_normal(8000) * 3000).astype(np.int16).tobytes()
    profiler.now = "create"
    async with await AsyncAvatar.create(model_path=model, output_size=size) as avatar:
        consumer = asyncio.create_task(consume(avatar, profiler))
        for i in range(0, len(speech), 640):  # 20 ms pieces, faster than real time
            await avatar.push_audio(speech[i:i + 640], 16000, last_chunk=False)
            await asyncio.sleep(0)
        await avatar.flush()
        await consumer
    profiler.now = None


def run():
    model, size, phase, target = sys.argv[1], eval(sys.argv[2]), sys.argv[3], sys.argv[4]
    loop = sys.argv[5] if len(sys.argv) > 5 else "asyncio"
    assert phase in PHASES and loop in ("asyncio", "uvloop")
    if loop == "uvloop":
        import uvloop
        run_main = uvloop.run
    else:
        run_main = asyncio.run
    profiler = Profiler(phase, target)
    sys.setprofile(profiler)
    try:
        run_main(main(model, size, profiler))
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    except Exception as e:
        outcome = f"failed: {type(e).__name__}: {e}"
    finally:
        sys.setprofile(None)
    if target == "record":
        print(json.dumps({"places": profiler.places}))
    else:
        print(json.dumps({"landed": profiler.landed, "outcome": outcome}), flush=True)
    print(json.dumps({"hosts": children_running()}), flush=True)


if __name__ == "__main__":
    run()
