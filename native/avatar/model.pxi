# Model loading: create, set_model, and the clean runtime of each new message.


async def _create(cls, *, model_path=None, input_buffer_size=0, output_buffer_size=6,
                  num_threads=0, verbose=None, batch_workers=1, quality="medium",
                  identity=None, output_size=_DEFAULT_OUTPUT_SIZE) -> 'AsyncAvatar':
    """A new avatar with the model at `model_path` loaded (`verbose`, `batch_workers`,
    `quality` and `identity` are accepted and ignored)."""
    if model_path is None:
        raise ValueError("AsyncAvatar.create: model_path is required")
    path = Path(model_path).expanduser()
    if not path.exists():
        raise ModelNotFoundError(f"Calder model not found: {path}")
    avatar = cls(input_buffer_size=input_buffer_size,
                 output_buffer_size=output_buffer_size, output_size=output_size,
                 num_threads=num_threads)
    from ._imx_engine import engine_id_for_path

    avatar._engine_id = engine_id_for_path(str(path))
    loop = asyncio.get_running_loop()
    _hold_sigint(avatar)
    try:
        # Loading blocks; it runs on the loop's default executor, never on the loop itself.
        await loop.run_in_executor(None, avatar._load_fixture_blocking, str(path))
    except BaseException:
        _release_sigint(avatar)  # an avatar never handed out holds nothing
        raise
    return avatar


async def _set_model(self, model_path: str) -> None:
    """Stops the stream and loads the model at `model_path` in place of the current one; the
    load closes the runtime it replaces.

    A model change is one act: changes run one after another, and `run()` waits for the one
    under way before it starts a stream, so no stream starts on the model being replaced. A
    `shutdown()` or `cleanup()` that comes before the load ends lets the new model go as soon
    as it is loaded (its engine is closed, the avatar keeps no model) and this call raises
    `RuntimeNotReadyError`. Cancelled while it stops the stream, it ends cancelled once the
    stream is stopped, and loads nothing; cancelled during the load, it ends cancelled at once,
    while the load runs on in its thread and the change ends with it.
    """
    path = Path(model_path).expanduser()
    if not path.exists():
        raise ModelNotFoundError(f"Calder model not found: {path}")
    loop = asyncio.get_running_loop()
    while self._model_change is not None:
        await asyncio.shield(self._model_change)
    change = self._model_change = loop.create_future()
    ends = self._ends
    load = None
    try:
        await self.stop()
        if self._ends != ends:
            raise RuntimeNotReadyError(_ENDED_IN_CHANGE)
        from ._imx_engine import engine_id_for_path

        had_id, previous = hasattr(self, "_engine_id"), getattr(self, "_engine_id", None)
        fixture, runtime = self._fixture, self._runtime
        self._engine_id = engine_id_for_path(str(path))
        load = self._loading = loop.run_in_executor(None, self._load_fixture_blocking,
                                                    str(path))
        try:
            # Shielded: the load cannot be stopped in its thread, so the change lasts until
            # it has ended, also when this call is cancelled.
            await asyncio.shield(load)
        except Exception:
            # The loader kept the old model: the old runtime goes on as its own stream kind.
            if self._fixture is fixture and self._runtime is runtime:
                if had_id:
                    self._engine_id = previous
                else:
                    del self._engine_id
            raise
    finally:
        if load is None or load.done():
            self._end_model_change(change, ends, load)
        else:
            load.add_done_callback(lambda _: self._end_model_change(change, ends, load))
    if self._ends != ends:
        raise RuntimeNotReadyError(_ENDED_IN_CHANGE)


_ENDED_IN_CHANGE = ("AsyncAvatar.set_model: the avatar was shut down before the model was "
                    "in place; it has no model")


def _end_model_change(self, change, ends, load):
    """Ends the model change under way once nothing of it runs any more. After a shutdown or
    clean-up that came meanwhile, what the load put in place is closed at once and the avatar
    keeps no model: the teardown left the model's fields to the change while the load ran."""
    if load is not None and not load.cancelled():
        load.exception()  # taken: the caller heard of it, or was cancelled and cannot
    self._loading = None
    if self._ends != ends:
        _close_quietly(self._runtime)
        self._runtime = None
        self._fixture = None
    self._model_change = None
    # Ended as its coroutine is closed with its event loop, it wakes nobody (see `_runs_on`).
    if _runs_on(change.get_loop()):
        change.set_result(None)


def _fresh_runtime(self, fx):
    """The runtime for a new message or after a barge-in: v2 streams reset and keep theirs,
    every other stream gets a new one."""
    if self._is_v2_stream():
        rt = self._runtime
        _reset_quietly(rt, "vorlane: could not reset the engine between utterances (%s: %s)")
        return rt
    return _core.Runtime(fx)


cdef _reset_quietly(rt, text):
    """Resets the runtime `rt`'s stream, if there is a runtime; a failure is logged with the
    warning `text`, whose two arguments are the exception's class name and the exception."""
    if rt is None:
        return
    try:
        rt.reset_stream()
    except Exception as e:
        _log.warning(text, type(e).__name__, e)
