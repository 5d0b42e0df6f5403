"""Exceptions of the live-streaming facade.

Provides `ModelLoadError` (a model could not be loaded), its subclass `ModelNotFoundError` (the
model path does not exist), `RuntimeNotReadyError` (no model is loaded yet) and
`EngineStoppedError` (the process that runs a model stopped while a stream used it).
"""


class ModelLoadError(Exception):
    """The model at a path could not be loaded."""


class ModelNotFoundError(ModelLoadError):
    """No model exists at the given path."""


class RuntimeNotReadyError(RuntimeError):
    """The avatar has no model loaded."""


class EngineStoppedError(RuntimeError):
    """The engine process of a runtime stopped: killed, crashed, its pipes closed, or no answer
    in time. `detail` is the tail of its standard error, `status` its exit status (None while
    it is alive but unusable). The runtime starts a new process for its next stream."""

    def __init__(self, message, *, detail="", status=None):
        super().__init__(message)
        self.detail = detail
        self.status = status
