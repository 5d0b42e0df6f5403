"""The fixture loader base class of the live-streaming facade.

Provides `NativeFixtureLoaderMixin`, whose `_load_fixture_blocking(path)` loads the model at
`path` into the instance: `_fixture` (a `_core.Fixture`) and `_runtime` (a `_core.Runtime` on
it). It reads `_num_threads` (above 0: the engine's thread count). A model that cannot be
loaded, the render host's refusal of a bundle included, raises `ModelLoadError`; the instance
keeps its previous model then.
"""


class NativeFixtureLoaderMixin:
    def _load_fixture_blocking(self, path):
        from . import _core
        from ._exceptions import ModelLoadError
        from ._marlow2._client import HostError

        try:
            fx = _core.Fixture(path, intra_op_threads=getattr(self, "_num_threads", 0) or 0)
            rt = _core.Runtime(fx)
        except HostError as e:
            raise ModelLoadError(f"{path}: {e}") from e
        self._fixture = fx
        self._runtime = rt
