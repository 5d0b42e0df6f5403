"""`open()`: its path checks, the runtime gate, engine choice and the conversion of the lower
layers' errors."""
import io
import json
import os
import pathlib
import sys
import zipfile
import zlib

import pytest

import vorlane
from cache_util import imx_tool, op  # noqa: F401 (op: the cache's process-wide state)
from vorlane import _core, _imx_engine, _session
from vorlane._c2u import engine as c2u
from vorlane._borrow import BorrowUnavailable
from vorlane._errors import Failed, InvalidAvatar, NotSupported, Outdated, refuse
from vorlane._session import AvatarOutdated, EngineFailed, EngineUnavailable

CANNOT_RUN = ("that avatar cannot run on this machine. Render it in the cloud with the Video API "
              "(POST /v1/video/generate), or open it on Apple Silicon macOS or Linux.")


def service_message(code):
    """Nothing in it tells to fetch the avatar: the package cannot, its command line neither."""
    return (f"{code} names an avatar held by the service, and this package renders an avatar "
            "that is on this machine. Render it in the cloud with the Video API "
            "(POST /v1/video/generate).")


def plain(error):
    """Made from the message alone: no detail, raised without a cause."""
    return error.detail is None and error.__cause__ is None


def replaced(error):
    """Raised in place of a caught error, which survives only as message and detail."""
    return error.__cause__ is None and error.__suppress_context__


@pytest.fixture
def model_dir(tmp_path):
    """A directory avatar whose manifest.json holds `manifest`."""
    def make(manifest, name="avatar"):
        path = tmp_path / name
        path.mkdir()
        (path / "manifest.json").write_text(manifest if isinstance(manifest, str)
                                            else json.dumps(manifest))
        return str(path)
    return make


def test_vorlane_open_is_the_module_s_open_and_loads_lazily():
    import subprocess

    code = ("import sys, vorlane; assert 'vorlane._open' not in sys.modules; "
            "f = vorlane.open; import vorlane._open as m; assert f is m.open; print('ok')")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.stdout == "ok\n", out.stderr
    assert vorlane.open.__doc__.startswith("Open an avatar and return it.")
    with pytest.raises(AttributeError):
        vorlane.close  # noqa: B018


@pytest.mark.parametrize("source, type_name", [
    (b"avatar", "bytes"), (None, "NoneType"), (5, "int"), (["a"], "list"),
])
def test_what_is_no_text_path_is_refused(vopen, source, type_name):
    class BytesPath:
        def __fspath__(self):
            return source

    for given in (source, BytesPath()) if isinstance(source, bytes) else (source,):
        with pytest.raises(TypeError) as e:
            vopen.open(given)
        assert str(e.value) == "open() takes the path of an avatar; got " + type_name


def test_open_takes_exactly_one_argument(vopen):
    with pytest.raises(TypeError):
        vopen.open()
    with pytest.raises(TypeError):
        vopen.open("a", "b")
    with pytest.raises(InvalidAvatar, match="no avatar at x"):
        vopen.open(source="x")


@pytest.mark.parametrize("source, cls, message", [
    ("", InvalidAvatar, "open() needs an avatar to open"),
    ("ABCDEFGHIJ", NotSupported, service_message("ABCDEFGHIJ")),
    ("A123456789", NotSupported, service_message("A123456789")),
    ("ABCDEFGHIJ\n", NotSupported, service_message("ABCDEFGHIJ\n")),
    ("aBCDEFGHIJ", InvalidAvatar, "no avatar at aBCDEFGHIJ"),
    ("ABCDEFGHIj", InvalidAvatar, "no avatar at ABCDEFGHIj"),
    ("1BCDEFGHIJ", InvalidAvatar, "no avatar at 1BCDEFGHIJ"),
    ("ABCDEFGHI", InvalidAvatar, "no avatar at ABCDEFGHI"),
    ("ABCDEFGHIJK", InvalidAvatar, "no avatar at ABCDEFGHIJK"),
    ("x/ABCDEFGHIJ", InvalidAvatar, "no avatar at x/ABCDEFGHIJ"),
    (" ABCDEFGHIJ", InvalidAvatar, "no avatar at  ABCDEFGHIJ"),
])
def test_missing_paths_and_service_codes(vopen, tmp_path, monkeypatch, source, cls, message):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(cls) as e:
        vopen.open(source)
    assert type(e.value) is cls and str(e.value) == message and plain(e.value)


