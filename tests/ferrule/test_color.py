"""Colour correction: ColorCorrect, the colour descriptor, the "color.json" parser and switch."""
import hashlib
import json
import zipfile

import numpy as np
import pytest
from _bundle_util import make_bundle

IDENTITY = np.tile(np.arange(256, dtype=np.uint8), (3, 1))
NOT_APPLIED_TAIL = (
    ". The frames are the raw model output. A container carries the correction only if its producer "
    "packed one, so this says nothing about whether the identity HAS one; it is not an error and the "
    "render proceeds."
)
DISABLED_LINE = (
    "colour-correct: DISABLED by MARLOW2_COLOR_CORRECT=0 — the frames are the RAW model output and will "
    "NOT match a live session's colours. This switch exists to isolate the renderer for measurement; it "
    "is not a serving mode."
)


def lut_rows(fn):
    return np.array([[fn(v) for v in range(256)]] * 3, dtype=np.uint8)


def gb(ferrule, gain, bias):
    return ferrule.ColorCorrect(
        "gain_bias", gain=np.asarray(gain, dtype=np.float32), bias=np.asarray(bias, dtype=np.float32)
    )


def ref_gain_bias(rgb, gain, bias):
    """The correction as array arithmetic: float32 product, then sum, clip, truncate."""
    f = rgb.astype(np.float32) * np.asarray(gain, np.float32)
    f = f + np.asarray(bias, np.float32)
    f[np.isnan(f)] = 0
    return np.clip(f, 0, 255).astype(np.uint8)


# ---------------------------------------------------------------------------- the class


def test_constants(ferrule):
    assert (ferrule.COLOR_MEMBER, ferrule.COLOR_ENV, ferrule.COLOR_LOG_PREFIX) == (
        "color.json",
        "MARLOW2_COLOR_CORRECT",
        "colour-correct:",
    )


def test_colorcorrect_has_exactly_five_attributes(ferrule):
    cc = ferrule.ColorCorrect("lut")
    assert ferrule.ColorCorrect.__slots__ == ("kind", "lut", "gain", "bias", "source")
    assert (cc.kind, cc.lut, cc.gain, cc.bias, cc.source) == ("lut", None, None, None, "")
    assert not hasattr(cc, "__dict__")
    with pytest.raises(AttributeError):
        cc.extra = 1
    assert not hasattr(cc, "extra")
    cc.source = "elsewhere"  # the five stay assignable, as slots are
    assert cc.source == "elsewhere"


def test_colorcorrect_arguments(ferrule):
    g = np.ones(3, np.float32)
    cc = ferrule.ColorCorrect(kind="gain_bias", gain=g, bias=g, source="s")
    assert cc.gain is g and cc.bias is g and cc.source == "s"
    with pytest.raises(TypeError):
        ferrule.ColorCorrect("lut", IDENTITY)  # everything after kind is keyword-only
    with pytest.raises(TypeError):
        ferrule.ColorCorrect()


# ---------------------------------------------------------------------------- apply


def test_identity_lut_returns_equal_new_array(ferrule):
    rng = np.random.default_rng(1)
    rgb = rng.integers(0, 256, (720, 416, 3), dtype=np.uint8)
    before = rgb.copy()
    out = ferrule.ColorCorrect("lut", lut=IDENTITY.copy()).apply(rgb)
    assert out.dtype == np.uint8 and out.shape == rgb.shape and out.flags.c_contiguous
    assert out is not rgb and np.array_equal(out, rgb) and np.array_equal(rgb, before)


def test_lut_maps_each_channel_through_its_own_row(ferrule):
    lut = IDENTITY.copy()
    lut[0, 0] = 9
    rgb = np.array([[[0, 0, 0], [1, 0, 0], [0, 7, 0]]], dtype=np.uint8)
    out = ferrule.ColorCorrect("lut", lut=lut).apply(rgb)
    assert out.tolist() == [[[9, 0, 0], [1, 0, 0], [9, 7, 0]]]


