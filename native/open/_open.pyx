# cython: annotation_typing=False, auto_pickle=False, autotestdict=False
"""Open an avatar on this machine and render speech with it.

`open(source)` returns an `Avatar` whose `render(audio, out_mp4=None)` yields the frames of one
piece of speech; avatars that must be unfolded first go through a per-user cache shared between
processes.
"""
import builtins
import logging
import os
import re
import subprocess
import time
from typing import Iterator, NamedTuple

from ._errors import AvatarError, Failed, InvalidAvatar, NotSupported, refuse

_log = logging.getLogger("vorlane")

_SAMPLE_RATE = 16000
_CODE = re.compile(r"^[A-Z][A-Z0-9]{9}$")
_SESSION = frozenset({"calder2-light", "calder2-golden"})
_FIXTURE = frozenset({"calder1"})
_LITERT = frozenset({"marlow2"})
_UNIFIED = frozenset({"calder2-unified"})
# Read once at import; a value that is not a number fails the import. NaN counts as unset: no
# time would ever be past a NaN deadline. Infinity is accepted as "no limit".
_QUIET = float(os.environ.get("VORLANE_RENDER_QUIET", "10"))
if _QUIET != _QUIET:
    _QUIET = 10.0
_SHORT_FRAC = 0.02
_DEFAULT_CACHE_GB = 10.0
_EVICT_MIN_IDLE_S = 3600
_TMP_RE = re.compile(r"^.+\.tmp\.(\d+)$")
_HELD = {}
_SWEPT = False
try:
    import fcntl as _fcntl
except ImportError:
    _fcntl = None

include "cores.pxi"
include "cache_keys.pxi"
include "cache_entries.pxi"
include "cache_sweep.pxi"
include "audio.pxi"
include "interrupts.pxi"
include "finishing.pxi"
include "render.pxi"
include "engines.pxi"
include "opening.pxi"