def test_a_path_that_looks_like_a_code_is_opened_as_a_path(vopen, tmp_path, monkeypatch,
                                                           model_dir):
    monkeypatch.chdir(tmp_path)
    model_dir({"engine": "calder2-light"}, name="ABCDEFGHIJ")
    with vopen.open("ABCDEFGHIJ") as a:
        assert a._engine_id == "calder2-light"


def test_a_dangling_link_is_missing(vopen, tmp_path):
    link = tmp_path / "gone"
    link.symlink_to(tmp_path / "nowhere")
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(link)  # a path object: its text is what the message shows
    assert str(e.value) == f"no avatar at {link}"


def test_manifest_read_errors(vopen, tmp_path, model_dir, monkeypatch):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)  # refused before it is opened, which would block
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(str(fifo))
    assert str(e.value) == "that is not a usable avatar" and replaced(e.value)
    assert isinstance(e.value.detail, OSError)
    # an OSError of the reader becomes the detail as it is ...
    denied = PermissionError(13, "Permission denied")

    def refusing(source):
        raise denied

    monkeypatch.setattr(_imx_engine, "read_manifest", refusing)
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(str(tmp_path))
    assert e.value.detail is denied and replaced(e.value)
    # ... and its other failures reach the caller as they are
    odd = LookupError("the reader's own")

    def failing(source):
        raise odd

    monkeypatch.setattr(_imx_engine, "read_manifest", failing)
    with pytest.raises(LookupError) as e:
        vopen.open(str(tmp_path))
    assert e.value is odd


@pytest.fixture
def calder1(make_model, tmp_path):
    """A "calder1" model description, and a directory that has no manifest at all."""
    bare = tmp_path / "bare"
    bare.mkdir()
    return make_model("calder1"), bare


@pytest.mark.parametrize("engine_only", [True, 1, False, 0, "absent"])
def test_the_runtime_gate(vopen, calder1, monkeypatch, model_dir, engine_only):
    described, bare = calder1
    if engine_only == "absent":
        monkeypatch.delattr(_core, "ENGINE_ONLY")
    else:
        monkeypatch.setattr(_core, "ENGINE_ONLY", engine_only)
    if engine_only in (True, 1):
        for source in (described, bare):  # an avatar without a manifest is a calder1 one
            with pytest.raises(NotSupported) as e:
                vopen.open(source)
            assert str(e.value) == CANNOT_RUN and plain(e.value)
    else:
        with vopen.open(described) as a:
            assert a._engine_id == "calder1"
    with vopen.open(model_dir({"engine": "calder2-light"})) as a:  # never gated
        assert a._engine_id == "calder2-light"


def test_without_the_native_runtime_the_fixture_engine_decides(vopen, calder1, monkeypatch):
    monkeypatch.setitem(sys.modules, "vorlane._core", None)
    monkeypatch.delattr(vorlane, "_core")
    assert vopen._calder1_runtime_present() is True  # the gate lets it through ...
    with pytest.raises(ImportError):  # ... and the fixture engine cannot import the runtime
        vopen.open(calder1[0])


@pytest.fixture
def avatars(tmp_path, model_dir, make_model, combined_bundle, monkeypatch, op):
    """One avatar per engine identifier, and the cache they unfold into."""
    monkeypatch.setenv("VORLANE_CACHE_DIR", str(tmp_path / "cache"))
    golden = tmp_path / "golden.zip"
    with zipfile.ZipFile(golden, "w") as z:
        z.writestr("manifest.json", json.dumps({"engine": "calder2-golden"}))
    return {
        "calder2-light": model_dir({"engine": "calder2-light"}, name="light"),
        "calder2-golden": str(golden),
        "calder1": str(make_model("calder1")),
        "marlow2": str(combined_bundle),
        "calder2-unified": model_dir({"engine": "calder2-unified"}, name="unified"),
        "calder9": model_dir({"engine": "calder9"}, name="unknown"),
    }


