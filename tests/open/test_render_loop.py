"""Avatar and its render loop, driven by scripted engines."""
import gc
import logging
import sys
import time
from pathlib import Path

import numpy as np
import pytest

from _render_util import SPF, ScriptedEngine, speech
from vorlane._borrow import BorrowUnavailable
from vorlane._errors import AvatarError, Failed, InvalidAvatar, NotSupported, refuse
from vorlane._session import EngineFailed, EngineUnavailable

SECOND = speech(1.0)  # 20 frames of audio


def until(done, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline
        time.sleep(0.01)


def avatar(vopen, engine=None, engine_id="marlow2"):
    return vopen.Avatar(engine if engine is not None else ScriptedEngine(), engine_id)


def test_an_avatar_holds_exactly_its_four_attributes(vopen):
    engine = ScriptedEngine()
    a = vopen.Avatar(engine, "calder2-light")
    assert (a._engine, a._engine_id, a._closed, a._render_stats) == (engine, "calder2-light",
                                                                      False, None)
    assert a.render_stats is None  # the statistics' public face, read-only
    for name in ("extra", "render_stats"):
        with pytest.raises(AttributeError):
            setattr(a, name, 1)
    assert vopen.Avatar.__mro__ == (vopen.Avatar, object)
    assert vopen.Avatar.__doc__ == "An open avatar.  Get one from :func:`vorlane.open`."
    assert not hasattr(a, "close")


def test_frames_are_handed_over_one_at_a_time(vopen):
    engine = ScriptedEngine()
    pieces = [SECOND[:SPF].tobytes(), SECOND[SPF:3 * SPF].tobytes()]
    frames = avatar(vopen, engine).render(iter(pieces))
    assert engine.log == []
    first = next(frames)
    assert first[0, 0, 0] == 0
    assert engine.log == ["frames", ("chunk", 2 * SPF), ("frame", 0)]
    next(frames)
    assert engine.log[-2:] == [("chunk", 4 * SPF), ("frame", 1)]
    assert [f[0, 0, 0] for f in frames] == [2]
    assert engine.count("interrupt") == 0


def test_a_render_that_is_never_started_does_nothing(vopen, tmp_path):
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    a.render(tmp_path / "missing.wav")  # created and dropped: no audio is read
    a._release()
    a.render(5)  # not even the closed test runs
    assert engine.log == ["close"]


def test_a_closed_avatar_refuses_at_the_first_request(vopen, tmp_path):
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    a._release()
    frames = a.render(tmp_path / "missing.wav")
    with pytest.raises(Failed) as e:
        next(frames)
    assert str(e.value) == "this avatar is closed" and e.value.detail is None
    assert engine.log == ["close"]


def test_bad_single_audio_fails_before_the_engine_is_asked(vopen, tmp_path):
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    with pytest.raises(TypeError):
        next(a.render(5))
    with pytest.raises(FileNotFoundError):
        next(a.render(tmp_path / "missing.wav"))
    assert engine.log == []


def test_a_failing_frames_call_is_not_converted_or_interrupted(vopen):
    class Refusing(ScriptedEngine):
        def frames(self, chunks):
            raise OSError("no device")

    engine = Refusing()
    with pytest.raises(OSError, match="no device"):
        next(avatar(vopen, engine).render(SECOND))
    assert engine.count("interrupt") == 0


@pytest.mark.parametrize("stop", ["close", "drop"])
def test_a_caller_that_stops_early_interrupts_the_engine(vopen, caplog, stop):
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    earlier = object()
    a._render_stats = earlier
    frames = a.render(SECOND)
    next(frames), next(frames)
    with caplog.at_level(logging.INFO, logger="vorlane"):
        if stop == "close":
            frames.close()
        else:  # ended on the finishing thread, where nothing of it can be interrupted
            del frames
            gc.collect()
            until(lambda: engine.count("interrupt") == 1)
    assert engine.count("interrupt") == 1
    assert a.render_stats is earlier  # no statistics, and no short-render check either
    assert caplog.records == []


def test_a_finished_render_is_not_interrupted_and_keeps_its_statistics(vopen, caplog):
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    with caplog.at_level(logging.INFO, logger="vorlane"):
        frames = list(a.render(SECOND))
    assert len(frames) == 20 and engine.count("interrupt") == 0
    st = a.render_stats
    assert isinstance(st, vopen.RenderStats) and st.frames == 20 and st is a._render_stats
    assert st.render_seconds > 0 and st.render_fps == pytest.approx(20 / st.render_seconds)
    [record] = caplog.records
    assert record.levelno == logging.INFO and record.name == "vorlane"
    assert record.getMessage() == (
        f"vorlane: render 20 frames in {st.render_seconds:.2f} s = {st.render_fps:.1f} fps "
        "steady state (first audio push -> last frame; model load excluded)")


lower_detail = {"why": "engine log tail"}


@pytest.mark.parametrize("error, cls, message, detail", [
    (EngineUnavailable("no engine here", lower_detail), NotSupported, "no engine here",
     lower_detail),
    (EngineFailed("the avatar engine stopped", lower_detail), Failed,
     "the avatar engine stopped", lower_detail),
    (BorrowUnavailable("borrowed part gone", lower_detail, kind="install"), Failed,
     "borrowed part gone", lower_detail),
    (ValueError("bad tensor"), Failed, "the render stopped", "same"),
    (FileNotFoundError("gone"), Failed, "the render stopped", "same"),
])
def test_engine_failures_become_package_errors(vopen, error, cls, message, detail):
    engine = ScriptedEngine(error=error, error_after=3)
    frames = avatar(vopen, engine).render(SECOND)
    got = [next(frames) for _ in range(3)]
    with pytest.raises(AvatarError) as e:
        next(frames)
    assert len(got) == 3 and engine.count("interrupt") == 1
    assert type(e.value) is cls and str(e.value) == message
    assert e.value.detail is (error if detail == "same" else detail)
    assert e.value.__cause__ is None and e.value.__suppress_context__


def test_package_errors_pass_unchanged(vopen):
    mine = refuse(InvalidAvatar, "that is not a usable avatar", "FATAL: no canon")
    engine = ScriptedEngine(error=mine, error_after=1)
    with pytest.raises(InvalidAvatar) as e:
        list(avatar(vopen, engine).render(SECOND))
    assert e.value is mine and engine.count("interrupt") == 1


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
def test_exceptions_that_are_not_errors_go_on_unchanged(vopen, error):
    engine = ScriptedEngine(error=error, error_after=2)
    with pytest.raises(type(error)) as e:
        list(avatar(vopen, engine).render(SECOND))
    assert e.value is error and engine.count("interrupt") == 1


def test_an_error_thrown_in_at_a_hand_over_is_converted(vopen):
    engine = ScriptedEngine()
    frames = avatar(vopen, engine).render(SECOND)
    next(frames)
    thrown = RuntimeError("caller gave up")
    with pytest.raises(Failed) as e:
        frames.throw(thrown)
    assert str(e.value) == "the render stopped" and e.value.detail is thrown
    assert engine.count("interrupt") == 1


def test_a_failing_interrupt_replaces_the_error_in_flight(vopen):
    engine = ScriptedEngine(error=ValueError("first"), error_after=1,
                            interrupt_error=EngineFailed("reset failed", "tail"))
    with pytest.raises(Failed) as e:
        list(avatar(vopen, engine).render(SECOND))
    assert (str(e.value), e.value.detail) == ("reset failed", "tail")


def test_errors_of_later_pieces_surface_through_the_engine(vopen, tmp_path):
    engine = ScriptedEngine()
    frames = avatar(vopen, engine).render([SECOND[:SPF].tobytes(), 7])
    next(frames)
    with pytest.raises(Failed) as e:
        next(frames)
    assert str(e.value) == "the render stopped" and isinstance(e.value.detail, TypeError)
    assert engine.count("interrupt") == 1
    unreadable = tmp_path / "notes.wav"
    unreadable.write_text("not audio")
    with pytest.raises(Failed) as e:
        list(avatar(vopen, ScriptedEngine()).render([SECOND[:SPF].tobytes(), unreadable]))
    assert str(e.value) == "could not read that audio"


@pytest.mark.parametrize("module", ["vorlane._borrow", "vorlane._session"])
def test_a_missing_lower_layer_fails_the_render_unchanged(vopen, monkeypatch, module):
    class Missing:
        def find_spec(self, name, path=None, target=None):
            if name == module:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)

    monkeypatch.delitem(sys.modules, module)
    monkeypatch.setattr(sys, "meta_path", [Missing()] + sys.meta_path)
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    with pytest.raises(ModuleNotFoundError):
        next(a.render(SECOND))
    assert engine.log == []