@pytest.mark.parametrize(
    "gain, bias, value, expected",
    [(1.0, 0.5, 100, 100), (1.5, 0.0, 200, 255), (1.0, -20.0, 10, 0), (float("nan"), 0.0, 10, 0),
     (float("inf"), 0.0, 0, 0), (float("inf"), 0.0, 1, 255), (1.0, float("-inf"), 255, 0)],
)
def test_gain_bias_values(ferrule, gain, bias, value, expected):
    cc = gb(ferrule, [gain] * 3, [bias] * 3)
    out = cc.apply(np.full((2, 3), value, dtype=np.uint8))
    assert out.tolist() == [[expected] * 3] * 2


def test_gain_bias_matches_float32_arithmetic_on_every_value(ferrule):
    rng = np.random.default_rng(2)
    gain = rng.uniform(-1.5, 2.5, 3).astype(np.float32)
    bias = rng.uniform(-40, 40, 3).astype(np.float32)
    rgb = np.repeat(np.arange(256, dtype=np.uint8), 3).reshape(256, 3)
    assert np.array_equal(gb(ferrule, gain, bias).apply(rgb), ref_gain_bias(rgb, gain, bias))


def test_apply_refuses_what_it_cannot_correct(ferrule):
    with pytest.raises(TypeError):
        ferrule.ColorCorrect("lut", lut=IDENTITY).apply(np.zeros((2, 3), np.float32))
    with pytest.raises(ValueError):
        ferrule.ColorCorrect("lut", lut=IDENTITY).apply(np.zeros((2, 4), np.uint8))
    with pytest.raises(TypeError, match="lut"):
        ferrule.ColorCorrect("lut").apply(np.zeros((2, 3), np.uint8))


# ---------------------------------------------------------------------------- describe


def lut_text(*items):
    return "per-channel LUT (model->driver), deviation from identity: " + "/".join(
        f"{c} {item}" for c, item in zip("RGB", items)
    )


@pytest.mark.parametrize(
    "fn, item",
    [
        (lambda v: v, "max 0 mean 0.0"),
        (lambda v: min(255, v + 3), "max 3 mean 3.0"),
        (lambda v: 255 - v, "max 255 mean 128.0"),
        (lambda v: v + 1 if v < 64 else v, "max 1 mean 0.2"),  # 64/256 = 0.25: the tie goes to even
        (lambda v: v + 1 if v < 192 else v, "max 1 mean 0.8"),  # 192/256 = 0.75
    ],
)
def test_describe_lut(ferrule, fn, item):
    assert ferrule.ColorCorrect("lut", lut=lut_rows(fn)).describe() == lut_text(item, item, item)


def test_describe_lut_per_channel(ferrule):
    lut = IDENTITY.copy()
    lut[1, 10] = 30
    assert ferrule.ColorCorrect("lut", lut=lut).describe() == lut_text(
        "max 0 mean 0.0", "max 20 mean 0.1", "max 0 mean 0.0"
    )


def test_describe_gain_bias(ferrule):
    gain = np.array([1.0, 0.5, 2.25], np.float32)
    bias = np.array([0.0, -3.0, 1.5], np.float32)
    text = gb(ferrule, gain, bias).describe()
    assert text == f"per-channel gain={list(gain)} bias={list(bias)}"


# ---------------------------------------------------------------------------- descriptor


def test_descriptor(ferrule):
    assert ferrule.color_descriptor(None) is None
    d = ferrule.color_descriptor(ferrule.ColorCorrect("lut", lut=IDENTITY))
    assert list(d) == ["kind", "sha256"]
    assert d == {"kind": "lut", "sha256": hashlib.sha256(bytes(range(256)) * 3).hexdigest()}
    d = ferrule.color_descriptor(gb(ferrule, [1, 1, 1], [0, 0, 0]))
    payload = bytes.fromhex("0000803f") * 3 + bytes(12)
    assert d == {"kind": "gain_bias", "sha256": hashlib.sha256(payload).hexdigest()}


def test_descriptor_hashes_gain_then_bias(ferrule):
    gain, bias = np.array([1.0, 2.0, 3.0], np.float32), np.array([-1.0, 0.5, 7.0], np.float32)
    d = ferrule.color_descriptor(gb(ferrule, gain, bias))
    assert d["sha256"] == hashlib.sha256(gain.tobytes() + bias.tobytes()).hexdigest()


