"""Loading a large keyring (>= 50 MiB of real certificates, concatenated) as a packet list.

Ours: `PacketPile.from_file`. rpgp-py: `openpgp.packet.PacketParser` over the file's bytes, iterated
to the end (its packet-level parser, the closest operation to a packet pile). PGPy:
`pgpy.packet.Packet` called repeatedly on a bytearray of the file (its packet-level parser); PGPy is
pure Python, so it runs on the first 4 MiB and its time is scaled to the whole keyring. Each loader
runs in a process of its own so that its peak memory can be reported against the input size: the
growth of the process's resident set (VmHWM at the end less VmRSS at the start; the getrusage
maximum would include the parent's memory, which a child inherits across fork and exec).
Prints a table and `RATIO packetpile_vs_rpgp`, `RATIO packetpile_vs_pgpy` (times) and
`RATIO packetpile_peak_rss_vs_input` (our peak memory over the keyring's size); smaller is better.
"""

import json
import pathlib
import subprocess
import sys
import tempfile
import time

from benchlib import ROOT, arguments

PGPY_SLICE = 4 * 1024 * 1024
SMOKE_PGPY_SLICE = 64 * 1024


def status_kb(field: str) -> int:
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(field + ":"))


def worker(name: str, path: str, pgpy_slice: int) -> None:
    base_kb = status_kb("VmRSS")
    t0 = time.perf_counter()
    if name == "pypelvane":
        from pypelvane.packet import PacketPile

        count = len(PacketPile.from_file(path))
        size = pathlib.Path(path).stat().st_size
    elif name == "rpgp":
        from openpgp.packet import PacketParser

        data = pathlib.Path(path).read_bytes()
        size = len(data)
        count = sum(1 for _ in PacketParser(data))
    else:
        from pgpy.packet import Packet

        whole = pathlib.Path(path).read_bytes()
        data = bytearray(whole[:pgpy_slice])
        # Cut at a packet boundary: parse the slice and stop before a packet would run past it.
        size = len(data)
        count = 0
        while data:
            before = len(data)
            try:
                Packet(data)
            except Exception:
                size -= len(data) if len(data) == before else 0
                break
            count += 1
    seconds = time.perf_counter() - t0
    peak_kb = status_kb("VmHWM")
    print(json.dumps({"seconds": seconds, "packets": count, "bytes": size, "peak_kb": peak_kb, "base_kb": base_kb}))


def run(name: str, path: str, pgpy_slice: int) -> dict:
    out = subprocess.run([sys.executable, __file__, "--worker", name, path, str(pgpy_slice)], check=True,
                         capture_output=True, text=True).stdout
    return json.loads(out)


def parsed_by_all(cert: bytes) -> bool:
    """Certificates every loader can read (rpgp-py refuses some curves, for example)."""
    from openpgp.packet import PacketParser
    from pgpy.packet import Packet

    try:
        list(PacketParser(cert))
        data = bytearray(cert)
        while data:
            Packet(data)
    except Exception:
        return False
    return True


def main() -> None:
    args = arguments(__doc__.splitlines()[0]).parse_args()
    files = sorted((ROOT / "tests/data/interop/keys").rglob("*.pub.pgp"))
    certs = b"".join(b for b in (p.read_bytes() for p in files) if parsed_by_all(b))
    ring = certs * ((256 * 1024 if args.smoke else 50 * 1024 * 1024) // len(certs) + 1)
    pgpy_slice = SMOKE_PGPY_SLICE if args.smoke else PGPY_SLICE
    with tempfile.NamedTemporaryFile(suffix=".pgp") as f:
        f.write(ring)
        f.flush()
        results = {name: run(name, f.name, pgpy_slice) for name in ("pypelvane", "rpgp", "pgpy")}
    total = len(ring)
    mib = total / (1024 * 1024)
    print(f"keyring: {mib:.1f} MiB, {results['pypelvane']['packets']} packets")
    print(f"{'loader':<12}{'seconds':>10}{'MiB/s':>10}{'peak RSS MiB':>14}{'peak / input':>14}")
    scaled = {}
    for name, r in results.items():
        seconds = r["seconds"] * total / r["bytes"]  # PGPy ran on a slice
        scaled[name] = seconds
        peak = (r["peak_kb"] - r["base_kb"]) / 1024
        note = f" (measured on {r['bytes'] / 1048576:.1f} MiB, scaled)" if r["bytes"] < total else ""
        print(f"{name:<12}{seconds:>10.3f}{mib / seconds:>10.0f}{peak:>14.1f}{peak * 1048576 / r['bytes']:>14.2f}{note}")
    print(f"RATIO packetpile_vs_rpgp {scaled['pypelvane'] / scaled['rpgp']:.3f}")
    print(f"RATIO packetpile_vs_pgpy {scaled['pypelvane'] / scaled['pgpy']:.4f}")
    ours = results["pypelvane"]
    print(f"RATIO packetpile_peak_rss_vs_input {(ours['peak_kb'] - ours['base_kb']) * 1024 / ours['bytes']:.2f}")


if __name__ == "__main__":
    if len(sys.argv) == 5 and sys.argv[1] == "--worker":
        worker(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        main()
