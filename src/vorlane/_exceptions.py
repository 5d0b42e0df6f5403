"""Exceptions of the live-streaming facade.

Provides `ModelLoadError` (a model could not be loaded), its subclass `ModelNotFoundError` (the
model path does not exist), `RuntimeNotReadyError` (no model is loaded yet) and
`EngineStoppedError` (the process that runs a model stopped while a stream used it, or could
not be started for it).
"""


class ModelLoadError(Exception):
    """The model at a path could not be loaded. `detail` tells more where the message is not
    all there is to say (how a render host that could not start ended, and its last lines on
    standard error), else it is ""."""

    def __init__(self, *args, detail=""):
        super().__init__(*args)
        self.detail = detail


class ModelNotFoundError(ModelLoadError):
    """No model exists at the given path."""


class RuntimeNotReadyError(RuntimeError):
    """The avatar has no model loaded."""


class EngineStoppedError(RuntimeError):
    """The engine process of a runtime stopped: killed, crashed, its pipes closed, or no answer
    in time; or it could not be started. The message says how it ended (or why it could not
    start); `detail` says so too, then gives the process's last lines on standard error;
    `status` is its exit status (None while it is alive but unusable, or where its status is
    lost: the process ignores SIGCHLD). The runtime starts a new process for a later stream."""

    def __init__(self, message, *, detail="", status=None):
        super().__init__(message)
        self.detail = detail
        self.status = status