# ---------------------------------------------------------------------------- switch


@pytest.mark.parametrize(
    "value, enabled",
    [(None, True), ("", True), ("1", True), ("true", True), ("disable", True),
     ("0", False), ("FALSE", False), (" no ", False), ("Off", False)],
)
def test_color_enabled(ferrule, monkeypatch, value, enabled):
    if value is None:
        monkeypatch.delenv("MARLOW2_COLOR_CORRECT", raising=False)
    else:
        monkeypatch.setenv("MARLOW2_COLOR_CORRECT", value)
    assert ferrule._color_enabled() is enabled


# ---------------------------------------------------------------------------- parser


def lut_json(**change):
    rows = [list(range(256)) for _ in range(3)]
    for key, v in change.items():  # key "r1_5" sets row 1, entry 5
        r, i = key[1:].split("_")
        rows[int(r)][int(i)] = v
    return json.dumps({"lut": rows})


def np_error(value, dtype):
    try:
        np.asarray(value, dtype=dtype)
    except (TypeError, ValueError) as e:
        return str(e)
    raise AssertionError("the conversion was expected to fail")


def not_parsable(msg):
    return f"color.json is present but is not parsable json ({msg}) — refusing to invent an identity LUT"


def utf8_error(raw):
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError as e:
        return str(e)


def json_error(text):
    try:
        json.loads(text)
    except ValueError as e:
        return str(e)


RAGGED = [[0] * 256, [0] * 255, [0] * 256]

REFUSALS = [
    (None, "this container carries no color.json"),
    (b"", not_parsable("Expecting value: line 1 column 1 (char 0)")),
    (b"\xef\xbb\xbf{}", not_parsable(json_error("\ufeff{}"))),
    (b"{\xff}", not_parsable(utf8_error(b"{\xff}"))),
    ("{'lut': 1}", not_parsable(json_error("{'lut': 1}"))),
    (b"[" * 100000, None),  # too deep for the parser: still a reason
    ("[]", "color.json is present but is not a json object (got list)"),
    ("null", "color.json is present but is not a json object (got NoneType)"),
    ('"x"', "color.json is present but is not a json object (got str)"),
    ("1", "color.json is present but is not a json object (got int)"),
    ("1.5", "color.json is present but is not a json object (got float)"),
    ("true", "color.json is present but is not a json object (got bool)"),
    ('{"gain": [1, 1, 1]}', "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gain'])"),
    ('{"table": 1, "gains": 2}', "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['gains', 'table'])"),
    ("{}", "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: [])"),
    ('{"LUT": []}', "color.json is present but carries neither a 'lut' nor a 'gain'+'bias' (keys: ['LUT'])"),
    (json.dumps({"lut": list(range(256)) * 3}),
     "color.json: 'lut' has shape (768,), the contract is (3, 256) — refusing to apply a mis-shaped table"),
    (json.dumps({"lut": [list(range(255))] * 3, "gain": [1, 1, 1], "bias": [0, 0, 0]}),
     "color.json: 'lut' has shape (3, 255), the contract is (3, 256) — refusing to apply a mis-shaped table"),
    (json.dumps({"lut": 7}), "color.json: 'lut' has shape (), the contract is (3, 256) — refusing to apply a mis-shaped table"),
    (json.dumps({"lut": RAGGED}), f"color.json: 'lut' is not a uint8 array ({np_error(RAGGED, np.uint8)})"),
    (lut_json(r2_9="a"), f"color.json: 'lut' is not a uint8 array ({np_error(['a'], np.uint8)})"),
    (lut_json(r2_9="1.5"), f"color.json: 'lut' is not a uint8 array ({np_error(['1.5'], np.uint8)})"),
    (lut_json(r0_0=None), f"color.json: 'lut' is not a uint8 array ({np_error([None], np.uint8)})"),
    ('{"gain": [1, 1, 1, 1], "bias": [0, 0, 0]}', "color.json: gain(4,)/bias(3,), the contract is (3,)/(3,)"),
    ('{"gain": 2, "bias": [0, 0, 0]}', "color.json: gain()/bias(3,), the contract is (3,)/(3,)"),
    ('{"gain": [1, 1, 1], "bias": [[0, 0, 0]]}', "color.json: gain(3,)/bias(1, 3), the contract is (3,)/(3,)"),
    ('{"gain": ["x", 1, 1], "bias": [0, 0, 0]}',
     f"color.json: 'gain'/'bias' are not float arrays ({np_error(['x'], np.float32)})"),
    ('{"gain": [1, 1, 1], "bias": [0, {}, 0]}',
     f"color.json: 'gain'/'bias' are not float arrays ({np_error([{}], np.float32)})"),
    # An integer beyond any float is bad content, not a failure of the start-up.
    ('{"gain": [1' + "0" * 400 + ', 1, 1], "bias": [0, 0, 0]}',
     "color.json: 'gain'/'bias' are not float arrays (int too large to convert to float)"),
]


