"""Loading and checking a keyring of >= 10,000 real certificates, next to SHA-256, rpgp-py and PGPy.

The keyring is made here, not stored: the interoperability corpus's binary certificates
(tests/data/interop/keys/*/*.pub.pgp) that all three libraries can load and verify, concatenated and
repeated until there are 10,000 certificates or more.

- Ours, the engine (the C++ benchmark binary, built with PYPELVANE_BENCH): split the keyring into
  certificates (parse + canonicalise, which hashes every self-signature for its digest prefix),
  then verify every self-signature; verify the same certificates again (the states they keep);
  then assemble and verify the whole keyring a second time from scratch (the process-wide
  verification cache). SHA-256 over the keyring's octets is the reference for assembly. Since the
  keyring repeats its certificates, its first pass hits the cache after the first copy of each;
  the uncached cost is the cached pass plus the public-key check of every good self-signature
  (timed on its own, over the digests the first pass computed), and that is what the ratios use.
- Ours, through Python: `Cert.split_file` (assembly only; Python has no verification call yet).
- rpgp-py: `SignedPublicKey.from_bytes_many` over the octets, then `verify_bindings()` on each.
- PGPy (pure Python): `PGPKey.from_blob` on each certificate, then `key.verify(key)`, which checks
  every self-signature; it runs on the first 300 certificates and its time is scaled by count.
- A flood certificate: one certificate followed by N extra signatures on its user ID (a third exact
  duplicates of its self-signature, a third the same with junk in the unhashed area, a third
  junk in the hashed area, which fails the digest-prefix screen), for N = 5,000, 10,000, 20,000.
  Its load time per MiB next to the keyring's shows whether assembly stays linear.

Every loader runs in a process of its own; times are process CPU seconds. Peak memory is the growth
of the resident set (VmHWM less VmRSS at the start). Prints a table and `RATIO` lines (smaller is
better): `assemble_vs_sha256`, `reverify_vs_first` (verification time of the second pass over the
uncached one), `certs_vs_rpgp` and `certs_vs_pgpy` (assemble + uncached verification), the same two
`_as_run` (assemble + the first pass as it ran, cache hits on the repeats included),
`certs_peak_rss_vs_input`, and `flood_load_per_mib_vs_keyring`.
"""

import json
import pathlib
import struct
import subprocess
import sys
import tempfile
import time
import warnings

from benchlib import ROOT, arguments, build, status_kib

MIN_CERTS = 10_000
PGPY_CERTS = 300
FLOODS = (5_000, 10_000, 20_000)
# --smoke: the certificates of the corpus twice, a few of them for PGPy, one small flood.
SMOKE_PGPY_CERTS = 5
SMOKE_FLOODS = (30,)




# ---- the other libraries, each in a worker process -------------------------------------------------

def rpgp_worker(path: str) -> dict:
    from openpgp.composed import SignedPublicKey

    data = pathlib.Path(path).read_bytes()
    base = status_kib("VmRSS")
    t0 = time.process_time()
    certs = SignedPublicKey.from_bytes_many(data)
    for c in certs:
        c.verify_bindings()
    return {"seconds": time.process_time() - t0, "certs": len(certs), "peak_kib": status_kib("VmHWM"),
            "base_kib": base}


def pgpy_load_and_verify(blob: bytes) -> None:
    import pgpy

    key, _ = pgpy.PGPKey.from_blob(blob)
    if not key.verify(key):
        raise ValueError("PGPy: a self-signature does not verify")


def pgpy_worker(path: str) -> dict:
    blobs = json.loads(pathlib.Path(path).read_text())
    blobs = [bytes.fromhex(b) for b in blobs]
    warnings.simplefilter("ignore")
    t0 = time.process_time()
    for blob in blobs:
        pgpy_load_and_verify(blob)
    return {"seconds": time.process_time() - t0, "certs": len(blobs)}


def python_worker(path: str) -> dict:
    from pypelvane import Cert

    base = status_kib("VmRSS")
    t0 = time.process_time()
    certs = Cert.split_file(path)
    return {"seconds": time.process_time() - t0, "certs": len(certs), "peak_kib": status_kib("VmHWM"),
            "base_kib": base}


WORKERS = {"rpgp": rpgp_worker, "pgpy": pgpy_worker, "python": python_worker}


def run(command: list[str]) -> dict:
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def run_worker(name: str, path: str) -> dict:
    return run([sys.executable, __file__, "--worker", name, path])


# ---- inputs ----------------------------------------------------------------------------------------

def fingerprint_if_usable_by_all(blob: bytes) -> str | None:
    """The fingerprint of a certificate that every library loads and verifies (rpgp-py refuses
    some curves, PGPy version 6 keys), else None."""
    from openpgp.composed import SignedPublicKey

    try:
        certs = SignedPublicKey.from_bytes_many(blob)
        if len(certs) != 1:
            return None
        certs[0].verify_bindings()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            pgpy_load_and_verify(blob)
    except Exception:
        return None
    return certs[0].fingerprint


