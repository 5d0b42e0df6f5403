"""Properties, the settings object, the generator shim and the no-op members."""
from types import SimpleNamespace

import pytest

from vorlane._avatar import AsyncAvatar
from vorlane._exceptions import RuntimeNotReadyError


def loaded(output_size=(1280, 720), **fx):
    a = AsyncAvatar(output_size=output_size)
    a._fixture = SimpleNamespace(**{"audio_samples_per_tick": 800, "audio_sample_rate": 16000,
                                    "frame_width": 416, "frame_height": 720, **fx})
    a._runtime = object()  # never called by the properties
    return a


def test_without_a_model():
    a = AsyncAvatar()
    assert a.frame_width is None and a.frame_height is None
    assert a.fps == 25 and a.settings.FPS == 25 and a.sample_rate == 16000
    with pytest.raises(RuntimeNotReadyError, match=r"^Fixture not loaded; await create\(\) first\.$"):
        a.samples_per_tick


def test_sizes_follow_the_output_size_else_the_model():
    assert (loaded().frame_width, loaded().frame_height) == (1280, 720)
    assert (loaded(None).frame_width, loaded(None).frame_height) == (416, 720)
    odd = loaded(("640", 360.9))
    assert (odd.frame_width, odd.frame_height) == (640, 360)


def test_rates():
    a = loaded(audio_samples_per_tick=640)
    assert a.fps == 25 and a.samples_per_tick == 640
    b = loaded()
    assert b.fps == 20 and b.settings.FPS == 20 and b.samples_per_tick == 800


def test_settings_object():
    a = loaded(None)
    s = a.settings
    assert type(s) is AsyncAvatar._SettingsProxy
    assert (s.FPS, s.INPUT_SAMPLE_RATE, s.PROCESS_IDLE_VIDEO, s.ALLOW_VIDEO_SCRIPT_UPDATE,
            s.OUTPUT_WIDTH) == (20, 16000, False, True, 1280)
    t = a.settings
    assert s is not t
    s.FPS = 99
    assert t.FPS == 20 and AsyncAvatar._SettingsProxy.FPS == 25 and a.fps == 20
    assert AsyncAvatar._SettingsProxy().FPS == 25 and AsyncAvatar._SettingsProxy(12.7).FPS == 12


def test_generator_shim_and_video_graph():
    a = AsyncAvatar()
    g, h = a.generator, a.generator
    assert g is not h and g._generator is g and g._avatar is a
    assert type(g) is AsyncAvatar._GeneratorShim
    assert a.video_graph is None


@pytest.mark.asyncio
async def test_noop_members():
    a = AsyncAvatar()
    assert await a.start(anything=1, other="x") is None
    assert a._running is False
    with pytest.raises(TypeError):
        await a.start(1)
    assert a.set_identity("someone") is None and a.set_identity(identity="x") is None
    with pytest.raises(TypeError):
        a.set_identity()
