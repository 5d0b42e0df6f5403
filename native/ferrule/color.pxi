# Colour correction of one bundle: the switch, ColorCorrect, the header descriptor and the
# "color.json" parser. JSON, its messages, array conversions and reprs are the interpreter's.
import numbers

COLOR_MEMBER = "color.json"
COLOR_ENV = "MARLOW2_COLOR_CORRECT"
COLOR_LOG_PREFIX = "colour-correct:"


def _color_enabled():
    """False when MARLOW2_COLOR_CORRECT is 0, false, no or off (any case, blanks around)."""
    return os.environ.get(COLOR_ENV, "").strip().lower() not in ("0", "false", "no", "off")


cdef ChannelTable _table_of(cc) except *:
    """The correction as a per-channel byte table: the table itself for "lut", the tabulated
    gain and bias for every other kind (both act on each channel's 8-bit value alone)."""
    cdef const uint8_t[:, ::1] rows
    cdef float gain[3]
    cdef float bias[3]
    if cc.kind == "lut":
        lut = cc.lut
        if not (isinstance(lut, np.ndarray) and lut.dtype == np.uint8 and lut.shape == (3, 256)):
            raise TypeError("ColorCorrect.lut must be a uint8 array of shape (3, 256)")
        rows = np.ascontiguousarray(lut)
        return table_from_rows(&rows[0, 0])
    for name, value, out in (("gain", cc.gain, 0), ("bias", cc.bias, 1)):
        if not (isinstance(value, np.ndarray) and value.dtype == np.float32 and value.shape == (3,)):
            raise TypeError(f"ColorCorrect.{name} must be a float32 array of shape (3,)")
        for c in range(3):
            if out == 0:
                gain[c] = value[c]
            else:
                bias[c] = value[c]
    return gain_bias_table(gain, bias)


class ColorCorrect:
    """Per-channel colour correction of one bundle, kind "lut" or "gain_bias". Made once by the
    parser and only read afterwards, so one instance serves every conversion thread."""

    __slots__ = ("kind", "lut", "gain", "bias", "source")

    def __init__(self, kind, *, lut=None, gain=None, bias=None, source=""):
        self.kind = kind
        self.lut = lut
        self.gain = gain
        self.bias = bias
        self.source = source

    def apply(self, rgb):
        """Corrected copy of a uint8 array whose last axis holds R, G, B."""
        cdef ChannelTable table = _table_of(self)
        a = np.asarray(rgb)
        if a.dtype != np.uint8:
            raise TypeError(f"apply() needs a uint8 array, got dtype {a.dtype}")
        if a.ndim < 1 or a.shape[-1] != 3:
            raise ValueError(f"apply() needs the channels R, G, B on the last axis, got shape {a.shape}")
        src = np.ascontiguousarray(a).reshape(-1)
        out = np.empty(a.shape, np.uint8)
        cdef const uint8_t[::1] s = src
        cdef uint8_t[::1] d = out.reshape(-1)
        cdef size_t pixels = s.shape[0] // 3
        if pixels:
            # Both arrays are held by this call and `out` is not shared yet.
            with nogil:
                apply_table_interleaved(&s[0], &d[0], pixels, table)
        return out

    def describe(self):
        """One-line text of the correction."""
        if self.kind == "lut":
            return describe_lut(_table_of(self)).decode("utf-8")
        return f"per-channel gain={list(self.gain)} bias={list(self.bias)}"


def color_descriptor(cc):
    """None without a correction, else {"kind": ..., "sha256": digest of the table bytes}."""
    if cc is None:
        return None
    if cc.kind == "lut":
        payload = np.ascontiguousarray(cc.lut, dtype=np.uint8).tobytes()
    else:
        payload = (np.ascontiguousarray(cc.gain, dtype=np.float32).tobytes()
                   + np.ascontiguousarray(cc.bias, dtype=np.float32).tobytes())
    return {"kind": cc.kind, "sha256": hashlib.sha256(payload).hexdigest()}