def packet(tag: int, body: bytes) -> bytes:
    """A packet with a new-format header of five length octets (RFC 9580 §4.2.1)."""
    return bytes([0xC0 | tag, 0xFF]) + struct.pack(">I", len(body)) + body


def packets(data: bytes):
    """(tag, body) of each packet of binary data with new- or old-format headers."""
    pos = 0
    while pos < len(data):
        ctb = data[pos]
        if ctb & 0x40:
            tag, pos = ctb & 0x3F, pos + 1
            first = data[pos]
            if first < 192:
                n, pos = first, pos + 1
            elif first < 224:
                n, pos = ((first - 192) << 8) + data[pos + 1] + 192, pos + 2
            else:
                n, pos = struct.unpack(">I", data[pos + 1:pos + 5])[0], pos + 5
        else:
            tag, kind, pos = (ctb >> 2) & 0x0F, ctb & 3, pos + 1
            size = {0: 1, 1: 2, 2: 4}[kind]
            n, pos = int.from_bytes(data[pos:pos + size], "big"), pos + size
        yield tag, data[pos:pos + n]
        pos += n


def with_areas(sig: bytes, extra_hashed: bytes = b"", extra_unhashed: bytes = b"") -> bytes:
    """A version 4 signature body with subpackets added to its areas."""
    hashed_len = struct.unpack(">H", sig[4:6])[0]
    hashed = sig[6:6 + hashed_len] + extra_hashed
    rest = sig[6 + hashed_len:]
    unhashed_len = struct.unpack(">H", rest[:2])[0]
    unhashed = rest[2:2 + unhashed_len] + extra_unhashed
    return sig[:4] + struct.pack(">H", len(hashed)) + hashed + struct.pack(">H", len(unhashed)) + unhashed + \
        rest[2 + unhashed_len:]


def notation(i: int) -> bytes:
    """A Notation Data subpacket (RFC 9580 §5.2.3.24) named after `i`."""
    name, value = b"flood@bench.example", str(i).encode()
    body = b"\x80\x00\x00\x00" + struct.pack(">HH", len(name), len(value)) + name + value
    return bytes([len(body) + 1, 20]) + body


def flood_cert(cert: bytes, extra: int) -> bytes:
    """`cert` (version 4) with `extra` more signatures after its user ID's self-signature."""
    out, done, after_uid = [], False, False
    for tag, body in packets(cert):
        out.append(packet(tag, body))
        if tag == 13:
            after_uid = True
        elif tag == 2 and after_uid and not done:
            third = extra // 3
            out.append(packet(2, body) * third)
            out.extend(packet(2, with_areas(body, extra_unhashed=notation(i))) for i in range(third))
            out.extend(packet(2, with_areas(body, extra_hashed=notation(i))) for i in range(extra - 2 * third))
            done = True
        else:
            after_uid = False
    if not done:
        raise ValueError("the flood base has no user ID self-signature")
    return b"".join(out)


