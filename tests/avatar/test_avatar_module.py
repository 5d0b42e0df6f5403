"""Module load of vorlane._avatar: names, constants, the class and its base."""
import inspect
import subprocess
import sys

import pytest

from vorlane import _avatar
from vorlane._loader import NativeFixtureLoaderMixin

CONSTANTS = {
    "_SAMPLE_RATE_HZ": 16000, "_FPS": 25, "_LOOKBACK_TICKS": 3, "_STREAM_FLUSH_PAD_TICKS": 8,
    "_DEFAULT_OUTPUT_SIZE": (1280, 720), "_V2_DRAIN_STALL_S": 2.0, "_V2_FLUSH_PAD_TICKS": 16,
    "_FIRST_FRAME_WAIT_S": 1.0, "_FIRST_FRAME_POLL_S": 0.01, "_SYNC_LEAD_S": 0.025,
    "_M2_PREROLL_FRAMES": 36, "_M2_CHUNK0_FRAMES": 21, "_M2_CHUNK_FRAMES": 32,
    "_M2_START_MARGIN_S": 0.15, "_M2_R1_FACTOR": 1.35, "_M2_FEED_SLICE_SAMPLES": 25600,
    "_M2_CATCHUP_S": 0.5,
}


def test_exports_one_class_on_the_loader_base():
    assert _avatar.__all__ == ["AsyncAvatar"]
    cls = _avatar.AsyncAvatar
    assert cls.__bases__ == (NativeFixtureLoaderMixin,)
    assert cls.__module__ == "vorlane._avatar"
    assert cls.stop.__qualname__ == "AsyncAvatar.stop"
    assert cls._SettingsProxy.__qualname__ == "AsyncAvatar._SettingsProxy"
    assert _avatar.__file__.endswith(".so")  # a compiled extension module


@pytest.mark.parametrize("name,value", sorted(CONSTANTS.items()))
def test_constants(name, value):
    got = getattr(_avatar, name)
    assert got == value and type(got) is type(value)


def test_logger_and_sentinel():
    assert _avatar._log.name == "vorlane"
    assert type(_avatar._STREAM_END) is object


def test_members_are_coroutines_where_async():
    cls = _avatar.AsyncAvatar
    for name in ("create", "set_model", "push_audio", "push", "flush", "stop", "shutdown",
                 "start", "_engine", "_drain_out_queue_until", "_ensure_running",
                 "_produce_frames", "_emit_out", "_emit_clock", "_drain_v2_tail",
                 "_emit_ready_ticks"):
        assert inspect.iscoroutinefunction(getattr(cls, name)), name
    for name in ("run", "cleanup", "get_first_frame", "set_identity", "_fresh_runtime",
                 "_close_runtime", "_end_stream_before_close", "_drain_queue", "interrupt"):
        assert not inspect.iscoroutinefunction(getattr(cls, name)), name
    assert inspect.isasyncgenfunction(cls._run_iter) and not inspect.isasyncgenfunction(cls.run)


def test_members_are_named_as_the_class_holds_them():
    # The members are written as module-level functions named after them: each takes its
    # member's name, and the module keeps none of those names.
    cls = _avatar.AsyncAvatar
    for key, fn in [("push_audio", cls.push_audio), ("_push", cls._push),
                    ("create", cls.create.__func__), ("_drain_queue", cls._drain_queue),
                    ("settings", cls.settings.fget), ("_engine_fps", cls._engine_fps.fget),
                    ("_GeneratorShim", cls._GeneratorShim)]:
        assert (fn.__name__, fn.__qualname__) == (key, f"AsyncAvatar.{key}")
    members = {key for key in vars(cls) if not key.startswith("__")}
    assert not (members | {"_" + key for key in members}) & set(vars(_avatar))


def test_import_fails_without_the_native_runtime():
    code = ("import sys; sys.modules['vorlane._core'] = None\n"
            "try:\n    import vorlane._avatar\nexcept ImportError as e:\n    print('ImportError')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ImportError"
