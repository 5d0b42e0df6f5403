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
    # Loading blocks; it runs on the loop's default executor, never on the loop itself.
    await loop.run_in_executor(None, avatar._load_fixture_blocking, str(path))
    return avatar


async def _set_model(self, model_path: str) -> None:
    """Stops the stream and loads the model at `model_path` in place of the current one; the
    load closes the runtime it replaces, and a call of that runtime still in flight on the
    engine worker then fails at once."""
    path = Path(model_path).expanduser()
    if not path.exists():
        raise ModelNotFoundError(f"Calder model not found: {path}")
    await self.stop()
    loop = asyncio.get_running_loop()
    from ._imx_engine import engine_id_for_path

    had_id, previous = hasattr(self, "_engine_id"), getattr(self, "_engine_id", None)
    fixture, runtime = self._fixture, self._runtime
    self._engine_id = engine_id_for_path(str(path))
    try:
        await loop.run_in_executor(None, self._load_fixture_blocking, str(path))
    except Exception:
        # The loader kept the old model: the old runtime goes on as its own stream kind.
        if self._fixture is fixture and self._runtime is runtime:
            if had_id:
                self._engine_id = previous
            else:
                del self._engine_id
        raise


def _fresh_runtime(self, fx):
    """The runtime for a new message or after a barge-in: v2 streams reset and keep theirs,
    every other stream gets a new one."""
    if self._is_v2_stream():
        rt = self._runtime
        try:
            rt.reset_stream()
        except Exception as e:
            _log.warning("vorlane: could not reset the engine between utterances (%s: %s)",
                         type(e).__name__, e)
        return rt
    return _core.Runtime(fx)