@pytest.mark.parametrize("engine_id, engine_class", [
    ("calder2-light", "_SessionEngine"),
    ("calder2-golden", "_SessionEngine"),
    ("calder1", "_FixtureEngine"),
    ("marlow2", "Marlow2Engine"),
    ("calder2-unified", "C2UEngine"),
])
def test_engine_choice(vopen, avatars, engine_id, engine_class):
    with vopen.open(pathlib.Path(avatars[engine_id])) as a:
        assert type(a) is vopen.Avatar and a._engine_id == engine_id
        assert type(a._engine).__name__ == engine_class


def test_an_identifier_no_engine_runs_is_refused(vopen, avatars, monkeypatch):
    with pytest.raises(NotSupported) as e:
        vopen.open(avatars["calder9"])
    assert str(e.value) == CANNOT_RUN and plain(e.value)


class Raising:
    """Stands for an engine class whose construction raises `error`."""

    def __init__(self, error):
        self.error = error

    def __call__(self, *args):
        raise self.error


lower = {"tail": "engine log"}
mine = refuse(InvalidAvatar, "that is not a usable avatar", "from an adapter")
denied = PermissionError(13, "Permission denied")


@pytest.mark.parametrize("error, cls, message, detail", [
    (EngineUnavailable("no engine here", lower), NotSupported, "no engine here", lower),
    (EngineUnavailable("no engine here", 42), NotSupported, "no engine here", 42),
    (EngineFailed("the engine broke", lower), Failed, "the engine broke", lower),
    (denied, Failed, "could not prepare that avatar", denied),
    (BorrowUnavailable("install the voice", "pkg x", kind="install"), NotSupported,
     "install the voice", "pkg x"),
    (BorrowUnavailable("borrowed part gone", "pkg y", kind="missing"), InvalidAvatar,
     "borrowed part gone", "pkg y"),
    (BorrowUnavailable("borrowed part gone", "pkg z"), InvalidAvatar, "borrowed part gone",
     "pkg z"),
    (mine, InvalidAvatar, "that is not a usable avatar", "from an adapter"),
])
def test_session_build_errors_become_package_errors(vopen, avatars, monkeypatch, error, cls,
                                                    message, detail):
    monkeypatch.setattr(_session, "Session", Raising(error))
    with pytest.raises(cls) as e:
        vopen.open(avatars["calder2-light"])
    got = e.value
    assert type(got) is cls and str(got) == message and got.detail is detail
    if error is mine:
        assert got is mine
    else:
        assert replaced(got)


def test_an_outdated_avatar(vopen, avatars, monkeypatch):
    monkeypatch.setattr(_session, "Session", Raising(AvatarOutdated("update vorlane", "v9")))
    with pytest.raises(Outdated) as e:
        vopen.open(avatars["calder2-light"])
    assert (str(e.value), e.value.code, e.value.detail) == ("update vorlane", "v9", None)
    assert replaced(e.value)


@pytest.mark.parametrize("error", [ValueError("bad"), ImportError("no module")])
def test_other_build_errors_reach_the_caller_unchanged(vopen, avatars, monkeypatch, error):
    monkeypatch.setattr(_session, "Session", Raising(error))
    with pytest.raises(type(error)) as e:
        vopen.open(avatars["calder2-light"])
    assert e.value is error


class Cause(Exception):
    pass


def unified_error(kind, message, with_cause):
    error = kind(message)
    if with_cause:
        error.__cause__ = Cause("lower")
    return error


@pytest.mark.parametrize("kind, cls", [(c2u.C2UUnavailable, NotSupported),
                                       (c2u.C2UInvalid, InvalidAvatar)])
@pytest.mark.parametrize("with_cause", [True, False])
def test_unified_build_errors(vopen, avatars, monkeypatch, kind, cls, with_cause):
    error = unified_error(kind, 42, with_cause)  # a message that is no text
    monkeypatch.setattr(c2u, "C2UEngine", Raising(error))
    with pytest.raises(cls) as e:
        vopen.open(avatars["calder2-unified"])
    assert str(e.value) == "42" and replaced(e.value)
    assert e.value.detail == (repr(error.__cause__) if with_cause else repr(error))


