#!/usr/bin/env python3
"""Write an IMX container from a marlow-2 bundle.

    python tools/imx_from_bundle.py SRC OUT [--base SHARED_ENC] [--no-shared-enc]

SRC is a bundle directory (its regular top-level files are the members) or a zip archive (its
file entries). OUT receives one IMX container holding every member.

For a two-artifact bundle (one that carries identity.tflite) the container's manifest.json is
stamped with the content address of the shared encoder the identity model was cut against:
the SHA-256 of --base when given, else of the bundle's own shared-enc.tflite. The entry goes
into the manifest's "dependencies" list as {"id": <shared_enc_dep.SHARED_ENC_ID>, "sha256":
<digest>}, replacing an earlier one. --no-shared-enc leaves the bundle's own shared-enc.tflite
out of the container, so that the render host takes the base from the content store or an
engine.

IMX container: the bytes "IMX\\0", two bytes written as zero, the entry count (u16); then per
entry the name length (u16), the UTF-8 name, the data offset (u64) and the data size (u64);
then the member data. All integers are little-endian; offsets count from the start of file.
"""
import argparse
import hashlib
import json
import os
import struct
import sys
import zipfile

try:
    from vorlane._marlow2 import shared_enc_dep  # the policy module of the installed package
except ImportError:  # a source checkout without an installed package
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
    from vorlane._marlow2 import shared_enc_dep  # noqa: E402

MAGIC = b"IMX\x00"


def imx_bytes(members):
    """The IMX container holding ``members``, a sequence of (stored name, bytes)."""
    members = [(name, bytes(data)) for name, data in members]
    if len(members) > 0xFFFF:
        raise ValueError(f"an IMX container holds at most 65535 members, not {len(members)}")
    encoded = []
    for name, data in members:
        raw = name.encode("utf-8")
        if len(raw) > 0xFFFF:
            raise ValueError(f"member name longer than 65535 bytes: {name[:40]!r}...")
        encoded.append((raw, data))
    offset = 8 + sum(18 + len(raw) for raw, _ in encoded)
    table = [MAGIC, struct.pack("<HH", 0, len(encoded))]
    for raw, data in encoded:
        table.append(struct.pack("<H", len(raw)) + raw + struct.pack("<QQ", offset, len(data)))
        offset += len(data)
    return b"".join(table + [data for _, data in encoded])


def write_imx(path, members):
    """Writes the IMX container of ``members`` to ``path`` (replacing it as a whole)."""
    tmp = f"{path}.tmp-{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(imx_bytes(members))
        os.replace(tmp, path)
    except BaseException:
        try:
            os.remove(tmp)
        except OSError:
            pass
        raise


def bundle_members(src):
    """(stored name, bytes) of every member of a bundle directory or zip archive."""
    if os.path.isdir(src):
        out = []
        for name in sorted(os.listdir(src)):
            p = os.path.join(src, name)
            if os.path.isfile(p):
                with open(p, "rb") as f:
                    out.append((name, f.read()))
        return out
    if zipfile.is_zipfile(src):
        with zipfile.ZipFile(src) as z:
            return [(n, z.read(n)) for n in z.namelist() if not n.endswith("/")]
    raise ValueError(f"{src} is neither a bundle directory nor a zip archive")


def _base(name):
    return name.rpartition("/")[2]


def stamp_base(manifest, sha):
    """Manifest bytes (or None) with the shared-encoder dependency set to ``sha``."""
    doc = {} if manifest is None else json.loads(manifest.decode("utf-8"))
    if not isinstance(doc, dict):
        raise ValueError("manifest.json is not a JSON object")
    deps = doc.get("dependencies") or []
    if not isinstance(deps, list):
        raise ValueError("manifest.json 'dependencies' is not a list")
    deps = [d for d in deps if not (isinstance(d, dict) and d.get("id") == shared_enc_dep.SHARED_ENC_ID)]
    deps.append({"id": shared_enc_dep.SHARED_ENC_ID, "sha256": sha})
    doc["dependencies"] = deps
    return (json.dumps(doc, indent=2, sort_keys=True) + "\n").encode("utf-8")


def container_members(members, base=None, keep_shared_enc=True):
    """The members to pack: stamped manifest for a two-artifact bundle, optional own encoder."""
    bases = [_base(n) for n, _ in members]
    if "identity.tflite" not in bases:
        return list(members)
    if base is not None:
        sha = hashlib.sha256(base).hexdigest()
    else:
        own = [d for n, d in members if _base(n) == "shared-enc.tflite"]
        if not own:
            raise ValueError("identity.tflite needs its base: pass --base <shared-enc.tflite> "
                             "(the bundle carries no shared-enc.tflite)")
        sha = hashlib.sha256(own[-1]).hexdigest()
    manifests = [d for n, d in members if _base(n) == "manifest.json"]
    manifest = stamp_base(manifests[-1] if manifests else None, sha)
    out = [(n, d) for n, d in members
           if _base(n) != "manifest.json" and (keep_shared_enc or _base(n) != "shared-enc.tflite")]
    out.append(("manifest.json", manifest))
    return out


def main(argv=None):
    ap = argparse.ArgumentParser(description="Write an IMX container from a marlow-2 bundle.")
    ap.add_argument("src", help="bundle directory or zip archive")
    ap.add_argument("out", help="IMX container to write")
    ap.add_argument("--base", help="the shared-enc.tflite the identity model was cut against")
    ap.add_argument("--no-shared-enc", action="store_true",
                    help="leave the bundle's own shared-enc.tflite out of the container")
    args = ap.parse_args(argv)
    try:
        base = None
        if args.base:
            with open(args.base, "rb") as f:
                base = f.read()
        members = container_members(bundle_members(args.src), base, not args.no_shared_enc)
        write_imx(args.out, members)
    except (OSError, ValueError, RecursionError, zipfile.BadZipFile) as e:
        print(f"imx_from_bundle: {e}", file=sys.stderr)
        return 1
    print(f"imx_from_bundle: wrote {args.out} ({len(members)} members)", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
