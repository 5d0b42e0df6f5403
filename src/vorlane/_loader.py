"""The fixture loader base class of the live-streaming facade.

Provides `NativeFixtureLoaderMixin`, whose `_load_fixture_blocking(path)` loads the model at
`path` into the instance: `_fixture` (a `_core.Fixture`) and `_runtime` (a `_core.Runtime` on
it). It reads `_num_threads` (above 0: the engine's thread count). A model that cannot be
loaded, the render host's refusal of a bundle included, raises `ModelLoadError`, whose message
and `detail` say why when the render host failed (its program could not start, or how it ended,
then its last lines on standard error); the instance keeps its previous model then. A successful
load closes the runtime it replaces (a failure to close is logged) and ends once the render host
that this ended has exited, or after `_REPLACED_EXIT_WAIT_S` seconds, far past the host client's
kill of a host that does not end by itself.
`_register_default_audio_encoder()`, called on the class, readies the runtimes' audio encoder
before a fixture is loaded without the facade.
"""
import logging

_REPLACED_EXIT_WAIT_S = 10.0


class NativeFixtureLoaderMixin:
    @classmethod
    def _register_default_audio_encoder(cls):
        """The runtimes here have one built-in audio encoder (each tick's loudness), which needs
        no registration; loading a fixture needs nothing more."""

    def _load_fixture_blocking(self, path):
        from . import _core
        from ._exceptions import ModelLoadError
        from ._marlow2._client import HostError

        try:
            fx = _core.Fixture(path, intra_op_threads=getattr(self, "_num_threads", 0) or 0)
            rt = _core.Runtime(fx)
        except HostError as e:
            raise ModelLoadError(f"{path}: {e}", detail=e.detail) from e
        old = getattr(self, "_runtime", None)
        self._fixture = fx
        self._runtime = rt
        if old is not None and old is not rt:
            # Released here, on the loader's thread: dropped on the caller's event loop, a
            # render host child would be ended there, holding the loop up.
            try:
                old.close()
                wait_closed = getattr(old, "wait_closed", None)
                if wait_closed is not None:  # its render host has exited when the load ends
                    wait_closed(_REPLACED_EXIT_WAIT_S)
            except Exception as e:  # the model in place is the new one all the same
                logging.getLogger("vorlane").warning(
                    "vorlane: releasing the replaced engine failed (%s: %s)", type(e).__name__, e)