def test_an_os_error_of_the_unified_engine_is_no_invalid_avatar(vopen, avatars, monkeypatch):
    monkeypatch.setattr(c2u, "C2UEngine", Raising(denied))
    with pytest.raises(Failed) as e:
        vopen.open(avatars["calder2-unified"])
    assert str(e.value) == "could not prepare that avatar" and e.value.detail is denied


@pytest.mark.parametrize("module, engine_id, fails", [
    ("vorlane._session", "calder1", True),
    ("vorlane._session", "marlow2", True),
    ("vorlane._marlow2", "marlow2", True),
    ("vorlane._marlow2", "calder2-light", False),
    ("vorlane._c2u.engine", "calder2-unified", True),
    ("vorlane._c2u.engine", "calder1", False),
])
def test_a_missing_engine_module_fails_only_what_needs_it(vopen, avatars, monkeypatch, module,
                                                          engine_id, fails):
    monkeypatch.setitem(sys.modules, module, None)
    if fails:
        with pytest.raises(ImportError):
            vopen.open(avatars[engine_id])
    else:
        with vopen.open(avatars[engine_id]) as a:
            assert a._engine_id == engine_id


@pytest.mark.parametrize("manifest, cls, message", [
    ({"engine": "calder2-light", "frame_width": -1}, Failed,
     "the avatar engine could not load that avatar"),
    ({"engine": "calder2-light", "format": 2}, Outdated,
     "that avatar was made for a newer vorlane: update the package to open it"),
])
def test_the_session_stand_in_s_own_refusals(vopen, model_dir, manifest, cls, message):
    with pytest.raises(cls) as e:
        vopen.open(model_dir(manifest))
    assert str(e.value) == message and replaced(e.value)


def test_a_model_the_fixture_runtime_cannot_load(vopen, make_model):
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(make_model("calder1", frame_width=0))
    assert str(e.value) == "that is not a usable avatar" and replaced(e.value)
    assert "frame_width" in str(e.value.detail)


def zip_bytes(members, method=zipfile.ZIP_STORED):
    import io

    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


def damaged_member(method):
    """A zip archive whose manifest is sound and whose other member's data is damaged."""
    data = bytearray(zip_bytes([("manifest.json", b'{"engine": "calder2-light"}'),
                                ("face.bin", bytes(range(256)) * 400)], method))
    at = data.index(b"face.bin") + len("face.bin") + 12  # into the member's compressed data
    data[at:at + 40] = bytes(40)
    return bytes(data)


def cut_central_directory():
    data = zip_bytes([("manifest.json", b'{"engine": "calder2-light"}')])
    at = data.rindex(b"PK\x01\x02")
    return data[:at] + b"XXXX" + data[at + 4:]


def said_by(call, *args):
    """The text of the error that `call(*args)` raises: where the detail is an error of
    Python's own (json's, zipfile's, zlib's), the test holds it to what this Python says, never
    to one version's wording."""
    try:
        call(*args)
    except Exception as e:
        return str(e)
    raise AssertionError(f"{call} raised nothing")


def json_says(data):
    return said_by(lambda: json.loads(data.decode("utf-8")))


def zip_says(data, member=None):
    return said_by(lambda: zipfile.ZipFile(io.BytesIO(data)).read(member))


def in_utf_8(detail):
    return detail.encoding == "utf-8"


LIGHT = b'{"engine": "calder2-light"}'
BAD_MANIFESTS = [  # (case, manifest bytes, type of the detail, text in it or a test of it)
    ("not JSON", b"{not json", json.JSONDecodeError, json_says(b"{not json")),
    ("not UTF-8", b'{"engine": "calder2-light", "name": "\xff"}', UnicodeDecodeError, in_utf_8),
    ("UTF-16", LIGHT.decode().encode("utf-16"), UnicodeDecodeError, in_utf_8),
    ("byte-order mark", b"\xef\xbb\xbf" + LIGHT, json.JSONDecodeError,
     json_says(b"\xef\xbb\xbf" + LIGHT)),
    ("a list", b'["calder2-light"]', ValueError, "is not a JSON object"),
    ("null", b"null", ValueError, "is not a JSON object"),
    ("no engine", b'{"name": "calder2-light"}', ValueError, "names no engine"),
    ("engine not text", b'{"engine": 7}', ValueError, "names no engine"),
    ("over 1 MiB", b" " * (1 << 20) + LIGHT, ValueError, "larger than 1048576 bytes"),
]