@pytest.mark.parametrize("raw, reason", REFUSALS, ids=range(len(REFUSALS)))
def test_parse_refusals(ferrule, raw, reason):
    cc, why = ferrule.parse_color_correct(raw)
    assert cc is None
    if reason is None:
        # too deeply nested for json: its RecursionError's text is the interpreter's own
        assert why.startswith("color.json is present but is not parsable json (")
        assert why.endswith(") — refusing to invent an identity LUT") and "\n" not in why
    else:
        assert why == reason


@pytest.mark.parametrize(
    "entry, text",
    [(300, "300"), (-1, "-1"), (256, "256"), (2**70, str(2**70)), (1.5, "1.5"), (-0.5, "-0.5"),
     (255.5, "255.5"), (300.0, "300.0"), (float("nan"), "nan"), (float("inf"), "inf"), ("300", "'300'"),
     ("-1", "'-1'")],
)
def test_lut_entries_must_be_integers_0_to_255(ferrule, entry, text):
    cc, why = ferrule.parse_color_correct(lut_json(r1_5=entry))
    assert cc is None
    assert why == f"color.json: 'lut' is not a uint8 array (entry [1][5] = {text} is not an integer in 0..255)"


@pytest.mark.parametrize("entry, value", [(3.0, 3), (255.0, 255), (-0.0, 0), (True, 1), (False, 0), ("12", 12)])
def test_lut_entries_the_array_library_converts_exactly(ferrule, entry, value):
    cc, why = ferrule.parse_color_correct(lut_json(r1_5=entry))
    assert why == "per-channel LUT (model->driver) from color.json"
    assert cc.lut[1, 5] == value and cc.lut.dtype == np.uint8


def test_lut_written_as_reals(ferrule):
    cc, _ = ferrule.parse_color_correct(json.dumps({"lut": [[float(v) for v in range(256)]] * 3}))
    assert cc is not None and np.array_equal(cc.lut, IDENTITY)


@pytest.mark.parametrize("raw", [lut_json(), lut_json().encode(), bytearray(lut_json().encode()), json.loads(lut_json())])
def test_parse_lut(ferrule, raw):
    cc, why = ferrule.parse_color_correct(raw, "b.zip!color.json")
    assert why == "per-channel LUT (model->driver) from b.zip!color.json"
    assert cc.kind == "lut" and cc.source == "b.zip!color.json"
    assert cc.lut.dtype == np.uint8 and np.array_equal(cc.lut, IDENTITY)
    assert (cc.gain, cc.bias) == (None, None)


def test_parse_lut_wins_and_default_source(ferrule):
    lut = lut_rows(lambda v: 255 - v).tolist()
    cc, why = ferrule.parse_color_correct({"lut": lut, "gain": [2, 2, 2], "bias": [1, 1, 1]})
    assert cc.kind == "lut" and why == "per-channel LUT (model->driver) from color.json"
    assert cc.source == ""


