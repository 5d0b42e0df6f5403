"""Small fixture bundles for the bundle tests: directories, IMX containers and zip archives
with dummy member bytes (loading a bundle never runs its models)."""
import hashlib
import importlib.util
import json
import os
import struct
import subprocess
import sys
import textwrap
import zipfile
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[2]
TOOLS = REPO / "tools"


def _load_tool(name):
    found = importlib.util.spec_from_file_location(name, TOOLS / f"{name}.py")
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


imx_tool = _load_tool("imx_from_bundle")

N_CANON = 16 * 4680
CANON = np.arange(N_CANON, dtype=np.float32).tobytes()
ENC = b"shared encoder bytes"
ENC_SHA = hashlib.sha256(ENC).hexdigest()
IDENT = b"identity model bytes"
COMBINED = b"combined model bytes"


def sha(data):
    return hashlib.sha256(data).hexdigest()


def imx_bytes(members):
    return imx_tool.imx_bytes(list(members.items()) if isinstance(members, dict) else members)


def raw_imx(entries, count=None, hdr45=b"\0\0", tail=b""):
    """An IMX file from (name bytes, offset, size) entries, written as given."""
    out = [b"IMX\0", hdr45, struct.pack("<H", len(entries) if count is None else count)]
    for name, off, size in entries:
        out.append(struct.pack("<H", len(name)) + name + struct.pack("<QQ", off, size))
    return b"".join(out) + tail


def make_dir(path, members):
    path = Path(path)
    path.mkdir(parents=True, exist_ok=True)
    for name, data in members.items():
        p = path / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    return str(path)


def make_imx(path, members):
    Path(path).write_bytes(imx_bytes(members))
    return str(path)


def make_zip(path, members):
    items = members.items() if isinstance(members, dict) else members
    with zipfile.ZipFile(path, "w") as z:
        for name, data in items:
            z.writestr(name, data)
    return str(path)


def make_bundle(form, path, members):
    """A bundle of the given form ("dir", "imx" or "zip") holding members."""
    path = Path(path)
    if form == "dir":
        return make_dir(path, members)
    if form == "imx":
        return make_imx(path.with_suffix(".imx"), members)
    return make_zip(path.with_suffix(".zip"), members)


def manifest_with_base(want_sha, **extra):
    doc = {"dependencies": [{"id": "shared-enc", "sha256": want_sha}], **extra}
    return json.dumps(doc).encode()


def clean_env(tmp_path, **extra):
    """Environment for a child process with no shared-encoder or staging settings of the host,
    a private home (no installed engines) and a private content store."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MARLOW2_", "VORLANE_"))}
    env["HOME"] = str(tmp_path / "home")
    env["VORLANE_DEPS_DIR"] = str(tmp_path / "deps")
    env["MARLOW2_STAGE_DIR"] = str(tmp_path / "stage")
    env["PYTHONIOENCODING"] = "utf-8"
    env.update(extra)
    return env


LOAD_SCRIPT = """
import json, sys
from vorlane._marlow2 import _ferrule as f
{prelude}
paths, nm, canon = f.load_bundle(*json.loads(sys.argv[1]))
print(json.dumps({{"paths": paths, "nm": nm, "n": int(canon.size)}}))
"""


def run_load(bundle, engine=None, env=None, prelude=""):
    """Runs load_bundle in a child process; returns the completed process."""
    code = textwrap.dedent(LOAD_SCRIPT).format(prelude=prelude)
    return subprocess.run([sys.executable, "-c", code, json.dumps([bundle, engine])],
                          capture_output=True, env=env, timeout=120)


def log_lines(stderr):
    text = stderr.decode("utf-8") if isinstance(stderr, bytes) else stderr
    return [l for l in text.splitlines() if l]


ISOLATED_VARS = ("MARLOW2_SHARED_ENC", "MARLOW2_ENGINE_DIR", "MARLOW2_ANE_ENGINE", "MARLOW2_Q8GD",
                 "MARLOW2_STAGE_DIR", "VORLANE_DEPS_DIR")


def isolate(monkeypatch, tmp_path):
    """Same isolation as clean_env, for calls inside the test process."""
    for k in ISOLATED_VARS:
        monkeypatch.delenv(k, raising=False)
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.setenv("VORLANE_DEPS_DIR", str(tmp_path / "deps"))
    monkeypatch.setenv("MARLOW2_STAGE_DIR", str(tmp_path / "stage"))
    return tmp_path / "stage"


def staged_files(stage):
    stage = Path(stage)
    return sorted(os.listdir(stage)) if stage.exists() else []
