"""The int8 variant gate: processor probe, manifest binding, runtime test and the decision
line of every branch, with fixture processor files and manifests."""
import json
import os

import pytest

from _bundle_util import COMBINED, make_dir, make_imx, make_zip, sha

C = "combined_litert.tflite"
Q = "combined_litert_q8gd.tflite"
VARIANT = b"int8 decoder variant"
SERVING = " — serving combined_litert.tflite"
UNBOUND = "the header does not bind it (no members_sha256 entry / litert_q8gd block)"
NO_RT = "gate runtime not recorded (published before 2026-10-05)"


def cpuinfo(tmp_path, *flag_lines, name="cpuinfo"):
    text = "processor\t: 0\nvendor_id\t: Test\n"
    for flags in flag_lines:
        text += f"flags\t\t: {flags}\n\nprocessor\t: 1\n"
    p = tmp_path / name
    p.write_text(text)
    return str(p)


def manifest(variant=VARIANT, runtime=None, **blk_over):
    blk = {"sha256": sha(variant), "base_member": C, "base_sha256": sha(COMBINED)}
    if runtime is not None:
        blk["gate"] = {"runtime": runtime}
    blk.update(blk_over)
    return {"members_sha256": {C: sha(COMBINED), Q: sha(variant)}, "litert_q8gd": blk}


def bundle(tmp_path, man, variant=VARIANT):
    members = {C: COMBINED, Q: variant}
    if man is not None:
        members["manifest.json"] = man if isinstance(man, bytes) else json.dumps(man).encode()
    return make_dir(tmp_path / "b", members)


@pytest.fixture
def vnni(tmp_path):
    return cpuinfo(tmp_path, "fpu sse avx2 avx_vnni")


@pytest.fixture(autouse=True)
def no_switch(monkeypatch):
    monkeypatch.delenv("MARLOW2_Q8GD", raising=False)


def test_constants(ferrule):
    assert (ferrule.COMBINED_MEMBER, ferrule.Q8GD_MEMBER, ferrule.Q8GD_HEADER_KEY, ferrule.Q8GD_ENV,
            ferrule.INT8_DOT_FLAGS, ferrule.Q8GD_LOG) == (
        C, Q, "litert_q8gd", "MARLOW2_Q8GD", ("avx512_vnni", "avx_vnni"), "[q8gd]")


# ---- processor probe ----------------------------------------------------------------------

@pytest.mark.parametrize("lines, want", [
    (["fpu avx_vnni sse avx512_vnni"], "avx512_vnni"),
    (["fpu avx_vnni"], "avx_vnni"),
    (["fpu avx2", "avx512_vnni avx_vnni"], None),  # only the first flags line counts
    (["avx512_vnnix avx_vnni_int8"], None),
    ([], None),
])
def test_int8_dot_isa(ferrule, tmp_path, lines, want):
    assert ferrule.int8_dot_isa(cpuinfo(tmp_path, *lines)) == want


def test_int8_dot_isa_line_forms(ferrule, tmp_path):
    p = tmp_path / "c"
    p.write_bytes(b"Flags: avx512_vnni\r\n flags: avx512_vnni\rflags\t:\tfpu\x0bavx_vnni\r\n")
    assert ferrule.int8_dot_isa(cpuinfo=str(p)) == "avx_vnni"
    p.write_bytes(b"flagsX : a b:avx_vnni")  # begins with "flags"; text after the first ':'
    assert ferrule.int8_dot_isa(str(p)) is None
    p.write_bytes(b"flags : x:avx_vnni y")
    assert ferrule.int8_dot_isa(str(p)) is None


@pytest.mark.parametrize("what", ["missing", "directory"])
def test_int8_dot_isa_unreadable_is_none(ferrule, tmp_path, what):
    p = tmp_path / "x"
    if what == "directory":
        p.mkdir()
    assert ferrule.int8_dot_isa(str(p)) is None


