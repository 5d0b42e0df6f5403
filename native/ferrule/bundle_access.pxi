# Bundle member access: directory bundles, IMX containers and zip archives. Every member's
# size can be judged before anything is read (_member_size), so that no declared size makes
# the reader allocate more than the member can hold.
import shutil

_ABSENT = (None, None)
_PIECE = 1 << 22  # bytes per read when members are hashed or streamed
# Larger than any real "color.json" or manifest: such a member is not parsed, nor read whole.
_DOC_LIMIT = 1 << 20


cdef _encoded(path):
    """The path as bytes for the core, or None where it names no file (no path at all, or a
    NUL inside)."""
    try:
        raw = os.fsencode(path)
    except TypeError:
        return None
    return None if b"\0" in raw else raw


cdef _toc_of(path):
    """The IMX table of a file, or None; never raises for the file itself."""
    cdef optional[vector[ImxEntry]] toc
    cdef string p
    raw = _encoded(path)
    if raw is None:
        return None
    p = raw
    with nogil:  # pure file reading: no Python state is touched
        toc = read_imx_toc(p)
    if not toc.has_value():
        return None
    return [(e.name.decode("utf-8"), e.offset, e.size) for e in toc.value()]


def _base(stored):
    return stored.rpartition("/")[2]


def _is_zip(path):
    """The zip test, made only for regular files (looking for the end record of a FIFO would
    wait for a writer forever). A file that begins as a zip is one, however damaged the rest
    (zipfile's test looks at the central directory on some Pythons, and would take such a file
    for no zip at all): opening it says what is damaged. Otherwise zipfile's test finds an
    archive behind other data; a test that raises on a crafted file means: not a zip."""
    cdef string p
    cdef bint starts
    if not os.path.isfile(path):
        return False
    raw = _encoded(path)
    if raw is None:
        return False
    p = raw
    with nogil:  # pure file reading: no Python state is touched
        starts = starts_as_zip(p)
    if starts:
        return True
    try:
        return zipfile.is_zipfile(path)
    except Exception:
        return False


def _imx_toc(path):
    """Table of the IMX container at path as (name, offset, size) triples, or None."""
    return _toc_of(path)


def _zip_index(zf):
    """Base name -> stored name; a later entry replaces an earlier one of the same base name."""
    return {_base(n): n for n in zf.namelist()}


def _imx_index(toc):
    return {_base(name): (off, size) for name, off, size in toc}


def _imx_read(f, off, size):
    """Up to size bytes at off, never more than the file holds from off on."""
    n = clamp_span(os.fstat(f.fileno()).st_size, off, size)
    if n == 0:
        return b""
    f.seek(off)
    return f.read(n)


def _member_bytes(bundle, names):
    """(name, bytes) of the first wanted member the bundle holds, else (None, None)."""
    if os.path.isdir(bundle):
        for name in names:
            p = os.path.join(bundle, name)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    return name, f.read()
        return _ABSENT
    if not os.path.isfile(bundle):
        return _ABSENT
    toc = _toc_of(bundle)
    if toc is not None:
        index = _imx_index(toc)
        with open(bundle, "rb") as f:
            for name in names:
                if name in index:
                    return name, _imx_read(f, *index[name])
        return _ABSENT
    if _is_zip(bundle):
        with zipfile.ZipFile(bundle) as zf:
            index = _zip_index(zf)
            for name in names:
                if name in index:
                    return name, zf.read(index[name])
    return _ABSENT


def _member_size(bundle, names):
    """(name, size in bytes) of the first wanted member the bundle holds, else (None, None),
    read from the file system, the IMX table (clamped to the file) or the zip directory. A
    zip entry whose data inflates past its declared size fails its check when it is read."""
    if os.path.isdir(bundle):
        for name in names:
            p = os.path.join(bundle, name)
            if os.path.isfile(p):
                return name, os.stat(p).st_size
        return _ABSENT
    if not os.path.isfile(bundle):
        return _ABSENT
    toc = _toc_of(bundle)
    if toc is not None:
        index = _imx_index(toc)
        end = os.stat(bundle).st_size
        for name in names:
            if name in index:
                off, size = index[name]
                return name, clamp_span(end, off, size)
        return _ABSENT
    if _is_zip(bundle):
        with zipfile.ZipFile(bundle) as zf:
            index = _zip_index(zf)
            for name in names:
                if name in index:
                    return name, zf.getinfo(index[name]).file_size
    return _ABSENT


def _copy_member(bundle, name, dst):
    """Streams member `name` of an IMX or zip bundle, or a file of a directory bundle, into
    the binary file dst, in pieces."""
    if os.path.isdir(bundle):
        with open(os.path.join(bundle, name), "rb") as f:
            shutil.copyfileobj(f, dst, _PIECE)
        return
    toc = _toc_of(bundle)
    if toc is not None:
        off, size = _imx_index(toc)[name]
        with open(bundle, "rb") as f:
            left = clamp_span(os.fstat(f.fileno()).st_size, off, size)
            f.seek(off)
            while left:
                piece = f.read(min(left, _PIECE))
                if not piece:
                    break
                dst.write(piece)
                left -= len(piece)
        return
    with zipfile.ZipFile(bundle) as zf, zf.open(_zip_index(zf)[name]) as f:
        shutil.copyfileobj(f, dst, _PIECE)


def _listing(bundle):
    """Member names of a bundle; [] for a path that is no bundle."""
    if os.path.isdir(bundle):
        return os.listdir(bundle)
    if not os.path.isfile(bundle):
        return []
    toc = _toc_of(bundle)
    if toc is not None:
        return [_base(name) for name, _, _ in toc]
    if _is_zip(bundle):
        with zipfile.ZipFile(bundle) as zf:
            return [_base(n) for n in zf.namelist()]
    return []
