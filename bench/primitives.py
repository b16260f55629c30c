#!/usr/bin/env python3
"""Primitive-layer throughput next to OpenSSL's own, in one run.

Builds bench/primitives_bench (CMake option PYPELVANE_BENCH) in build/bench or --build-dir, runs
it, and prints a table followed by `RATIO <primitive> <ours / openssl time>` lines (smaller is
better; 1.0 means as fast as raw OpenSSL EVP calls). Aims: at most 1.1 for the AES modes and hashes,
at most 1.2 for the public-key operations.
"""
import subprocess
import sys

from benchlib import arguments, build


def main():
    args = arguments(__doc__.splitlines()[0]).parse_args()
    exe = str(build("primitives_bench", args.build_dir))
    out = subprocess.run([exe] + (["--smoke"] if args.smoke else []), check=True, capture_output=True,
                         text=True).stdout
    rows, ratios = [], []
    for line in out.splitlines():
        parts = line.split()
        if parts and parts[0] == "ROW":
            rows.append(parts[1:])
        elif parts and parts[0] == "RATIO":
            ratios.append(line)
    print(f"{'primitive':<18} {'ours':>12} {'openssl':>12}  unit     ours/openssl time")
    ratio_of = {r.split()[1]: r.split()[2] for r in ratios}
    for name, ours, ref, unit in rows:
        ref_text = ref if float(ref) > 0 else "-"
        print(f"{name:<18} {ours:>12} {ref_text:>12}  {unit:<8} {ratio_of.get(name, '-')}")
    print()
    for r in ratios:
        print(r)


if __name__ == "__main__":
    sys.exit(main())
