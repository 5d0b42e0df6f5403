"""get_first_frame: blank pictures, the resting picture and its bounded wait."""
from types import SimpleNamespace

import numpy as np
import pytest

from vorlane import _avatar
from vorlane._avatar import AsyncAvatar

NO_MODEL = ("vorlane: no first frame \u2014 no model is loaded "
            "(await AsyncVorlane.create(model_path=...))")
BLANK_FALLBACK = ("vorlane: the engine produced no resting frame in %.1fs; reporting this "
                  "model's own %dx%d geometry with a blank frame so the session can still start")
WAIT_FAILED = "vorlane: the engine had no resting frame after %.1fs (%s: %s)"


class Clock:
    """Stands in for the module's `time`: sleeping advances a virtual monotonic clock."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, s):
        self.sleeps.append(s)
        self.now += s


@pytest.fixture
def clock(monkeypatch):
    c = Clock()
    monkeypatch.setattr(_avatar, "time", c)
    return c


class Source:
    """A runtime whose get_source_frame gives the scripted results in turn (the last repeats);
    an exception in the script is raised."""

    def __init__(self, *script):
        self.script, self.calls = list(script), []

    def get_source_frame(self, index):
        self.calls.append(index)
        item = self.script.pop(0) if len(self.script) > 1 else self.script[0]
        if isinstance(item, BaseException):
            raise item
        return item


def avatar(runtime, output_size=None, **fx):
    a = AsyncAvatar(output_size=output_size)
    a._fixture = SimpleNamespace(**{"frame_width": 416, "frame_height": 720, **fx})
    a._runtime = runtime
    return a


@pytest.mark.parametrize("output_size", [None, (1280, 720)])
def test_no_model(output_size, warnings_log):
    assert AsyncAvatar(output_size=output_size).get_first_frame() is None
    assert warnings_log == [(NO_MODEL, ())]


def test_output_size_gives_a_blank_frame_at_once(warnings_log):
    a = avatar(runtime=None, output_size=(1280, 720))
    a._runtime = object()  # no attribute of it is touched
    frame = a.get_first_frame()
    assert frame.shape == (720, 1280, 3) and frame.dtype == np.uint8 and not frame.any()
    assert avatar(object(), output_size=("8", 2.5)).get_first_frame().shape == (2, 8, 3)
    assert avatar(object(), output_size=(0, 5)).get_first_frame().shape == (5, 0, 3)
    with pytest.raises(ValueError):
        avatar(object(), output_size=(-1, 5)).get_first_frame()
    assert not warnings_log


def test_the_resting_picture_on_the_third_poll(clock, warnings_log):
    picture = np.ones((2, 2, 3), np.uint8)
    rt = Source(None, np.zeros((0, 3)), picture)
    assert avatar(rt).get_first_frame() is picture
    assert rt.calls == [0, 0, 0] and clock.sleeps == [0.01, 0.01] and not warnings_log


@pytest.mark.parametrize("script,why", [
    ((None,), None),
    ((object(),), None),  # no size attribute: empty
    ((np.zeros(0),), None),
    ((None, KeyError("late"), None), "late"),
])
def test_no_resting_picture_falls_back_to_a_blank_frame(clock, warnings_log, script, why):
    rt = Source(*script)
    frame = avatar(rt, frame_width=416, frame_height=720).get_first_frame()
    assert frame.shape == (720, 416, 3) and not frame.any()
    assert 100 <= len(rt.calls) <= 102 and clock.now >= 1001.0
    expected = [(BLANK_FALLBACK, (1.0, 416, 720))]
    if why:
        (msg, (t, name, exc)), fallback = warnings_log
        assert (msg, t, name, exc.args) == (WAIT_FAILED, 1.0, "KeyError", ("late",))
        assert [fallback] == expected
    else:
        assert warnings_log == expected


def test_a_model_without_a_usable_size(clock, warnings_log):
    assert avatar(Source(None), frame_width=0, frame_height=0).get_first_frame() is None
    assert warnings_log[-1] == ("vorlane: no first frame \u2014 this model reports a %dx%d "
                                "frame size", (0, 0))
    fx = avatar(Source(None))
    del fx._fixture.frame_height
    assert fx.get_first_frame() is None
    msg, (name, exc) = warnings_log[-1]
    assert msg == ("vorlane: no first frame \u2014 this model cannot say how big a frame is "
                   "(%s: %s)") and name == "AttributeError"


def test_wait_asks_at_least_once(clock, warnings_log):
    rt = Source(RuntimeError("x"))
    a = avatar(rt)
    assert a._wait_source_frame(0) is None and rt.calls == [0] and clock.sleeps == []
    assert a._wait_source_frame(-3) is None and rt.calls == [0, 0]
    assert [args[0] for _, args in warnings_log] == [0, -3]
    a._runtime = None  # the runtime went away: the error is kept, nothing is raised
    assert a._wait_source_frame(0.02) is None
    assert warnings_log[-1][1][1] == "AttributeError"


@pytest.mark.asyncio
async def test_synthetic_engine_gives_its_resting_picture(make_model):
    a = await AsyncAvatar.create(model_path=str(make_model(frame_width=64, frame_height=48)),
                                 output_size=None)
    frame = a.get_first_frame()
    assert frame.shape == (48, 64, 3) and frame.dtype == np.uint8 and frame.any()
    assert frame is a._runtime.get_source_frame(0)
