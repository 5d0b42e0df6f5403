"""Which vorlane the benchmarks measure: the in-place build of dev/build.sh when the source
tree holds one, else the installed package."""
import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "src"


def inplace_build():
    return any((SRC / "vorlane" / "_marlow2").glob("_ferrule*.so"))


def use_package():
    """Puts the in-place build first on this process's path when there is one; returns its label."""
    if inplace_build() and str(SRC) not in sys.path:
        sys.path.insert(0, str(SRC))
    return "in-place build" if inplace_build() else "installed package"


def child_env():
    """Environment for a child program that runs the same package as use_package()."""
    env = dict(os.environ)
    if inplace_build():
        env["PYTHONPATH"] = os.pathsep.join(p for p in (str(SRC), env.get("PYTHONPATH")) if p)
    return env
