"""Model loading (create, set_model), the clean runtime of a message, and the stream kinds."""
import threading

import pytest

from vorlane import _core, _imx_engine, unified_header
from vorlane._avatar import AsyncAvatar
from vorlane._core._base import BaseRuntime
from vorlane._exceptions import ModelLoadError, ModelNotFoundError


@pytest.mark.asyncio
async def test_create_loads_a_model(make_model):
    a = await AsyncAvatar.create(model_path=str(make_model("calder1", samples_per_tick=800)))
    assert a._engine_id == "calder1"
    assert isinstance(a._fixture, _core.Fixture) and isinstance(a._runtime, BaseRuntime)
    assert a.fps == 20 and a._running is False and a._engine_executor is None
    assert a._output_size == (1280, 720)


@pytest.mark.asyncio
async def test_create_needs_a_path():
    with pytest.raises(ValueError, match=r"^AsyncAvatar\.create: model_path is required$"):
        await AsyncAvatar.create()
    with pytest.raises(TypeError):
        AsyncAvatar.create("x.json")


@pytest.mark.asyncio
async def test_create_ignores_the_compatibility_arguments(make_model):
    path = str(make_model(as_dir=True))
    a = await AsyncAvatar.create(model_path=path, verbose=True, batch_workers=9, quality="high",
                                 identity="someone", input_buffer_size=2, output_buffer_size=3,
                                 output_size=None, num_threads=4)
    assert a._engine_id == "calder1" and a._output_size is None and a._num_threads == 4
    assert a._in_queue.maxsize == 2 and a._out_queue.maxsize == 3


@pytest.mark.asyncio
async def test_home_directory_is_expanded(make_model, tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    make_model("calder2-light", name="m.json")
    a = await AsyncAvatar.create(model_path="~/m.json")
    assert a._engine_id == "calder2-light" and a._fixture.path == str(tmp_path / "m.json")
    with pytest.raises(ModelNotFoundError) as e:
        await AsyncAvatar.create(model_path="~/missing.json")
    assert str(e.value) == f"Calder model not found: {tmp_path / 'missing.json'}"
    with pytest.raises(ModelNotFoundError):
        await a.set_model("~/missing.json")
    await a.set_model("~/m.json")
    assert a._fixture.path == str(tmp_path / "m.json")


@pytest.mark.asyncio
async def test_empty_path_names_the_current_directory(make_model, monkeypatch, tmp_path):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ModelLoadError):  # "." exists, and the load is attempted on it
        await AsyncAvatar.create(model_path="")
    monkeypatch.chdir(make_model("calder2-unified", as_dir=True))
    a = await AsyncAvatar.create(model_path="")
    assert a._engine_id == "calder2-unified" and a._fixture.path == "."


@pytest.mark.asyncio
async def test_errors_of_the_identifier_and_the_loader_propagate(tmp_path):
    bad = tmp_path / "bad.json"
    bad.write_text("{not json")
    with pytest.raises(ModelLoadError, match="is not a model description"):
        await AsyncAvatar.create(model_path=str(bad))
    wrong = tmp_path / "wrong.json"
    wrong.write_text('{"engine": "calder1", "samples_per_tick": 0}')
    with pytest.raises(ModelLoadError, match='"samples_per_tick" must be a positive integer'):
        await AsyncAvatar.create(model_path=str(wrong))


@pytest.mark.asyncio
async def test_create_builds_through_its_class_and_loads_off_the_loop(make_model, monkeypatch):
    calls = []
    real = _imx_engine.engine_id_for_path

    def spy(path):
        calls.append(("id", path, threading.current_thread() is threading.main_thread()))
        return real(path)

    monkeypatch.setattr(_imx_engine, "engine_id_for_path", spy)  # looked up at every call

    class Custom(AsyncAvatar):
        def __init__(self, **kw):
            calls.append(("init", sorted(kw)))
            super().__init__(**kw)

        def _load_fixture_blocking(self, path):
            calls.append(("load", path, threading.current_thread() is threading.main_thread()))
            super()._load_fixture_blocking(path)

    path = str(make_model())
    a = await Custom.create(model_path=path)
    assert type(a) is Custom
    assert calls == [("init", ["input_buffer_size", "num_threads", "output_buffer_size",
                               "output_size"]),
                     ("id", path, True), ("load", path, False)]


