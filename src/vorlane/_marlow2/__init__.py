"""The marlow-2 render host (native module ``_ferrule``), its client (``_client``), the chunk
schedule that its drivers count with (``_schedule``) and the render engine of "marlow2" avatars
built on it, `Marlow2Engine` (imported on first use, so that the host program itself does not
load it)."""


def __getattr__(name):
    if name == "Marlow2Engine":
        from ._engine import Marlow2Engine

        return Marlow2Engine
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
