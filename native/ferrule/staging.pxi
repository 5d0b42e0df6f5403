# Staged model files: members that exist only inside a container are written to private
# temporary files, so that an interpreter can load them by path; the registry of those files,
# their release once the interpreters are built, and the exit handler for the rest.
import tempfile

_STAGE_ENV = "MARLOW2_STAGE_DIR"
# One list object for the whole process; only its contents change.
_STAGED = []


def _stage_dir():
    """MARLOW2_STAGE_DIR, created when needed, or None."""
    d = os.environ.get(_STAGE_ENV, "").strip()
    if not d:
        return None
    try:
        os.makedirs(d, exist_ok=True)
        return d
    except OSError as e:
        _elog(f"{_STAGE_ENV}={d!r} unusable ({e}) — staging in the default temp dir instead")
        return None


def _drop_staged():
    """Delete every staged model file still recorded (exit handler)."""
    while _STAGED:
        try:
            os.remove(_STAGED.pop())
        except OSError:
            pass


atexit.register(_drop_staged)


def _release_staged(paths):
    """Delete those of paths that are recorded staged files and forget them."""
    for p in list(paths):
        text = str(p)
        if text in _STAGED:
            try:
                os.remove(text)
            except OSError:
                continue  # stays recorded for the exit handler
            _STAGED.remove(text)


def _new_staged(nm, fill):
    """A new private file named after member nm, filled by fill(file) and recorded. A file whose
    filling fails is removed (nothing else would know of it) and the error raised."""
    # mkstemp creates the file exclusively, owner-only, with a non-inheritable descriptor.
    fd, path = tempfile.mkstemp(suffix="_" + os.path.basename(nm), dir=_stage_dir())
    try:
        with os.fdopen(fd, "wb") as f:
            fill(f)
    except BaseException:
        try:
            os.remove(path)
        except OSError:
            pass
        raise
    _STAGED.append(path)
    return path


def _stage_tflite(bundle, nm, data):
    """Path to load member nm from: the directory bundle's own file, else a recorded temporary copy."""
    own = _own_file(bundle, nm)
    if own is not None:
        return own
    return _new_staged(nm, lambda f: f.write(data))


def _stage_member(bundle, nm):
    """As _stage_tflite for a member that is streamed from the bundle rather than held whole."""
    own = _own_file(bundle, nm)
    if own is not None:
        return own
    return _new_staged(nm, lambda f: _copy_member(bundle, nm, f))


def _own_file(bundle, nm):
    if os.path.isdir(bundle):
        own = os.path.join(bundle, nm)
        if os.path.isfile(own):
            return own
    return None
