#!/usr/bin/env python3
"""16 MiB through the collision-detecting SHA-1 and through OpenSSL's SHA-1, in one run.

Builds bench/sha1cd_bench (CMake option PYPELVANE_BENCH) in build/bench or --build-dir. Prints a
table and `RATIO sha1cd_vs_sha1 <ours / openssl time>` (smaller is better; the aim is at most 5).
"""
import subprocess
import sys

from benchlib import arguments, build


def main():
    args = arguments(__doc__.splitlines()[0]).parse_args()
    exe = build("sha1cd_bench", args.build_dir)
    out = subprocess.run([exe] + (["--smoke"] if args.smoke else []), check=True, capture_output=True,
                         text=True).stdout
    print(f"{'hash (64 KiB)' if args.smoke else 'hash (16 MiB)':<24} {'MiB/s':>10}")
    ratios = []
    for line in out.splitlines():
        parts = line.split()
        if parts[0] == "ROW":
            print(f"{parts[1]:<24} {parts[2]:>10}")
        elif parts[0] == "RATIO":
            ratios.append(line)
    print()
    print("\n".join(ratios))


if __name__ == "__main__":
    sys.exit(main())
