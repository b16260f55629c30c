"""Decompression bombs, next to legitimate messages of the same decompressed size.

The bombs are built here, not stored:
- flat: a compressed data packet of about 950 KB holding a literal packet of 1,000,000,000 zero octets;
- nested: compressed data in compressed data holding a literal packet of 200,000,000 zero octets, a
  few hundred octets in all.
Each is loaded as a packet pile with the default limits, by the engine (the C++ benchmark binary,
built with PYPELVANE_BENCH) and through the Python surface (`PacketPile.from_bytes`), and must fail
with the ratio limit's error. Next to each, a legitimate message of the same decompressed size (real
text, the interpreter's own library sources, compressed once) is loaded by the engine with the
limits raised. Last, a legitimate message of 512 MiB is loaded with the default limits, which must
let it through.

Every load runs in a process of its own, whose peak memory is its VmHWM. Prints a table and
`RATIO bomb_peak_rss_mib <MiB>`: the largest peak of a process loading a bomb (smaller is better;
the aim is at most 64).
"""

import json
import pathlib
import subprocess
import sys
import sysconfig
import tempfile
import time
import zlib

from benchlib import arguments, build, status_kib
MIB = 1 << 20
RAISED = ["1000000000000", "4000000000"]  # max_decompressed_size, max_decompression_ratio



def packet(tag: int, body: bytes, length: int | None = None) -> bytes:
    """A packet with a new-format header of five length octets (RFC 9580 §4.2.1)."""
    return bytes([0xC0 | tag, 0xFF]) + (len(body) if length is None else length).to_bytes(4, "big") + body


def compressed(content: bytes) -> bytes:
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return packet(8, b"\x01" + c.compress(content) + c.flush())


def compressed_literal(unit: bytes, size: int) -> bytes:
    """A compressed data packet holding a binary literal packet of `size` octets: `unit` repeated.

    A full flush resets the compressor, so every repetition of `unit` compresses to the same octets
    and is compressed once; the data compress exactly as well as `unit` on its own does."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    fields = b"b\x00\x00\x00\x00\x00"  # binary, no file name, no date
    head = c.compress(packet(11, fields, length=len(fields) + size)) + c.flush(zlib.Z_FULL_FLUSH)
    block = c.compress(unit) + c.flush(zlib.Z_FULL_FLUSH)
    tail = c.compress(unit[:size % len(unit)]) + c.flush()
    return packet(8, b"\x01" + head + block * (size // len(unit)) + tail)


def real_text(size: int) -> bytes:
    out = bytearray()
    for path in sorted(pathlib.Path(sysconfig.get_paths()["stdlib"]).glob("*.py")):
        out += path.read_bytes()
        if len(out) >= size:
            break
    return bytes(out[:size])



def python_worker(path: str) -> None:
    from pypelvane.packet import PacketPile

    data = pathlib.Path(path).read_bytes()
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    try:
        PacketPile.from_bytes(data)
        error = None
    except RuntimeError as e:
        error = str(e)
    seconds = time.perf_counter() - t0
    print(json.dumps({"seconds": seconds, "peak_kib": status_kib("VmHWM"), "base_kib": base, "error": error}))


def run(command: list[str]) -> dict:
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def main() -> None:
    args = arguments(__doc__.splitlines()[0]).parse_args()
    binary = build("bombs_bench", args.build_dir)
    text = real_text(4 * MIB)
    zeros = bytes(MIB)
    # The smoke run: the same cases at a thousandth of the size, still over the ratio limit's
    # first MiB for the bombs.
    flat, nested, large = (4 * MIB, 2 * MIB, 8 * MIB) if args.smoke else (1_000_000_000, 200_000_000, 512 * MIB)
    cases = [  # name, input, decompressed size, loader, limits raised
        ("flat bomb", compressed_literal(zeros, flat), flat, "engine", False),
        ("flat bomb", None, flat, "python", False),
        ("legitimate, 1 layer", compressed_literal(text, flat), flat, "engine", True),
        ("nested bomb", compressed(compressed_literal(zeros, nested)), nested, "engine", False),
        ("nested bomb", None, nested, "python", False),
        ("legitimate, 1 layer", compressed_literal(text, nested), nested, "engine", True),
        ("legitimate, 1 layer", compressed_literal(text, large), large, "engine", False),
    ]
    print(f"{'input':<22}{'input size':>14}{'decompressed':>14}  {'loader':<8}{'limits':<9}{'seconds':>9}"
          f"{'peak MiB':>10}  outcome")
    bomb_peaks = []
    with tempfile.TemporaryDirectory() as tmp:
        last = None
        for i, (name, data, size, loader, raised) in enumerate(cases):
            if data is None:
                data = last  # the same input as the row above, through the other loader
            last = data
            path = pathlib.Path(tmp) / f"case{i}.pgp"
            path.write_bytes(data)
            if loader == "engine":
                r = run([str(binary), str(path)] + (RAISED if raised else []))
            else:
                r = run([sys.executable, __file__, "--python-worker", str(path)])
            path.unlink()
            peak = r["peak_kib"] / 1024
            if "bomb" in name:
                bomb_peaks.append(peak)
            outcome = r["error"] or f"ok, {r.get('literal_octets', size):,} literal octets"
            print(f"{name:<22}{len(data):>14,}{size:>14,}  {loader:<8}{'raised' if raised else 'default':<9}"
                  f"{r['seconds']:>9.3f}{peak:>10.1f}  {outcome}")
    print(f"RATIO bomb_peak_rss_mib {max(bomb_peaks):.1f}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--python-worker":
        python_worker(sys.argv[2])
    else:
        main()
