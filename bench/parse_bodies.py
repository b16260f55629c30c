"""Framing and parsing every packet of a large keyring, against SHA-256 of the same bytes.

The keyring (>= 50 MiB) is built by concatenating the binary certificates of the test corpus many
times. Our side runs in the C++ benchmark binary (built with PYPELVANE_BENCH); OpenSSL's SHA-256
runs through hashlib in the same run. Prints a table and `RATIO parse_vs_sha256 <ours/theirs time>`
(smaller is better; the aim is at most 1: parsing the structure no slower than hashing it once).
"""

import hashlib
import json
import pathlib
import subprocess
import sys
import tempfile
import time

from benchlib import ROOT, arguments, build



def keyring(min_size: int) -> bytes:
    certs = b"".join(p.read_bytes() for p in sorted((ROOT / "tests/data/interop/keys").rglob("*.pub.pgp")))
    return certs * (min_size // len(certs) + 1)


def main() -> None:
    args = arguments(__doc__.splitlines()[0]).parse_args()
    binary = build("parse_bodies_bench", args.build_dir)
    data = keyring(256 * 1024 if args.smoke else 50 * 1024 * 1024)
    with tempfile.NamedTemporaryFile(suffix=".pgp") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([str(binary), f.name], check=True, capture_output=True, text=True).stdout
    ours = json.loads(out)
    sha = float("inf")
    for _ in range(1 if args.smoke else 5):
        t0 = time.perf_counter()
        hashlib.sha256(data).digest()
        sha = min(sha, time.perf_counter() - t0)
    mib = len(data) / (1024 * 1024)
    print(f"keyring: {mib:.1f} MiB, {ours['packets']} packets ({ours['unknown']} unknown)")
    print(f"{'what':<34}{'seconds':>10}{'MiB/s':>10}")
    print(f"{'frame + parse every packet':<34}{ours['seconds']:>10.4f}{mib / ours['seconds']:>10.0f}")
    print(f"{'SHA-256 (OpenSSL via hashlib)':<34}{sha:>10.4f}{mib / sha:>10.0f}")
    print(f"RATIO parse_vs_sha256 {ours['seconds'] / sha:.3f}")


if __name__ == "__main__":
    sys.exit(main())
