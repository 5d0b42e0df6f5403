"""Exceptions of the live-streaming facade.

Provides `ModelLoadError` (a model could not be loaded), its subclass `ModelNotFoundError` (the
model path does not exist) and `RuntimeNotReadyError` (no model is loaded yet).
"""


class ModelLoadError(Exception):
    """The model at a path could not be loaded."""


class ModelNotFoundError(ModelLoadError):
    """No model exists at the given path."""


class RuntimeNotReadyError(RuntimeError):
    """The avatar has no model loaded."""
