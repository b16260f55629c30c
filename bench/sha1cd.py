#!/usr/bin/env python3
"""16 MiB through the collision-detecting SHA-1 and through OpenSSL's SHA-1, in one run.

Builds bench/sha1cd_bench (CMake option PYPELVANE_BENCH) in build/bench unless --build-dir points at
an existing build. Prints a table and `RATIO sha1cd_vs_sha1 <ours / openssl time>` (smaller is
better; the aim is at most 5).
"""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from primitives import ROOT, build  # noqa: E402


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "bench"))
    args = ap.parse_args()
    exe = build(args.build_dir, "sha1cd_bench")
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout
    print(f"{'hash (16 MiB)':<24} {'MiB/s':>10}")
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