@pytest.fixture
def damaged(tmp_path, monkeypatch, op):
    """Writes an avatar of a form ("dir", "imx", "zip", "json" for a lone manifest file, "raw"
    for the bytes as they are) and returns its path; the cache is isolated."""
    monkeypatch.setenv("VORLANE_CACHE_DIR", str(tmp_path / "cache"))

    def make(form, data):
        path = tmp_path / f"avatar.{form}"
        if form == "dir":
            path.mkdir()
            (path / "manifest.json").write_bytes(data)
        elif form == "imx":
            path.write_bytes(imx_tool.imx_bytes([("manifest.json", data)]))
        elif form == "zip":
            path.write_bytes(zip_bytes([("manifest.json", data)]))
        else:
            path.write_bytes(data)
        return str(path)
    return make


def assert_not_usable(error, detail_type, text):
    assert type(error) is InvalidAvatar and str(error) == "that is not a usable avatar"
    assert type(error.detail) is detail_type
    assert text(error.detail) if callable(text) else text in str(error.detail)
    assert error.__cause__ is None


@pytest.mark.parametrize("form", ["dir", "imx", "zip", "json"])
@pytest.mark.parametrize("case, data, detail_type, text", BAD_MANIFESTS,
                         ids=[c[0] for c in BAD_MANIFESTS])
def test_a_damaged_manifest_is_no_usable_avatar(vopen, damaged, form, case, data, detail_type,
                                                text):
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(damaged(form, data))
    assert_not_usable(e.value, detail_type, text)


@pytest.mark.parametrize("case, data, detail_type, text", [
    ("zip directory damaged", cut_central_directory(), zipfile.BadZipFile,
     zip_says(cut_central_directory())),
    ("zip cut short", zip_bytes([("manifest.json", LIGHT)])[:40], zipfile.BadZipFile,
     zip_says(zip_bytes([("manifest.json", LIGHT)])[:40])),
    ("IMX table cut short", imx_tool.imx_bytes([("manifest.json", LIGHT)])[:20], ValueError,
     "table of members ends early"),
    ("IMX name not UTF-8", b"IMX\0\0\0\1\0\1\0\xff" + bytes(16), UnicodeDecodeError, in_utf_8),
    # Found by the unfolder: the manifest reads well, another member does not.
    ("deflated member damaged", damaged_member(zipfile.ZIP_DEFLATED), zlib.error,
     zip_says(damaged_member(zipfile.ZIP_DEFLATED), "face.bin")),
    ("bzip2 member damaged", damaged_member(zipfile.ZIP_BZIP2), ValueError,
     "member 'face.bin' cannot be read"),
])
def test_a_damaged_container_is_no_usable_avatar(vopen, damaged, case, data, detail_type, text):
    path = damaged("raw", data)
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(path)
    assert_not_usable(e.value, detail_type, text)
    assert [n for n in os.listdir(os.path.dirname(path)) if ".tmp." in n] == []


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_a_bundle_s_own_manifest_need_not_name_an_engine(vopen, damaged, combined_bundle, form):
    members = [(n, (combined_bundle / n).read_bytes()) for n in ("canon.bin",
                                                                 "combined_litert.tflite")]
    members.append(("manifest.json", b'["no", "object"]'))
    path = damaged("raw", imx_tool.imx_bytes(members) if form == "imx" else zip_bytes(members))
    assert vopen._engine_of(path) == "marlow2"
    members[-1] = ("manifest.json", b"{not json")
    path = damaged("raw", imx_tool.imx_bytes(members) if form == "imx" else zip_bytes(members))
    with pytest.raises(InvalidAvatar) as e:
        vopen.open(path)
    assert_not_usable(e.value, json.JSONDecodeError, json_says(b"{not json"))