def main() -> None:
    args = arguments(__doc__.splitlines()[0]).parse_args()
    pgpy_certs, floods_of = (SMOKE_PGPY_CERTS, SMOKE_FLOODS) if args.smoke else (PGPY_CERTS, FLOODS)
    binary = build("certs_bench", args.build_dir)
    files = sorted((ROOT / "tests/data/interop/keys").glob("*/*.pub.pgp"))
    blobs = {}  # one export per certificate: several files hold versions of one certificate
    for blob in (p.read_bytes() for p in files):
        fpr = fingerprint_if_usable_by_all(blob)
        if fpr is not None:
            blobs.setdefault(fpr, blob)
    blobs = list(blobs.values())
    # The smoke run repeats the corpus once, so that the cache and the repeats' checks are reached.
    repeats = 2 if args.smoke else -(-MIN_CERTS // len(blobs))
    ring = b"".join(blobs) * repeats
    total_certs = len(blobs) * repeats
    mib = len(ring) / (1 << 20)
    pgpy_slice = (blobs * (-(-pgpy_certs // len(blobs))))[:pgpy_certs]
    flood_base = (ROOT / "tests/data/interop/keys/gpg/ed25519.pub.pgp").read_bytes()

    with tempfile.TemporaryDirectory() as tmp:
        ring_path = pathlib.Path(tmp) / "keyring.pgp"
        ring_path.write_bytes(ring)
        slice_path = pathlib.Path(tmp) / "pgpy.json"
        slice_path.write_text(json.dumps([b.hex() for b in pgpy_slice]))
        ours = run([str(binary), "keyring", str(ring_path)])
        python = run_worker("python", str(ring_path))
        rpgp = run_worker("rpgp", str(ring_path))
        pgpy = run_worker("pgpy", str(slice_path))
        floods = []
        for n in floods_of:
            path = pathlib.Path(tmp) / f"flood{n}.pgp"
            path.write_bytes(flood_cert(flood_base, n))
            floods.append((n, path.stat().st_size, run([str(binary), "single", str(path)])))

    print(f"keyring: {total_certs:,} certificates ({len(blobs)} distinct from the corpus, repeated {repeats} "
          f"times), {mib:.1f} MiB")
    if ours["errors"]:
        print(f"  engine: {ours['errors']} certificates failed to load, the first: {ours['first_error']}")
    print(f"  engine: {ours['signatures']:,} signatures kept; lazy self-signatures good {ours['good']:,}, "
          f"bad {ours['bad']:,}")
    pgpy_scaled = pgpy["seconds"] * total_certs / pgpy["certs"]
    # Without the cache, verification would cost the cached pass plus the public-key checks.
    uncached = ours["verify_again"] + ours["material"]
    hits, misses = ours["cache_first"]
    rows = [
        ("SHA-256 over the octets (reference)", ours["sha256"], None),
        ("engine: assemble (parse + canonicalise)", ours["assemble"], None),
        (f"engine: verify, first pass ({hits:,} cache hits, {misses:,} misses)", ours["verify"], None),
        ("engine: assemble + verify", ours["assemble"] + ours["verify"], ours["peak_kib"] - ours["base_kib"]),
        (f"engine: public-key checks alone ({ours['material_checked']:,}, no cache)", ours["material"], None),
        ("engine: verify uncached (cached pass + public-key checks)", uncached, None),
        ("engine: assemble + verify uncached", ours["assemble"] + uncached, None),
        ("engine: verify the same certs again (kept states)", ours["verify_same"], None),
        ("engine: assemble again", ours["assemble_again"], None),
        ("engine: verify again, fresh certs (cache)", ours["verify_again"], None),
        ("Python: Cert.split_file", python["seconds"], python["peak_kib"] - python["base_kib"]),
        ("rpgp-py: from_bytes_many + verify_bindings", rpgp["seconds"], rpgp["peak_kib"] - rpgp["base_kib"]),
        (f"PGPy: from_blob + verify (on {pgpy['certs']}, scaled)", pgpy_scaled, None),
    ]
    print(f"\n{'operation':<58}{'CPU s':>10}{'MiB/s':>10}{'certs/s':>12}{'peak MiB':>10}{'peak/input':>11}")
    for name, seconds, peak_kib in rows:
        peak = f"{peak_kib / 1024:>10.1f}{peak_kib * 1024 / len(ring):>11.2f}" if peak_kib is not None else ""
        print(f"{name:<58}{seconds:>10.3f}{mib / seconds:>10.0f}{total_certs / seconds:>12,.0f}{peak}")

    keyring_per_mib = ours["assemble"] / mib
    print(f"\n{'flood certificate':<28}{'MiB':>8}{'assemble s':>12}{'s per MiB':>11}{'vs keyring':>11}"
          f"{'verify s':>10}{'kept sigs':>10}  outcome")
    flood_ratio = None
    for n, size, r in floods:
        per_mib = r["assemble"] / (size / (1 << 20))
        if r["error"] is None:
            flood_ratio = per_mib / keyring_per_mib
            outcome = f"good {r['good']}, bad {r['bad']}"
            tail = f"{r['verify']:>10.3f}{r['signatures']:>10,}  {outcome}"
        else:
            tail = f"{'':>10}{'':>10}  error: {r['error']}"
        print(f"{f'+{n:,} signatures':<28}{size / (1 << 20):>8.2f}{r['assemble']:>12.3f}{per_mib:>11.3f}"
              f"{per_mib / keyring_per_mib:>11.2f}{tail}")

    print(f"RATIO assemble_vs_sha256 {ours['assemble'] / ours['sha256']:.2f}")
    # Against the uncached first verification, so that the keyring's repeats flatter nothing.
    print(f"RATIO reverify_vs_first {ours['verify_again'] / uncached:.3f}")
    print(f"RATIO certs_vs_rpgp {(ours['assemble'] + uncached) / rpgp['seconds']:.3f}")
    print(f"RATIO certs_vs_pgpy {(ours['assemble'] + uncached) / pgpy_scaled:.4f}")
    # As the keyring runs: its repeated certificates hit the cache in the first pass.
    print(f"RATIO certs_vs_rpgp_as_run {(ours['assemble'] + ours['verify']) / rpgp['seconds']:.4f}")
    print(f"RATIO certs_vs_pgpy_as_run {(ours['assemble'] + ours['verify']) / pgpy_scaled:.4f}")
    print(f"RATIO certs_peak_rss_vs_input {(ours['peak_kib'] - ours['base_kib']) * 1024 / len(ring):.2f}")
    if flood_ratio is not None:
        print(f"RATIO flood_load_per_mib_vs_keyring {flood_ratio:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--worker":
        print(json.dumps(WORKERS[sys.argv[2]](sys.argv[3])))
    else:
        main()