@pytest.mark.asyncio
async def test_set_model_order_and_the_new_rate(make_model):
    a = await AsyncAvatar.create(model_path=str(make_model("calder1")))
    order = []
    real_stop, real_load = a.stop, a._load_fixture_blocking

    async def stop():
        order.append("stop")
        await real_stop()

    def load(path):
        order.append(("load", a._engine_id))
        real_load(path)

    a.stop, a._load_fixture_blocking = stop, load
    await a.set_model(str(make_model("calder2-light", samples_per_tick=320)))
    assert order == ["stop", ("load", "calder2-light")]
    assert a.fps == 50 and a._engine_id == "calder2-light"
    order.clear()
    with pytest.raises(TypeError):
        await a.set_model(None)
    with pytest.raises(ModelNotFoundError):
        await a.set_model("/nonexistent/model.json")
    assert order == []  # refused before anything was stopped


@pytest.mark.asyncio
async def test_set_model_releases_the_replaced_runtime_off_the_loop(make_model, runtimes):
    threads = []
    runtimes.faults["close"] = lambda: threads.append(threading.current_thread())
    a = await AsyncAvatar.create(model_path=str(make_model("calder1")))
    await a.set_model(str(make_model("calder2-light")))
    # Released by the load, on its thread (ending a render host child takes a while).
    assert [n for n, name, _ in runtimes.calls if name == "close"] == [0]
    assert threads[0] is not threading.current_thread()
    await a.shutdown()
    assert [n for n, name, _ in runtimes.calls if name == "close"] == [0, 1]


@pytest.mark.asyncio
@pytest.mark.parametrize("had_model", [True, False])
async def test_failed_load_that_kept_the_old_model_keeps_its_engine_id(make_model, tmp_path,
                                                                       had_model):
    a = AsyncAvatar()
    if had_model:
        a = await AsyncAvatar.create(model_path=str(make_model("calder1")))
    fixture, runtime = a._fixture, a._runtime
    bad = tmp_path / "bad-dir"
    (bad / "manifest.json").parent.mkdir()
    (bad / "manifest.json").write_text('{"engine": "calder2-light", "frame_width": -1}')
    with pytest.raises(ModelLoadError):
        await a.set_model(str(bad))
    assert a._fixture is fixture and a._runtime is runtime
    if had_model:
        assert a._engine_id == "calder1" and not a._is_v2_stream()
    else:
        assert not hasattr(a, "_engine_id")


@pytest.mark.asyncio
async def test_failed_load_that_replaced_the_model_keeps_the_new_id(make_model):
    a = await AsyncAvatar.create(model_path=str(make_model("calder1")))
    real_load = a._load_fixture_blocking

    def half_load(path):
        real_load(path)
        raise RuntimeError("after replacing")

    a._load_fixture_blocking = half_load
    with pytest.raises(RuntimeError, match="after replacing"):
        await a.set_model(str(make_model("calder2-light")))
    assert a._engine_id == "calder2-light" and a._fixture.engine == "calder2-light"


class Resettable:
    def __init__(self, error=None):
        self.resets, self.error = 0, error

    def reset_stream(self):
        self.resets += 1
        if self.error:
            raise self.error


def test_fresh_runtime_of_a_v2_stream_resets_and_keeps_it(warnings_log):
    a = AsyncAvatar()
    a._engine_id = "calder2-unified"
    rt = a._runtime = Resettable()
    assert a._fresh_runtime("unused") is rt and rt.resets == 1 and not warnings_log
    failing = a._runtime = Resettable(RuntimeError("stuck"))
    assert a._fresh_runtime(None) is failing and failing.resets == 1
    (msg, args), = warnings_log
    assert msg == "vorlane: could not reset the engine between utterances (%s: %s)"
    assert args == ("RuntimeError", failing.error)


@pytest.mark.asyncio
async def test_fresh_runtime_of_other_streams_is_new(make_model):
    a = await AsyncAvatar.create(model_path=str(make_model("calder1")))
    old = a._runtime
    fresh = a._fresh_runtime(a._fixture)
    assert isinstance(fresh, BaseRuntime) and fresh is not old and a._runtime is old


def test_stream_kinds(monkeypatch):
    a = AsyncAvatar()
    asked = []
    real = unified_header.is_v2_engine
    monkeypatch.setattr(unified_header, "is_v2_engine", lambda e: asked.append(e) or real(e))
    assert a._is_v2_stream() is False and a._is_m2_stream() is False and asked == [None]
    for engine, v2 in (("marlow2", True), ("calder2-light", True), ("calder2", True),
                       ("calder1", False), ("Calder2-x", False)):
        a._engine_id = engine
        assert a._is_v2_stream() is v2
    a._engine_id = "marlow2"
    assert a._is_m2_stream() is False  # composed at (1280, 720)
    a._output_size = None
    assert a._is_m2_stream() is True
    a._engine_id = "calder2-light"
    assert a._is_m2_stream() is False