@pytest.mark.parametrize("sep", ["\u00a0", "\x85", "\u2003", "\u3000", "\x1f"])
def test_int8_dot_isa_splits_at_every_white_space(ferrule, tmp_path, sep):
    p = tmp_path / "c"
    p.write_text(f"flags\t: fpu{sep}avx512_vnni{sep}sse\n", encoding="utf-8")
    assert ferrule.int8_dot_isa(str(p)) == "avx512_vnni"
    p.write_text(f"flags\t: fpu avx512\u200bvnni avx\u00e9vnni\n", encoding="utf-8")  # not white space
    assert ferrule.int8_dot_isa(str(p)) is None


def test_int8_dot_isa_raises_for_malformed_text(ferrule, tmp_path):
    p = tmp_path / "c"
    p.write_bytes(b"flags avx512_vnni\n")
    with pytest.raises(ValueError):
        ferrule.int8_dot_isa(str(p))
    p.write_bytes(b"model name: caf\xe9\nflags: avx_vnni\n")
    with pytest.raises(UnicodeDecodeError) as e:
        ferrule.int8_dot_isa(str(p))
    assert "'utf-8' codec can't decode byte 0xe9" in str(e.value)
    with pytest.raises(ValueError, match="embedded null byte"):
        ferrule.int8_dot_isa("/proc/cpu\0info")


def test_int8_dot_isa_default_is_proc_cpuinfo(ferrule):
    assert ferrule.int8_dot_isa() == ferrule.int8_dot_isa("/proc/cpuinfo")


# ---- binding and runtime ------------------------------------------------------------------

@pytest.mark.parametrize("man, want", [
    (None, (None, UNBOUND)),
    ({}, (None, UNBOUND)),
    ({"members_sha256": {Q: "abc"}}, (None, UNBOUND)),
    ({"members_sha256": {Q: ""}, "litert_q8gd": {}}, (None, UNBOUND)),
    ({"members_sha256": False, "litert_q8gd": {"sha256": None}}, (None, UNBOUND)),
    ({"members_sha256": {Q: "abc"}, "litert_q8gd": []}, (None, UNBOUND)),
    ({"members_sha256": {Q: "abc"}, "litert_q8gd": {"sha256": "ABC"}},
     (None, "litert_q8gd.sha256 disagrees with members_sha256")),
    ({"members_sha256": {Q: "1"}, "litert_q8gd": {"sha256": 1}},
     (None, "litert_q8gd.sha256 disagrees with members_sha256")),
    ({"members_sha256": {Q: "abc", C: "0123456789abcdef"},
      "litert_q8gd": {"sha256": "abc", "base_member": "other.tflite", "base_sha256": "0123456789abcdef"}},
     (None, "STALE: cut from combined_litert.tflite 0123456789ab, the header declares 0123456789ab")),
    ({"members_sha256": {Q: "abc"}, "litert_q8gd": {"sha256": "abc", "base_member": C}},
     (None, "STALE: cut from combined_litert.tflite None, the header declares None")),
    ({"members_sha256": {Q: "abc", C: "fedcba9876543210"},
      "litert_q8gd": {"sha256": "abc", "base_member": C, "base_sha256": "0123456789abcdef"}},
     (None, "STALE: cut from combined_litert.tflite 0123456789ab, the header declares fedcba987654")),
    ({"members_sha256": {Q: "ABC", C: "D"}, "litert_q8gd": {"sha256": "ABC", "base_member": C, "base_sha256": "D"}},
     ("ABC", "bound")),
])
def test_q8gd_bound(ferrule, man, want):
    assert ferrule._q8gd_bound(man) == want


@pytest.mark.parametrize("man", [[1], "text", 5])
def test_q8gd_bound_refuses_other_manifests(ferrule, man):
    with pytest.raises(AttributeError):
        ferrule._q8gd_bound(man)


