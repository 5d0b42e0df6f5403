"""vorlane: speech in, talking-head video of an avatar out.

- `vorlane.open(path)` opens an avatar on this machine for rendering (see `vorlane._open.open`):
  an `Avatar`, whose `render(audio)` yields its frames, and whose `render_stats` is the
  `RenderStats` of its last render that ran to its end.
- The errors of opening and rendering: `AvatarError`, with its `detail`, and its subclasses
  `InvalidAvatar` (the avatar cannot be found or used), `NotSupported` (it cannot run on this
  machine) and `Failed` (anything else went wrong: audio that cannot be read, a video that
  cannot be written, a render cut short or failed).
- `vorlane.AsyncAvatar` streams a voice agent's speech into video frames inside its asyncio
  event loop (see `vorlane._avatar.AsyncAvatar`); its frames are `VideoFrame`s, each carrying
  its tick of audio as an `AudioChunk`, and `VideoControl` is an input item of speech.
- The errors of streaming: `EngineStoppedError` (the engine's process stopped or could not
  start), `ModelLoadError` (a model could not be loaded), `ModelNotFoundError` (no model at the
  path, a `ModelLoadError`) and `RuntimeNotReadyError` (no model is loaded).

Each name is the very object of the module that defines it, and each is imported on first use,
so that importing the package stays light: it loads no native module and not NumPy.
"""
import importlib
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # type checkers see the names here; at run time `__getattr__` imports them
    from ._avatar import AsyncAvatar as AsyncAvatar
    from ._errors import AvatarError as AvatarError
    from ._errors import Failed as Failed
    from ._errors import InvalidAvatar as InvalidAvatar
    from ._errors import NotSupported as NotSupported
    from ._exceptions import EngineStoppedError as EngineStoppedError
    from ._exceptions import ModelLoadError as ModelLoadError
    from ._exceptions import ModelNotFoundError as ModelNotFoundError
    from ._exceptions import RuntimeNotReadyError as RuntimeNotReadyError
    from ._models import AudioChunk as AudioChunk
    from ._models import VideoControl as VideoControl
    from ._models import VideoFrame as VideoFrame
    from ._open import Avatar as Avatar
    from ._open import RenderStats as RenderStats
    from ._open import open as open

# Each public name and the module that defines it.
_HOMES = {
    "open": "._open",
    "Avatar": "._open",
    "RenderStats": "._open",
    "AvatarError": "._errors",
    "InvalidAvatar": "._errors",
    "NotSupported": "._errors",
    "Failed": "._errors",
    "AsyncAvatar": "._avatar",
    "VideoFrame": "._models",
    "AudioChunk": "._models",
    "VideoControl": "._models",
    "EngineStoppedError": "._exceptions",
    "ModelLoadError": "._exceptions",
    "ModelNotFoundError": "._exceptions",
    "RuntimeNotReadyError": "._exceptions",
}

__all__ = list(_HOMES)


def __getattr__(name):
    home = _HOMES.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(home, __name__), name)
    globals()[name] = value  # later lookups find it directly
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
