"""Base-verification policy for two-artifact marlow-2 bundles.

A two-artifact bundle carries ``identity.tflite``, which was cut against one exact shared
encoder ``shared-enc.tflite`` (its base). The bundle's ``manifest.json`` declares that base in
its ``"dependencies"`` list as an entry ``{"id": SHARED_ENC_ID, "sha256": <hex digest>}``.

This module is the policy the render host consults:

* ``base_sha256_of(deps)``: the declared base of a manifest's dependencies, or None;
* ``dependency_store_dirs()`` and ``store_candidates(want_sha, dirs)``: the content store of
  bases, where a base is kept under its own digest, ``<store>/<sha>`` or
  ``<store>/<sha[:2]>/<sha>``; the store is ``$VORLANE_DEPS_DIR`` when set, else
  ``~/.vorlane/deps``. A file found there is trusted by its name, so only a well-formed digest
  ever becomes a path;
* ``verify_base(path, want_sha)``: whether a file's bytes hash to the declared base.

The render host looks for this file in the repository's ``tools/`` directory and, in an
installed package, beside the render host module (the build installs this same file there).
"""
import hashlib
import os
import re

SHARED_ENC_ID = "shared-enc"

_DIGEST = re.compile(r"[0-9a-f]{64}")
_PIECE = 4 * 1024 * 1024


def base_sha256_of(deps):
    """The sha256 text declared for SHARED_ENC_ID in a manifest's dependencies, or None.

    ``deps`` is the manifest's "dependencies" value (None when the key is absent). A value
    that is not a list of objects raises TypeError; the render host treats that as no base.
    """
    if deps is None:
        return None
    if not isinstance(deps, list):
        raise TypeError(f"dependencies must be a list, not {type(deps).__name__}")
    for dep in deps:
        if not isinstance(dep, dict):
            raise TypeError(f"dependency entries must be objects, not {type(dep).__name__}")
        if dep.get("id") == SHARED_ENC_ID:
            sha = dep.get("sha256")
            if not isinstance(sha, str):
                raise TypeError(f"{SHARED_ENC_ID!r} dependency has no sha256 text")
            return sha
    return None


def dependency_store_dirs():
    """Directories of the content store of bases, in order of preference."""
    env = os.environ.get("VORLANE_DEPS_DIR")
    if env:
        return [env]
    return [os.path.expanduser(os.path.join("~", ".vorlane", "deps"))]


def store_candidates(want_sha, dirs):
    """Paths under which the store would hold the base ``want_sha``; they need not exist.

    Only a 64-digit lower-case hexadecimal digest names a store file: any other text (a path
    part such as "../x" included) yields nothing.
    """
    if not isinstance(want_sha, str) or not _DIGEST.fullmatch(want_sha):
        return []
    out = []
    for d in dirs:
        out.append(os.path.join(d, want_sha))
        out.append(os.path.join(d, want_sha[:2], want_sha))
    return out


def file_sha256(path):
    """Lower-case hexadecimal SHA-256 of a file's bytes."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            piece = f.read(_PIECE)
            if not piece:
                break
            h.update(piece)
    return h.hexdigest()


def verify_base(path, want_sha):
    """True when the bytes of ``path`` hash to ``want_sha``; an empty ``want_sha`` never does."""
    if not isinstance(want_sha, str) or not want_sha:
        return False
    return file_sha256(path) == want_sha