def test_the_avatar_renders_again_after_any_ending(vopen):
    engine = ScriptedEngine(error=ValueError("once"), error_after=2)
    a = avatar(vopen, engine)
    with pytest.raises(Failed):
        list(a.render(SECOND))
    engine.error = None
    frames = a.render(SECOND)
    next(frames)
    frames.close()
    assert len(list(a.render(SECOND))) == 20
    assert not a._closed


def test_with_block_releases_the_engine_once(vopen):
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    with a as entered:
        assert entered is a
    assert a._closed and engine.log == ["close"]
    a._release()
    del a, entered
    gc.collect()
    assert engine.log == ["close"]


def test_an_error_in_the_with_block_goes_on_after_the_release(vopen):
    engine = ScriptedEngine()
    with pytest.raises(LookupError):
        with avatar(vopen, engine):
            raise LookupError("body")
    assert engine.log == ["close"]


def test_a_failing_close_reaches_exit_and_release_but_not_the_finaliser(vopen, monkeypatch):
    engine = ScriptedEngine(close_error=OSError("close failed"))
    with pytest.raises(OSError, match="close failed"):
        with avatar(vopen, engine):
            pass
    assert engine.count("close") == 1

    engine = ScriptedEngine(close_error=OSError("close failed"))
    a = avatar(vopen, engine)
    with pytest.raises(OSError):
        a._release()
    assert a._closed
    a._release()
    assert engine.count("close") == 1

    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    engine = ScriptedEngine(close_error=OSError("close failed"))
    a = avatar(vopen, engine)
    del a
    gc.collect()
    until(lambda: engine.count("close") == 1)  # on the finishing thread, which logs the failure
    assert unraisable == []


def test_render_to_a_file_hands_the_job_to_the_writer(vopen, monkeypatch):
    import vorlane.__main__ as main

    calls = []
    monkeypatch.setattr(main, "_write", lambda *args: calls.append(args) or "written")
    engine = ScriptedEngine()
    a = avatar(vopen, engine)
    audio = [SECOND.tobytes()]
    assert a.render(audio, out_mp4=Path("/tmp/out dir/x.mp4")) == "written"
    assert a.render(SECOND, "y.mp4") == "written"
    assert calls[0][0] is a and calls[0][1] is audio and calls[0][2] == "/tmp/out dir/x.mp4"
    assert calls[1][1] is SECOND and calls[1][2] == "y.mp4"
    assert engine.log == []


def test_a_writer_that_cannot_be_imported_fails_the_call(vopen, monkeypatch):
    monkeypatch.setitem(sys.modules, "vorlane.__main__", None)
    with pytest.raises(ImportError):
        avatar(vopen).render(SECOND, out_mp4="x.mp4")