def _lut_entry_faults(value):
    """The first table entry that the array library would not turn into a byte exactly, as
    (path, entry): one that is a number (out of 0..255, a fraction, NaN), one that is not. The
    walk is bounded; very deep or self-referencing values are left to the array library."""
    faults = [None, None]  # numeric, other
    visited = [0]

    def walk(x, path, depth):
        if depth > 64 or visited[0] > (1 << 20) or (faults[0] and faults[1]):
            return
        visited[0] += 1
        if isinstance(x, (list, tuple)):
            for i, item in enumerate(x):
                walk(item, f"{path}[{i}]", depth + 1)
            return
        if isinstance(x, np.ndarray):
            walk(x.tolist(), path, depth)
            return
        if isinstance(x, (bool, np.bool_)):
            return
        slot = None
        if isinstance(x, numbers.Integral):
            slot = 0 if not 0 <= int(x) <= 255 else None
        elif isinstance(x, numbers.Real):
            try:
                f = float(x)
            except OverflowError:
                f = float("nan")
            slot = None if (0.0 <= f <= 255.0 and f == int(f)) else 0
        elif isinstance(x, (str, bytes)):
            try:
                v = int(x)
            except (ValueError, TypeError):
                return  # the array library refuses it in its own words
            slot = 0 if not 0 <= v <= 255 else None
        else:
            slot = 0 if isinstance(x, numbers.Number) else 1
        if slot is not None and faults[slot] is None:
            faults[slot] = (path, x)

    walk(value, "", 0)
    return faults


def _not_parsable(why):
    return f"{COLOR_MEMBER} is present but is not parsable json ({why}) — refusing to invent an identity LUT"


def parse_color_correct(raw, source=""):
    """(ColorCorrect or None, reason) from the bytes, text or parsed object of color.json."""
    if raw is None:
        return None, f"this container carries no {COLOR_MEMBER}"
    if isinstance(raw, dict):
        obj = raw
    else:
        try:
            obj = json.loads(raw.decode("utf-8") if isinstance(raw, (bytes, bytearray)) else raw)
        except (ValueError, RecursionError) as e:
            # Nesting too deep for the parser is unparsable content too, not a start-up failure.
            return None, _not_parsable(e)
    if not isinstance(obj, dict):
        return None, f"{COLOR_MEMBER} is present but is not a json object (got {type(obj).__name__})"
    named = source or COLOR_MEMBER
    if "lut" in obj:
        numeric, other = _lut_entry_faults(obj["lut"])
        bad = numeric
        if bad is None:
            try:
                arr = np.asarray(obj["lut"], dtype=np.uint8)
            except (TypeError, ValueError, OverflowError) as e:
                return None, f"{COLOR_MEMBER}: 'lut' is not a uint8 array ({e})"
            bad = other
        if bad is not None:
            why = f"entry {bad[0]} = {bad[1]!r} is not an integer in 0..255"
            return None, f"{COLOR_MEMBER}: 'lut' is not a uint8 array ({why})"
        if arr.shape != (3, 256):
            return None, (f"{COLOR_MEMBER}: 'lut' has shape {arr.shape}, the contract is (3, 256) — "
                          "refusing to apply a mis-shaped table")
        return ColorCorrect("lut", lut=arr, source=source), f"per-channel LUT (model->driver) from {named}"
    if "gain" in obj and "bias" in obj:
        try:
            gain = np.asarray(obj["gain"], dtype=np.float32)
            bias = np.asarray(obj["bias"], dtype=np.float32)
        except (TypeError, ValueError, OverflowError) as e:
            # An integer too large for a float is bad content like any other.
            return None, f"{COLOR_MEMBER}: 'gain'/'bias' are not float arrays ({e})"
        if gain.shape != (3,) or bias.shape != (3,):
            return None, f"{COLOR_MEMBER}: gain{gain.shape}/bias{bias.shape}, the contract is (3,)/(3,)"
        return (ColorCorrect("gain_bias", gain=gain, bias=bias, source=source),
                f"per-channel gain/bias from {named}")
    return None, (f"{COLOR_MEMBER} is present but carries neither a 'lut' nor a 'gain'+'bias' "
                  f"(keys: {sorted(obj.keys())})")