@pytest.mark.parametrize("gate, running, want", [
    (None, "2.3.0", (True, NO_RT)),
    ({}, None, (True, NO_RT)),
    ({"runtime": ""}, "2.3.0", (True, NO_RT)),
    ([1], "2.3.0", (True, NO_RT)),
    ({"runtime": "2.3.0"}, None, (False, "gated on ai-edge-litert 2.3.0, this process's runtime is unreadable")),
    ({"runtime": "2.3"}, "2.3.0", (False, "gated on ai-edge-litert 2.3, this process runs 2.3.0 — re-gate it")),
    ({"runtime": "2.3.0"}, "2.3.0", (True, "gated on this runtime (ai-edge-litert 2.3.0)")),
])
def test_q8gd_runtime_ok(ferrule, gate, running, want):
    blk = {} if gate is None else {"gate": gate}
    assert ferrule._q8gd_runtime_ok({"litert_q8gd": blk}, running) == want
    assert ferrule._q8gd_runtime_ok(manifest=None, running=running) == (True, NO_RT)


def test_runtime_version_is_the_installed_distribution(ferrule):
    import importlib.metadata
    assert ferrule.litert_runtime_version() == importlib.metadata.version("ai-edge-litert")


# ---- the gate -----------------------------------------------------------------------------

def test_selected(ferrule, tmp_path):
    rt = ferrule.litert_runtime_version()
    b = bundle(tmp_path, manifest(runtime=rt))
    info = cpuinfo(tmp_path, "avx512_vnni avx_vnni")
    assert ferrule._select_q8gd(b, info) == (
        os.path.join(b, Q), f"[q8gd] SELECTED {Q} (int8 decoder; cpu avx512_vnni; sha {sha(VARIANT)[:12]} "
        f"bound; gated on this runtime (ai-edge-litert {rt}))")


def test_selected_without_recorded_runtime(ferrule, tmp_path, vnni):
    b = bundle(tmp_path, manifest())
    assert ferrule._select_q8gd(b, cpuinfo=vnni)[1] == (
        f"[q8gd] SELECTED {Q} (int8 decoder; cpu avx_vnni; sha {sha(VARIANT)[:12]} bound; {NO_RT})")


@pytest.mark.parametrize("form", ["imx", "zip"])
def test_containers_never_select(ferrule, tmp_path, vnni, form):
    members = {C: COMBINED, Q: VARIANT, "manifest.json": json.dumps(manifest()).encode()}
    b = make_imx(tmp_path / "b.imx", members) if form == "imx" else make_zip(tmp_path / "b.zip", members)
    assert ferrule._select_q8gd(b, vnni) == (None, "")


@pytest.mark.parametrize("switch", [None, "off", "0"])
def test_directory_without_variant(ferrule, tmp_path, vnni, monkeypatch, switch):
    if switch is not None:
        monkeypatch.setenv("MARLOW2_Q8GD", switch)
    b = make_dir(tmp_path / "b", {C: COMBINED})
    assert ferrule._select_q8gd(b, vnni) == (None, "")
    (tmp_path / "b" / Q).mkdir()  # a directory of that name is no variant file
    assert ferrule._select_q8gd(b, vnni) == (None, "")


@pytest.mark.parametrize("value, mode", [(" Off ", "off"), ("0", "0"), ("FALSE", "false"), ("no", "no")])
def test_switch_off(ferrule, tmp_path, vnni, monkeypatch, value, mode):
    monkeypatch.setenv("MARLOW2_Q8GD", value)
    b = bundle(tmp_path, manifest())
    assert ferrule._select_q8gd(b, vnni) == (None, f"[q8gd] off (MARLOW2_Q8GD={mode}){SERVING}")


@pytest.mark.parametrize("value", ["1", "on", "", "force"])
def test_switch_values_that_change_nothing(ferrule, tmp_path, monkeypatch, value):
    monkeypatch.setenv("MARLOW2_Q8GD", value)
    b = bundle(tmp_path, manifest())
    plain = cpuinfo(tmp_path, "fpu avx2")
    assert ferrule._select_q8gd(b, plain)[1].startswith("[q8gd] FALLBACK: this CPU")


