"""armor() of 64 MiB of random bytes against binascii.b2a_base64 of the same bytes.

b2a_base64 is the raw base64 cost (no CRC-24, no line breaks); armor() adds both. Prints a table
and `RATIO armor_vs_b2a_base64 <ours/theirs time>` (smaller is better).
"""

import binascii
import os
import time

import pypelvane
from benchlib import arguments


def best_of(n, f):
    best = float("inf")
    for _ in range(n):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def main() -> None:
    args = arguments(__doc__.splitlines()[0]).parse_args()
    size = 64 * 1024 if args.smoke else 64 * 1024 * 1024
    rounds = 1 if args.smoke else 5
    data = os.urandom(size)
    kind = pypelvane.ArmorKind.Message
    ours = best_of(rounds, lambda: pypelvane.armor(data, kind))
    theirs = best_of(rounds, lambda: binascii.b2a_base64(data, newline=False))
    mib = size / (1024 * 1024)
    print(f"{'what':<28}{'seconds':>10}{'MiB/s':>10}")
    print(f"{'pypelvane.armor':<28}{ours:>10.4f}{mib / ours:>10.0f}")
    print(f"{'binascii.b2a_base64':<28}{theirs:>10.4f}{mib / theirs:>10.0f}")
    print(f"RATIO armor_vs_b2a_base64 {ours / theirs:.3f}")


if __name__ == "__main__":
    main()