def test_parse_gain_bias_dict(ferrule):
    cc, why = ferrule.parse_color_correct({"gain": [1, 1, 1], "bias": [0, 0, 0]})
    assert why == "per-channel gain/bias from color.json"
    assert cc.kind == "gain_bias" and cc.lut is None and cc.source == ""
    assert cc.gain.dtype == np.float32 and cc.gain.tolist() == [1, 1, 1]
    assert cc.bias.dtype == np.float32 and cc.bias.tolist() == [0, 0, 0]


def test_parse_non_finite_gains_give_valid_frames(ferrule):
    cc, _ = ferrule.parse_color_correct('{"gain": [NaN, Infinity, -Infinity], "bias": [0, 0, 0]}')
    rgb = np.array([[0, 0, 0], [5, 5, 5]], np.uint8)
    assert cc.apply(rgb).tolist() == [[0, 0, 0], [0, 255, 0]]


def test_parse_duplicate_keys_keep_the_last(ferrule):
    cc, _ = ferrule.parse_color_correct('{"gain": [9, 9, 9], "bias": [0, 0, 0], "gain": [1, 2, 3]}')
    assert cc.gain.tolist() == [1, 2, 3]


def test_parse_wrong_raw_type_is_the_callers_error(ferrule):
    with pytest.raises(TypeError):
        ferrule.parse_color_correct(5)


# ---------------------------------------------------------------------------- loader


def test_load_disabled_reads_nothing(ferrule, monkeypatch, tmp_path):
    (tmp_path / "color.json").write_bytes(b"\xff garbage")
    monkeypatch.setenv("MARLOW2_COLOR_CORRECT", "off")
    monkeypatch.setattr(ferrule, "_member_bytes", lambda *a: pytest.fail("member read"), raising=False)
    assert ferrule.load_color_correct(str(tmp_path)) == (None, DISABLED_LINE)


@pytest.fixture
def color_on(monkeypatch):
    monkeypatch.delenv("MARLOW2_COLOR_CORRECT", raising=False)


@pytest.mark.parametrize("form", ["dir", "imx", "zip"])
def test_load_applied(ferrule, color_on, tmp_path, form):
    bundle = make_bundle(form, tmp_path / "b", {"canon.bin": b"x", "color.json": lut_json().encode()})
    cc, line = ferrule.load_color_correct(bundle)
    assert line == "colour-correct: APPLIED — " + lut_text(*["max 0 mean 0.0"] * 3)
    assert cc.kind == "lut" and cc.source == f"{bundle}!color.json" and np.array_equal(cc.lut, IDENTITY)


def test_load_applied_gain_bias(ferrule, color_on, tmp_path):
    bundle = make_bundle("zip", tmp_path / "b", {"sub/color.json": b'{"gain": [1, 2, 3], "bias": [0, 0, 0]}'})
    cc, line = ferrule.load_color_correct(bundle)
    assert line == f"colour-correct: APPLIED — per-channel gain={list(cc.gain)} bias={list(cc.bias)}"
    assert cc.gain.tolist() == [1, 2, 3]


@pytest.mark.parametrize(
    "members, reason",
    [
        ({"canon.bin": b"x"}, "this container carries no color.json"),
        ({"color.json": b"[]"}, "color.json is present but is not a json object (got list)"),
        ({"color.json": b""}, not_parsable("Expecting value: line 1 column 1 (char 0)")),
    ],
)
@pytest.mark.parametrize("form", ["dir", "zip"])
def test_load_not_applied(ferrule, color_on, tmp_path, form, members, reason):
    bundle = make_bundle(form, tmp_path / "b", members)
    assert ferrule.load_color_correct(bundle) == (None, "colour-correct: NOT APPLIED — " + reason + NOT_APPLIED_TAIL)


def test_load_passes_read_errors_on(ferrule, color_on, tmp_path):
    good = make_bundle("zip", tmp_path / "good", {"color.json": lut_json().encode()})
    data = bytearray(open(good, "rb").read())
    data[30 + len("color.json")] ^= 0xFF  # first byte of the stored member
    broken = tmp_path / "broken.zip"
    broken.write_bytes(bytes(data))
    with pytest.raises(zipfile.BadZipFile, match="Bad CRC-32 for file 'color.json'"):
        ferrule.load_color_correct(str(broken))