NO_INT8 = ("[q8gd] FALLBACK: this CPU has no int8 dot product (no avx512_vnni / avx_vnni; int8 measured "
           "0.88-0.93x on AVX2)" + SERVING)


def test_no_int8_and_missing_cpuinfo(ferrule, tmp_path):
    b = bundle(tmp_path, None)  # the manifest is not read before the processor test
    assert ferrule._select_q8gd(b, cpuinfo(tmp_path, "fpu avx2")) == (None, NO_INT8)
    assert ferrule._select_q8gd(b, str(tmp_path / "no-cpuinfo")) == (None, NO_INT8)


def _fallback(why):
    return f"[q8gd] FALLBACK: {why}{SERVING}"


def test_binding_refused(ferrule, tmp_path, vnni):
    assert ferrule._select_q8gd(bundle(tmp_path, b"null"), vnni) == (None, _fallback(UNBOUND))
    man = manifest(base_member="other.tflite")
    b = make_dir(tmp_path / "b", {"manifest.json": json.dumps(man).encode()})
    assert ferrule._select_q8gd(b, vnni)[1] == _fallback(
        f"STALE: cut from {C} {sha(COMBINED)[:12]}, the header declares {sha(COMBINED)[:12]}")


def test_runtime_refused(ferrule, tmp_path, vnni):
    rt = ferrule.litert_runtime_version()
    b = bundle(tmp_path, manifest(runtime=rt + ".0"))
    assert ferrule._select_q8gd(b, vnni) == (
        None, _fallback(f"gated on ai-edge-litert {rt}.0, this process runs {rt} — re-gate it"))


def test_bytes_differ(ferrule, tmp_path, vnni):
    b = bundle(tmp_path, manifest(), variant=b"tampered variant")
    assert ferrule._select_q8gd(b, vnni) == (
        None, f"[q8gd] FALLBACK: bytes {sha(b'tampered variant')[:12]} != declared {sha(VARIANT)[:12]}{SERVING}")


def test_upper_case_hashes_bind_but_fail_the_bytes(ferrule, tmp_path, vnni):
    man = manifest()
    up = sha(VARIANT).upper()
    man["members_sha256"][Q] = man["litert_q8gd"]["sha256"] = up
    b = bundle(tmp_path, man)
    assert ferrule._select_q8gd(b, vnni)[1] == (
        f"[q8gd] FALLBACK: bytes {sha(VARIANT)[:12]} != declared {up[:12]}{SERVING}")


@pytest.mark.parametrize("man, head", [
    (None, "FileNotFoundError: [Errno 2] No such file or directory: "),
    (b"{broken", "JSONDecodeError: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"),
    (b"\xff{}", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte"),
    (b"[1]", "AttributeError: 'list' object has no attribute 'get'"),
    (b"[" * 100000, "RecursionError: "),  # its text is the interpreter's own, and varies
])
def test_exception_line(ferrule, tmp_path, vnni, man, head):
    b = bundle(tmp_path, man)
    path, line = ferrule._select_q8gd(b, vnni)
    assert path is None
    assert line.startswith("[q8gd] FALLBACK: " + head) and line.endswith(SERVING)
    if man is None:
        assert line == _fallback(f"FileNotFoundError: [Errno 2] No such file or directory: "
                                 f"{os.path.join(b, 'manifest.json')!r}")


def test_probe_failure_is_an_exception_line(ferrule, tmp_path):
    p = tmp_path / "c"
    p.write_bytes(b"flags avx_vnni\n")
    path, line = ferrule._select_q8gd(bundle(tmp_path, manifest()), str(p))
    assert path is None and line.startswith("[q8gd] FALLBACK: ValueError: ") and line.endswith(SERVING)
