"""vorlane: speech in, talking-head video of an avatar out.

`vorlane.open(path)` opens an avatar on this machine for rendering (see `vorlane._open.open`);
it is imported on first use, so that importing the package stays light.
"""
from typing import TYPE_CHECKING

if TYPE_CHECKING:  # type checkers see `open` here; at run time `__getattr__` imports it
    from ._open import open as open


def __getattr__(name):
    if name == "open":
        from ._open import open

        globals()["open"] = open  # later lookups find it directly
        return open
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
