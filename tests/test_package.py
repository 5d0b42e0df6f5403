"""The package's names at its top: the very objects of the modules that define them, each
imported on first use, so that `import vorlane` alone loads no native module."""
import json
import subprocess
import sys

import pytest

import vorlane

HOMES = {
    "open": "vorlane._open",
    "Avatar": "vorlane._open",
    "RenderStats": "vorlane._open",
    "AvatarError": "vorlane._errors",
    "InvalidAvatar": "vorlane._errors",
    "NotSupported": "vorlane._errors",
    "Failed": "vorlane._errors",
    "AsyncAvatar": "vorlane._avatar",
    "VideoFrame": "vorlane._models",
    "AudioChunk": "vorlane._models",
    "VideoControl": "vorlane._models",
    "EngineStoppedError": "vorlane._exceptions",
    "ModelLoadError": "vorlane._exceptions",
    "ModelNotFoundError": "vorlane._exceptions",
    "RuntimeNotReadyError": "vorlane._exceptions",
}
NATIVE = ["vorlane._avatar", "vorlane._open", "vorlane._child", "vorlane._marlow2._ferrule",
          "vorlane._core", "numpy"]

# In a fresh interpreter: what importing the package loads, then each name's identity with its
# module's, what `from vorlane import *` brings, and the error that a program catches by its
# name at the top as an avatar cannot be opened.
PROBE = """
import importlib, json, sys
import vorlane
loaded = sorted(m for m in NATIVE if m in sys.modules)
same = {name: getattr(vorlane, name) is getattr(importlib.import_module(home), name)
        for name, home in HOMES.items()}
star = {}
exec("from vorlane import *", star)
try:
    vorlane.open("/no-such-avatar")
except vorlane.InvalidAvatar as e:
    caught = str(e)
print(json.dumps([loaded, same, sorted(k for k in star if not k.startswith("__")), caught]))
"""


def test_the_names_are_their_modules_objects_imported_on_first_use():
    code = f"NATIVE = {NATIVE!r}\nHOMES = {HOMES!r}\n{PROBE}"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    loaded, same, star, caught = json.loads(done.stdout)
    assert loaded == []
    assert same == {name: True for name in HOMES}
    assert star == sorted(HOMES)
    assert caught == "no avatar at /no-such-avatar"
    assert set(HOMES) <= set(dir(vorlane))


def test_an_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no attribute 'close'"):
        vorlane.close  # noqa: B018
    with pytest.raises(ImportError):
        from vorlane import Session  # noqa: F401 (not one of the package's names)

