# open(): path checks, engine choice and the conversion of lower-layer errors.

_CANNOT_RUN = ("that avatar cannot run on this machine. Render it in the cloud with the Video API "
               "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.")


def open(source):
    """Open an avatar and return it.

    `source` is the avatar file (or unfolded avatar directory) on this machine. The package
    runs the avatar here, in the caller's process: nothing is sent anywhere to make a frame.

    Raises `InvalidAvatar` if the avatar cannot be found or is not usable, `NotSupported` if it
    cannot run on this machine, and `Failed` if something else went wrong.
    """
    with _SigintDeferred():  # a call of the package: SIGINT is deferred (interrupts.pxi)
        avatar = _open_avatar(source)
    return avatar


cdef object _open_avatar(source):
    if isinstance(source, os.PathLike):
        source = os.fspath(source)
    if not isinstance(source, str):
        raise TypeError("open() takes the path of an avatar; got " + type(source).__name__)
    if source == "":
        raise InvalidAvatar("open() needs an avatar to open")
    if not os.path.exists(source):
        if _CODE.match(source):
            raise NotSupported(
                source + " names an avatar held by the service, and this package renders an "
                "avatar that is on this machine. Render it in the cloud with the Video API "
                "(POST /v1/video/generate).")
        raise InvalidAvatar("no avatar at " + source)
    try:
        engine_id = _engine_of(source)
    except OSError as e:
        raise refuse(InvalidAvatar, "that is not a usable avatar", e) from None
    if engine_id in _FIXTURE and not _calder1_runtime_present():
        raise NotSupported(_CANNOT_RUN)
    return _open_engine(source, engine_id)


def _engine_of(source):
    """The engine identifier of the avatar at `source`: "calder1" when it has no manifest."""
    from ._imx_engine import read_manifest, resolve_engine
    man = read_manifest(source)
    if man is None:
        return "calder1"
    return resolve_engine(man)


def _calder1_runtime_present():
    """Whether this machine's native runtime can run "calder1" avatars; without the runtime
    module the fixture engine's construction tells."""
    try:
        from . import _core
    except ImportError:
        return True
    return not getattr(_core, "ENGINE_ONLY", False)


def _open_engine(source, engine_id):
    """The `Avatar` on the engine that runs `engine_id`, with the lower layers' errors made
    package errors."""
    from ._session import AvatarOutdated, EngineFailed, EngineUnavailable
    try:
        if engine_id in _SESSION:
            engine = _SessionEngine(source)
        elif engine_id in _FIXTURE:
            engine = _FixtureEngine(source)
        elif engine_id in _LITERT:
            from ._marlow2 import Marlow2Engine
            engine = Marlow2Engine(source)
        elif engine_id in _UNIFIED:
            engine = _unified_engine(source)
        else:
            raise NotSupported(_CANNOT_RUN)
    except AvatarError:
        raise
    except EngineUnavailable as e:
        raise refuse(NotSupported, e.args[0], e.detail) from None
    except AvatarOutdated as e:
        from ._errors import _Outdated
        raise _Outdated(e.args[0], e.code) from None
    except EngineFailed as e:
        raise refuse(Failed, e.args[0], e.detail) from None
    except OSError as e:
        raise refuse(Failed, "could not prepare that avatar", e) from None
    return Avatar(engine, engine_id)


def _unified_engine(source):
    """The calder2-unified engine on the avatar's cache entry."""
    from ._c2u.engine import C2UEngine, C2UInvalid, C2UUnavailable
    bundle = _materialise(source)
    try:
        return C2UEngine(bundle)
    except C2UUnavailable as e:
        raise refuse(NotSupported, str(e.args[0]), repr(e.__cause__ or e)) from None
    except C2UInvalid as e:
        raise refuse(InvalidAvatar, str(e.args[0]), repr(e.__cause__ or e)) from None
